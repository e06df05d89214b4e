/*
 * Builds the request that a ChatPost describes and wraps it in a plan step with its status check.
 * chat_post_step calls chat_post_request and then chooses the check; the two functions at the end
 * are small helpers for debug text and JSON.
 */
#include "services/chat/chat_post.hpp"

#include "base/overloaded.hpp"
#include "core/request_step.hpp"
#include "core/service.hpp"

namespace tidewing::services {

OutgoingRequest chat_post_request(const ChatPost& post, std::string_view text,
                                  const SendContext& context) {
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, post.url);
  request = add_query(std::move(request), post.query);
  for (const auto& [name, value] : post.headers)
    request = append_header(std::move(request), name, value);
  // This must follow the loop above, so that the user's headers replace the service's own headers
  // of the same name.
  request = set_headers(std::move(request), post.set_headers);
  if (post.basic) request = basic_auth(std::move(request), post.basic->user, post.basic->password);
  // Exactly one handler runs, so moving the request in each of them is sound. With json_value set
  // the payload goes out as it is and text is not used.
  return std::visit(
      overloaded{
          [&](const nlohmann::json& payload) {
            return post.json_value ? json_value_body(std::move(request), payload)
                                   : json_body(std::move(request), payload, text);
          },
          [&](const FormPairs& form) { return form_body(std::move(request), form.pairs); },
          [&](PlainTextBody) {
            // The text is copied into shared bytes, so the request does not depend on the caller's
            // view.
            return set_body_bytes(std::move(request), make_shared_bytes(std::string(text)));
          },
      },
      post.body);
}

PlanStep chat_post_step(const ChatPost& post, std::string_view text, const SendContext& context) {
  OutgoingRequest request = chat_post_request(post, text, context);
  if (post.accepted.empty()) return PlanStep::request(expect_success(std::move(request)));
  return PlanStep::request(expect_status(std::move(request), post.accepted));
}

std::string debug_header_pairs(const HeaderList& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i)
    out += fmt::format("{}({}, {})", i ? ", " : "", debug_quote(pairs[i].first),
                       debug_quote(pairs[i].second));
  return out + "]";
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace tidewing::services
