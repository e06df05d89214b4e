// The unit of delivery work a service's build_plan returns, and the context every service
// operation of a delivery receives besides the message. A plan is a tree of steps that
// unfolds while it runs: every step that waits for a result carries a one-shot continuation
// that turns the result into the next step. The step runner (core/runner.hpp) executes it.
// No two steps of one plan run at once: the runner takes the elements of `All` and `Sequence`
// one after another and calls each continuation once its result is in, so what the steps of
// one plan share needs no lock (only state that several runs share does).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "core/request_step.hpp"
#include "core/store.hpp"
#include "core/trust.hpp"
#include "http/machine.hpp"
#include "http/platform.hpp"
#include "http/request.hpp"

namespace tidewing {

struct Asset;
class Zone;
struct PlanStep;

using CommandContinuation = std::move_only_function<PlanStep(Result<CommandOutput>)>;
using OsCallContinuation = std::move_only_function<PlanStep(Result<void>)>;
using FileContinuation = std::move_only_function<PlanStep(Result<FileOutcome>)>;
using DeferredContinuation = std::move_only_function<PlanStep()>;
// Runs one protocol exchange over the connected transport; never yields further steps.
using ExchangeStarter = std::move_only_function<Task<Result<void>>(TransportBox, Platform&)>;

namespace plan {
struct Done {};
struct Failed {
  NotifyError error;
};
struct Request {
  PreparedRequest prepared;
};
struct All {
  std::vector<PlanStep> steps;
};
struct Sequence {
  std::vector<PlanStep> steps;
};
struct Labelled {
  std::string label;
  std::unique_ptr<PlanStep> inner;
};
struct Exchange {
  ConnectRequest connect;
  ExchangeStarter starter;
};
struct Datagram {
  DatagramRequest request;
};
struct Command {
  CommandRequest request;
  CommandContinuation next;
};
struct OsCall {
  OsCallRequest request;
  OsCallContinuation next;
};
struct File {
  FileOp operation;
  FileContinuation next;
};
struct Deferred {
  DeferredContinuation next;
};
// Sleeps through the platform, then runs the step the continuation returns.
struct Wait {
  Duration duration{};
  DeferredContinuation next;
};
}  // namespace plan

struct PlanStep {
  using Kind = std::variant<plan::Done, plan::Failed, plan::Request, plan::All, plan::Sequence,
                            plan::Labelled, plan::Exchange, plan::Datagram, plan::Command,
                            plan::OsCall, plan::File, plan::Deferred, plan::Wait>;
  Kind kind;

  static PlanStep done() { return PlanStep{plan::Done{}}; }
  static PlanStep failed(NotifyError error) { return PlanStep{plan::Failed{std::move(error)}}; }
  static PlanStep request(PreparedRequest prepared) {
    return PlanStep{plan::Request{std::move(prepared)}};
  }
  static PlanStep request(OutgoingRequest request, ResponseHandler handler) {
    return PlanStep{plan::Request{PreparedRequest{std::move(request), std::move(handler)}}};
  }
  static PlanStep all(std::vector<PlanStep> steps) { return PlanStep{plan::All{std::move(steps)}}; }
  static PlanStep sequence(std::vector<PlanStep> steps) {
    return PlanStep{plan::Sequence{std::move(steps)}};
  }
  static PlanStep datagram(DatagramRequest request) {
    return PlanStep{plan::Datagram{std::move(request)}};
  }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&kind);
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
};

// Success as the done step, an error as the failed step carrying it.
PlanStep step_from_result(Result<void> result);

// `Labelled` around `step`: the runner remembers its acceptance so that a retry skips it, and
// failures inside are recorded under the label.
PlanStep labelled_request_step(PlanStep step, std::string label);
PlanStep labelled_request_step(PreparedRequest request, std::string label);
// One labelled step per target text, built by `build`.
std::vector<PlanStep> labelled_target_steps(
    std::span<const std::string> targets, const std::function<PlanStep(const std::string&)>& build);

// Rewrites `step` so that the errors it produces carry `label` (as Context errors).
PlanStep label_step(PlanStep step, std::string label);
inline PlanStep label_step(PlanStep step, std::string_view label) {
  return label_step(std::move(step), std::string(label));
}
inline PlanStep label_step(PlanStep step, const char* label) {
  return label_step(std::move(step), std::string(label));
}

// The label wrappers label_step uses around continuations and starters.
ResponseHandler label_response_handler(ResponseHandler handler, std::string label);
CommandContinuation label_command_continuation(CommandContinuation next, std::string label);
OsCallContinuation label_os_call_continuation(OsCallContinuation next, std::string label);
FileContinuation label_file_continuation(FileContinuation next, std::string label);
DeferredContinuation label_deferred(DeferredContinuation next, std::string label);
ExchangeStarter label_exchange_starter(ExchangeStarter starter, std::string label);

template <class F>
PlanStep file_step(FileOp operation, F next) {
  return PlanStep{plan::File{std::move(operation), FileContinuation(std::move(next))}};
}
template <class F>
PlanStep command_step(CommandRequest request, F next) {
  return PlanStep{plan::Command{std::move(request), CommandContinuation(std::move(next))}};
}
template <class F>
PlanStep os_call_step(OsCallRequest request, F next) {
  return PlanStep{plan::OsCall{std::move(request), OsCallContinuation(std::move(next))}};
}
template <class F>
PlanStep deferred_step(F next) {
  return PlanStep{plan::Deferred{DeferredContinuation(std::move(next))}};
}
template <class F>
PlanStep wait_step(Duration duration, F next) {
  return PlanStep{plan::Wait{duration, DeferredContinuation(std::move(next))}};
}
inline PlanStep wait_step(Duration duration) {
  return wait_step(duration, [] { return PlanStep::done(); });
}

namespace detail {
template <class M>
Task<Result<void>> run_machine_exchange(M machine, TransportBox transport, Platform& platform) {
  std::array<char, kExchangeBufferSize> buffer{};
  auto outcome = co_await run_exchange(machine, *transport, std::span<char>(buffer), &platform);
  if (!outcome) co_return Result<void>(std::unexpect, std::move(outcome.error()));
  co_return Result<void>{};
}
}  // namespace detail

// An exchange step that runs `machine` (a protocol machine of http/machine.hpp) through the
// protocol driver over the stream `connect` opens. Whatever the machine ends with besides
// success or an error is dropped.
template <class M>
PlanStep exchange_step(ConnectRequest connect, M machine) {
  ExchangeStarter starter = [m = std::move(machine)](TransportBox transport,
                                                     Platform& platform) mutable {
    return detail::run_machine_exchange(std::move(m), std::move(transport), platform);
  };
  return PlanStep{plan::Exchange{std::move(connect), std::move(starter)}};
}

// One record of what an attempt did: delivered (no error) or failed, under an optional label.
struct StepOutcome {
  std::optional<std::string> label;
  std::optional<NotifyError> error;
};

// One attempt at delivering a target: its outcomes and how long it took (monotonic clock).
struct DeliveryAttempt {
  std::vector<StepOutcome> outcomes;
  Duration elapsed{};

  bool successful() const;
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
  const Zone* time_zone = nullptr;             // the target's `tz`, when it has one
  SettingsTrust trust = SettingsTrust::Local;  // where the target's URL came from
};

}  // namespace tidewing
