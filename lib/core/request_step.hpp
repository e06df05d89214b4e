// A request paired with the one-shot handler that turns its outcome into the next plan step,
// the ready-made handlers, and the request builder that reads a delivery's context.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tidewing {

struct PlanStep;
struct SendContext;

// Called at most once with the send result; a handler never called is released with its state.
using ResponseHandler = std::move_only_function<PlanStep(Result<HttpResponse>)>;

struct PreparedRequest {
  OutgoingRequest request;
  ResponseHandler handler;
};

PreparedRequest prepare_request(OutgoingRequest request, ResponseHandler handler);
// The request of a handler that looks only at the status: it keeps kStatusReplyKeep bytes of
// the reply, for the error text, and leaves the rest unread.
OutgoingRequest status_only(OutgoingRequest request);
// The handler accepts exactly the listed statuses (a static list); status_only.
PreparedRequest expect_status(OutgoingRequest request, std::span<const std::uint16_t> statuses);
// The handler accepts every status from 200 to 299; status_only.
PreparedRequest expect_success(OutgoingRequest request);

// new_request plus a User-Agent header with the app id of the context's asset.
OutgoingRequest new_request_with_agent(const SendContext& context, HttpMethod method,
                                       std::string_view url);

}  // namespace tidewing
