// The unit of delivery work a service's build_plan returns, and the context every service
// operation of a delivery receives besides the message. The delivery code grows PlanStep's
// variants; holders of a step only move it along.
#pragma once

#include <span>
#include <utility>
#include <variant>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/store.hpp"
#include "http/platform.hpp"
#include "http/request.hpp"

namespace tidewing {

struct Asset;
class Zone;

namespace plan {
struct Done {};
struct Failed {
  NotifyError error;
};
}  // namespace plan

struct PlanStep {
  using Kind = std::variant<plan::Done, plan::Failed>;
  Kind kind;

  static PlanStep done() { return PlanStep{plan::Done{}}; }
  static PlanStep failed(NotifyError error) { return PlanStep{plan::Failed{std::move(error)}}; }
};

// A local file the service asked for, with the outcome of reading it.
using LoadedFile = std::pair<FileOp, Result<FileOutcome>>;
// A remote fetch the service asked for, with its response or send error.
using FetchedResource = std::pair<OutgoingRequest, Result<HttpResponse>>;

// Borrows everything; lives for one service operation.
struct SendContext {
  const Asset& asset;
  StoreHandle store;
  DeliveryMemoryHandle delivery_memory;  // only when the target may be retried
  std::span<const LoadedFile> loaded_files;
  std::span<const FetchedResource> fetches;
  EnvHandle env;
  const Zone* time_zone = nullptr;  // the target's `tz`, when it has one
};

}  // namespace tidewing
