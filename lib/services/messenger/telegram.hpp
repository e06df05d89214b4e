// Telegram: the Bot API as one bot, to chats, groups, channels and forum topics. Text goes
// by sendMessage (HTML or one of the two Markdown modes), attachments by the upload method
// their MIME type picks or as media groups, and a user-written JSON template by
// sendRichMessage. A URL without chats is sent to the bot's owner, found once through
// getUpdates and kept in the instance's store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"
#include "services/common/chat.hpp"

namespace tidewing::services {

extern const ServiceDetails telegram_details;

// Every Bot API call goes to this base, then "bot{token}/{method}".
inline constexpr std::string_view kTelegramApiBase = "https://api.telegram.org/";

// A numeric chat id, or "@name" (also the owner id found by owner detection, as text).
using TelegramChatId = std::variant<std::int64_t, std::string>;

struct TelegramChat {
  TelegramChatId id;
  std::optional<std::int64_t> topic;
};

// The chat as Telegram's chat_id text: the number in decimal or the name.
std::string telegram_chat_text(const TelegramChatId& id);
// The chat text, plus ":" and the topic when one other than 0 is set.
std::string telegram_chat_label(const TelegramChat& chat);

class Telegram : public NotifyService {
 public:
  Secret token;  // digits ":" token characters, without "bot"
  std::vector<TelegramChat> targets;
  bool detect_owner = false;
  bool include_image = false;
  bool silent = false;
  bool preview = false;
  bool album = false;
  std::optional<std::int64_t> topic;  // for chats without their own
  bool content_before = true;
  std::string markdown_ver = "MARKDOWN";  // or "MarkdownV2"
  std::optional<TemplateSource> template_source;
  TemplateTokens tokens;  // the ":" query pairs

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<std::string> dialect_convert(std::string_view body,
                                             BodyFormat format) const override;
  ServiceIdentity identity_parts() const override;
  std::vector<FileOp> local_resources(const SendContext& context) const override;
  std::vector<OutgoingRequest> remote_fetches(const SendContext& context) const override;
};

Result<Telegram> parse_telegram_url(const ParsedUrl& url);

// Telegram's HTML subset: the whitelist filter, then no-break and em spaces as blanks.
std::string telegram_sanitize_html(std::string_view html);
// Seconds from a JSON answer's parameters.retry_after when it is a positive integer.
std::optional<std::int64_t> read_telegram_retry_after(const HttpResponse& response);

}  // namespace tidewing::services
