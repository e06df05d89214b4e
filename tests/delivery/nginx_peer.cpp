// The runtime's loopback nginx and peer helpers, built into this test program as well.
#include "../runtime/nginx.cpp"
#include "../runtime/peers.cpp"
