/*
 * Builds the request and handler pairs that plans are made of: the status-only variants first cap
 * how much reply is kept, then attach a handler that turns the send result into a plan step.
 */
#include "core/request_step.hpp"

#include "core/asset.hpp"
#include "core/plan.hpp"

namespace tidewing {

OutgoingRequest status_only(OutgoingRequest request) {
  // Both 0 and anything above kStatusReplyKeep become kStatusReplyKeep; a smaller nonzero amount
  // set by the caller stands.
  if (request.body_keep == 0 || request.body_keep > kStatusReplyKeep)
    request.body_keep = kStatusReplyKeep;
  return request;
}

PreparedRequest prepare_request(OutgoingRequest request, ResponseHandler handler) {
  return PreparedRequest{std::move(request), std::move(handler)};
}

PreparedRequest expect_status(OutgoingRequest request, std::span<const std::uint16_t> statuses) {
  request = status_only(std::move(request));
  // Only the span is captured, not the numbers, so the list must outlive the handler.
  return prepare_request(std::move(request), [statuses](Result<HttpResponse> sent) {
    return step_from_result(check_status(sent, statuses));
  });
}

PreparedRequest expect_success(OutgoingRequest request) {
  request = status_only(std::move(request));
  return prepare_request(std::move(request), [](Result<HttpResponse> sent) {
    return step_from_result(check_success(sent));
  });
}

OutgoingRequest new_request_with_agent(const SendContext& context, HttpMethod method,
                                       std::string_view url) {
  return append_header(new_request(method, url), "User-Agent", context.asset.app_id);
}

}  // namespace tidewing
