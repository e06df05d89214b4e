// Protocol machines and their driver. A machine does no input or output: it says what it wants
// next (a MachineAction) and is told what happened (a MachineEvent). run_exchange carries the
// wishes out over a Transport until the machine is done, so every protocol shares one set of
// rules for buffers, end of stream and failures.
//
// A machine type M provides:
//   MachineAction<Out> next_action();
//   void handle(MachineEvent event);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/task.hpp"
#include "http/platform.hpp"
#include "http/transport.hpp"

namespace tidewing {

namespace action {
struct Write {
  std::string bytes;
};
struct Read {};
struct StartTls {};
struct ChannelBinding {
  ChannelBindingKind kind = ChannelBindingKind::TlsExporter;
};
struct Sleep {
  Duration duration{};
};
template <class Out>
struct Done {
  Result<Out> result;
};
}  // namespace action

template <class Out = void>
using MachineAction = std::variant<action::Write, action::Read, action::StartTls,
                                   action::ChannelBinding, action::Sleep, action::Done<Out>>;

namespace event {
// The bytes of one read, lent for the duration of the handle call; empty: end of stream.
struct Data {
  std::string_view bytes;
};
struct ReadFailed {
  IoError error;
};
struct TlsResult {
  Result<void> outcome;
};
struct ChannelBinding {
  std::optional<std::string> data;
};
struct WriteFailed {
  IoError error;
};
}  // namespace event

using MachineEvent = std::variant<event::Data, event::ReadFailed, event::TlsResult,
                                  event::ChannelBinding, event::WriteFailed>;

// Socket-protocol exchanges read up to this many bytes at a time.
inline constexpr std::size_t kExchangeBufferSize = 4096;

// The text of the error an exchange ends with when its machine asks to sleep and no platform
// was given (HTTP exchanges never sleep).
inline constexpr std::string_view kSleepRefused = "waiting inside this exchange";

// Reads an unsigned number in `radix` (2..36): every character must be a digit of the radix
// (no sign, no white space) and the value must fit in 64 bits.
std::optional<std::uint64_t> parse_radix_int(std::string_view text, unsigned radix);

template <class Out>
struct MachineOutput;
template <class Out>
struct MachineOutput<MachineAction<Out>> {
  using type = Out;
};

template <class M>
using MachineResult = typename MachineOutput<decltype(std::declval<M&>().next_action())>::type;

// Runs `machine` over `transport`, reading into `buffer` (reused for every read), until the
// machine is done. `platform` serves Sleep; without one a Sleep ends the exchange.
template <class M>
Task<Result<MachineResult<M>>> run_exchange(M& machine, Transport& transport,
                                            std::span<char> buffer, Platform* platform) {
  using Out = MachineResult<M>;
  for (;;) {
    auto next = machine.next_action();
    if (auto* w = std::get_if<action::Write>(&next)) {
      std::string bytes = std::move(w->bytes);
      auto written = co_await transport.write(bytes);
      if (!written) {
        machine.handle(event::WriteFailed{std::move(written.error())});
        continue;
      }
      auto flushed = co_await transport.flush();
      if (!flushed) machine.handle(event::WriteFailed{std::move(flushed.error())});
    } else if (std::holds_alternative<action::Read>(next)) {
      auto n = co_await transport.read(buffer);
      if (n) {
        machine.handle(event::Data{std::string_view(buffer.data(), *n)});
      } else if (n.error().kind != IoErrorKind::Interrupted) {
        machine.handle(event::ReadFailed{std::move(n.error())});
      }
    } else if (std::holds_alternative<action::StartTls>(next)) {
      auto outcome = co_await transport.start_tls();
      machine.handle(event::TlsResult{std::move(outcome)});
    } else if (auto* cb = std::get_if<action::ChannelBinding>(&next)) {
      machine.handle(event::ChannelBinding{transport.channel_binding(cb->kind)});
    } else if (auto* s = std::get_if<action::Sleep>(&next)) {
      if (!platform)
        co_return Result<Out>(std::unexpect, NotifyError::unsupported(std::string(kSleepRefused)));
      co_await platform->sleep(s->duration);
    } else {
      co_return std::move(std::get<action::Done<Out>>(next).result);
    }
  }
}

// A socket-protocol exchange: its own zero-filled 4,096-byte buffer, sleeping through
// `platform`.
template <class M>
Task<Result<MachineResult<M>>> run_socket_exchange(M& machine, Transport& transport,
                                                   Platform& platform) {
  std::vector<char> buffer(kExchangeBufferSize, '\0');
  co_return co_await run_exchange(machine, transport, std::span<char>(buffer), &platform);
}

}  // namespace tidewing
