#include <csignal>
#include <string>
#include <vector>

#include "entry.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe must fail with an error the program handles, not end it.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return tidewing::app::run_main(std::move(args), tidewing::app::process_env());
}
