// NetStream: the Transport over one connected socket (TCP, TLS over TCP, or a Unix stream)
// that connect_transport hands to the socket-protocol services, with its per-operation I/O
// time-outs, the bound on all its waits together, and the STARTTLS upgrade.
#pragma once

#include <boost/asio.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/platform.hpp"
#include "http/runtime/conn/io.hpp"
#include "http/transport.hpp"

namespace tidewing::runtime {

// The socket and the settings, shared by the stream and its operations in flight, so an
// operation abandoned by a destroyed task still has a live socket until it winds down.
struct StreamCore {
  AnyStream stream;
  std::string host;
  Duration io_timeout{};
  Duration wait_bound{};  // all waits on the peer together (exchange_wait_bound)
  Duration wait_left{};   // what the waits so far left of it
  bool verify_tls = true;
  TlsConfig tls_config;
  std::string buffer;  // reads land here before they are copied out

  // The time-out of the next wait: the I/O time-out, or what is left of the bound when that
  // is less; `text` becomes the bound's time-out text then. Zero when the bound is used up.
  Duration next_timeout(std::string& text) const;
  // Takes the time since `start` from what is left.
  void spend(std::chrono::steady_clock::time_point start);
};

class NetStream final : public Transport {
 public:
  NetStream(asio::any_io_executor ex, std::shared_ptr<StreamCore> core)
      : ex_(std::move(ex)), core_(std::move(core)) {}
  ~NetStream() override;

  Task<IoResult<std::size_t>> read(std::span<char> buffer) override;
  Task<IoResult<void>> write(std::string_view bytes) override;
  Task<IoResult<void>> flush() override;
  Task<Result<void>> start_tls() override;
  bool is_tls() const override;
  std::optional<std::string> channel_binding(ChannelBindingKind kind) override;

  // The server's certificate chain in DER, leaf first (empty without TLS).
  std::vector<std::string> peer_chain() const;
  // The negotiated protocol version ("TLSv1.3"), empty without TLS.
  std::string tls_version() const;

  StreamCore& core() { return *core_; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<StreamCore> core_;
};

// The platform's connect_transport (the request is copied).
Task<Result<TransportBox>> connect_stream(asio::any_io_executor ex, ConnectRequest request);

// Channel binding over any TLS stream.
std::optional<std::string> tls_channel_binding(AnyStream& s, ChannelBindingKind kind);
std::vector<std::string> tls_peer_chain(AnyStream& s);

}  // namespace tidewing::runtime
