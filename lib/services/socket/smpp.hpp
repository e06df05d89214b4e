// SMPP: the notification as SMS through an SMSC that speaks SMPP 3.4. The constructor reads the
// URL into an Smpp record; the plan encodes the body (GSM 7-bit or UCS-2), cuts it into parts
// (a concatenated message with user data headers when it is long) and returns one exchange
// step whose SmppExchange (a protocol machine of http/machine.hpp) binds as a transmitter,
// submits every part to every number and unbinds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/machine.hpp"
#include "services/socket/exchange.hpp"

namespace tidewing::services {

extern const ServiceDetails smpp_details;

namespace smpp {

class Smpp : public NotifyService {
 public:
  std::string host;
  std::uint16_t port = 2775;
  bool tls = false;
  std::string system_id;
  Secret password;
  std::string source;
  std::vector<std::string> targets;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Smpp> parse_smpp_url(const ParsedUrl& url);

// The body encoded for SMS: GSM 7-bit (one octet per septet) when every character is in the
// GSM 03.38 alphabet or its extension table, else UTF-16 big-endian.
struct SmsEncoding {
  std::string bytes;
  std::uint8_t data_coding = 0;  // 0 GSM 7-bit, 8 UCS-2
};
SmsEncoding encode_sms(std::string_view text);

struct SmsParts {
  std::vector<std::string> parts;  // each with its user data header when there are several
  std::uint8_t data_coding = 0;
  std::uint8_t esm_class = 0;
};
// The encoded body as one short message or as the parts of a concatenated one (`reference`
// ties them together); none past 255 parts. A part never ends between an escape and its code
// or between the halves of a surrogate pair.
std::optional<SmsParts> split_sms(const SmsEncoding& encoded, std::uint8_t reference);

struct SmppSettings {
  std::string system_id;
  Secret password;
  std::string source;
  std::vector<std::string> targets;
  SmsParts message;
};

std::string smpp_pdu(std::uint32_t command_id, std::uint32_t sequence, std::string_view body);
std::string smpp_status_text(std::uint32_t status);

enum class SmppState : std::uint8_t { Binding = 0, Submitting = 1, Unbinding = 2, Done = 3 };

class SmppExchange {
 public:
  explicit SmppExchange(SmppSettings settings);

  MachineAction<void> next_action();
  void handle(MachineEvent event);

  SmppState state() const { return state_; }

 private:
  void on_pdu(std::uint32_t id, std::uint32_t status, std::uint32_t sequence);
  void submit();
  void finish();
  void fail(NotifyError error);
  void on_stream_error(NotifyError error);
  std::uint32_t advance();

  SmppSettings settings_;
  ExchangeCore core_;
  std::string buffer_;
  std::uint32_t expected_ = 2;
  std::size_t target_ = 0;
  std::size_t part_ = 0;
  int unrelated_ = 0;
  std::vector<std::string> failures_;
  SmppState state_ = SmppState::Binding;
};

// The exchange with its bind_transmitter PDU queued.
SmppExchange build_smpp_bind(SmppSettings settings);

}  // namespace smpp
}  // namespace tidewing::services
