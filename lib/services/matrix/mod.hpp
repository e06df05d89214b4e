// Matrix: notifications to Matrix rooms and users. One URL either makes the program a Matrix
// client (API mode: sign-in, rooms, sending through the call chain of server/frame.hpp) or
// posts once to a webhook bridge (webhook.hpp). This file holds the record, the settings
// read from the URL, the shared body forms and the event content of a plain text message.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails matrix_details;

namespace matrix {

// The host of the public t2bot webhook service, in its link form and as the endpoint of the
// t2bot mode.
inline constexpr std::string_view kT2botWebhookHost = "webhooks.t2bot.io";

// Stored Matrix values live 20 days; every write renews them.
inline constexpr std::int64_t kMatrixStoreTtlSeconds = 1'728'000;

enum class WebhookMode : std::uint8_t { Off, Matrix, Slack, T2bot, Hookshot, NotSet };
enum class MatrixVersion : std::uint8_t { V2, V3 };

// The URL word of a mode; "" for NotSet.
std::string_view webhook_mode_word(WebhookMode mode);

struct Config {
  bool secure = false;
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> password;  // the password, or the access token without a user
  std::vector<std::string> rooms;
  std::vector<std::string> users;
  WebhookMode mode = WebhookMode::Off;
  MatrixVersion version = MatrixVersion::V3;
  std::string msgtype = "text";
  bool include_image = false;
  bool discovery = true;
  bool hsreq = true;
  std::string webhook_path = "/webhook";
  bool e2ee = true;
  bool autoverify = false;
  std::optional<std::string> t2bot_token;
  std::optional<std::string> keystore;

  std::string debug() const;
};

using ConfigHandle = std::shared_ptr<const Config>;

class Matrix : public NotifyService {
 public:
  explicit Matrix(ConfigHandle config) : cfg(std::move(config)) {}
  Matrix(Matrix&& other) noexcept;

  ConfigHandle cfg;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<MessageLimits> limits_override(std::string_view title, std::string_view body,
                                               BodyFormat format,
                                               const SendContext& context) const override;
  std::optional<std::string> dialect_convert(std::string_view body,
                                             BodyFormat format) const override;
  ServiceIdentity identity_parts() const override;
  std::vector<StoreHandle> extra_resources(const SendContext& context) const override;
  std::optional<PlanStep> teardown_request(const SendContext& context) const override;

  // The store the chain keeps its state in: the keystore store when the keystore is honoured
  // for this send, else the target's own store.
  StoreHandle state_store(const SendContext& context) const;

 private:
  // The store of the keystore directory, opened on first use and kept for the object's life.
  StoreHandle keystore_store(const SendContext& context) const;

  mutable std::mutex keystore_mutex_;
  mutable StoreHandle keystore_;
};

Result<Matrix> parse_matrix_url(const ParsedUrl& url);
Result<Config> matrix_config_from_url(const ParsedUrl& url);
std::optional<std::string> parse_matrix_native_url(std::string_view text);

std::optional<MessageLimits> matrix_limits_override(const Matrix& service, std::string_view title,
                                                    std::string_view body, BodyFormat format,
                                                    const SendContext& context);
std::optional<std::string> matrix_dialect_convert(const Config& config, std::string_view body,
                                                  BodyFormat format);
std::vector<std::string> matrix_identity_parts(const Config& config);
// The namespace of the keystore store: the first 16 hexadecimal characters of the SHA-256 of
// the identity texts joined by "|".
std::string matrix_keystore_namespace(const Config& config);
std::vector<StoreHandle> matrix_state_dirs(const Matrix& service, const SendContext& context);

std::string matrix_plain_body(const PreparedMessage& message);
std::string matrix_html_body(const PreparedMessage& message);
nlohmann::json matrix_message_content(const Config& config, const PreparedMessage& message);

}  // namespace matrix
}  // namespace tidewing::services
