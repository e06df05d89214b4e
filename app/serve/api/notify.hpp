// POST /notify/{key} and POST /notify: from the mapped payload to the run of the notification,
// with the order of the checks, the tag selection of a request, the notification fields, the
// recursion guard, the request's Asset, and the intake of the request's attachments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/task.hpp"
#include "core/attachment.hpp"
#include "core/tag.hpp"
#include "serve/http.hpp"
#include "serve/notify_run.hpp"
#include "serve/payload.hpp"

namespace tidewing::app::serve {

// The tag selection of a request: none, invalid, or 1 to 256 groups (alternatives) of tags
// that must all match.
struct NoTags {};
struct InvalidTags {};
using TagGroupList = std::vector<std::vector<std::string>>;
using TagGroups = std::variant<NoTags, InvalidTags, TagGroupList>;

inline constexpr std::size_t kMaxTagGroups = 256;
inline constexpr std::size_t kMaxAttachmentName = 250;

// The route handlers; the path key has passed the key rule.
Task<ApiResponse> notify_key_handler(NotifyServer server, const ApiRequest& request,
                                     std::optional<std::string> path_key);
Task<ApiResponse> api_notify_stateless(NotifyServer server, const ApiRequest& request,
                                       std::optional<std::string> path_key = std::nullopt);
Task<ApiResponse> api_notify(NotifyServer server, const ApiRequest& request, std::string key,
                             MappedPayload payload);

TagGroups request_tag_groups(const ApiRequest& request, const MappedPayload& payload);
// [P:]NAME[:R]: P and R 1 to 9 digits, NAME an ASCII letter or digit, then letters, digits,
// "-" and "_".
bool is_valid_tag_spec(std::string_view text);
// The groups of a tag text; none for a text of separators only.
TagGroups tag_groups_from_text(std::string_view text);
void query_fields_fallback(const ApiRequest& request, MappedPayload& payload);
std::expected<NotifyFields, ApiResponse> notification_fields(const SharedState& shared,
                                                             const ApiRequest& request,
                                                             MappedPayload& payload,
                                                             std::vector<Attachment> attachments);
std::expected<std::uint32_t, ApiResponse> recursion_count(const SharedState& shared,
                                                          const ApiRequest& request);
Asset request_asset(const SharedState& shared, const ApiRequest& request, bool with_storage,
                    std::uint32_t recursion);
std::optional<TagFilter> tag_filter_from_groups(const TagGroups& groups);
// The MIME type of a file name by its extension; "application/octet-stream" otherwise.
std::string attachment_mime_type(std::string_view name);

// The attachments of a request (URLs, base64 contents and uploads) under the server's limits;
// on any problem the 400 "Bad Attachment" answer, with the reason in the request's detail.
Task<std::expected<std::vector<Attachment>, ApiResponse>> load_request_attachments(
    const NotifyServer& server, const ApiRequest& request, const MappedPayload& payload);
bool attach_url_permitted(const SharedState& shared, std::string_view url);

}  // namespace tidewing::app::serve
