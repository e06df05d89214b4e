// Label rewriting of plans: errors a labelled plan produces carry the label as a Context
// error, so a failure names the recipient or sub-task it belongs to.
#include "base/overloaded.hpp"
#include "core/plan.hpp"

namespace tidewing {

// Success becomes Done and an error moves into a Failed step, so code that ends with a plain
// result can return it as a plan step.
PlanStep step_from_result(Result<void> result) {
  if (result) return PlanStep::done();
  return PlanStep::failed(std::move(result.error()));
}

// An attempt with an empty outcome list counts as successful, because the loop then finds no
// error. One failed outcome is enough to make the whole attempt unsuccessful.
bool DeliveryAttempt::successful() const {
  for (const auto& outcome : outcomes)
    if (outcome.error) return false;
  return true;
}

// Only wraps the step in a Labelled node and leaves its continuations alone, unlike label_step,
// which rewrites the step itself. The inner step sits behind a unique_ptr because a PlanStep
// cannot directly contain another PlanStep.
PlanStep labelled_request_step(PlanStep step, std::string label) {
  return PlanStep{plan::Labelled{std::move(label), std::make_unique<PlanStep>(std::move(step))}};
}

PlanStep labelled_request_step(PreparedRequest request, std::string label) {
  return labelled_request_step(PlanStep::request(std::move(request)), std::move(label));
}

std::vector<PlanStep> labelled_target_steps(
    std::span<const std::string> targets,
    const std::function<PlanStep(const std::string&)>& build) {
  std::vector<PlanStep> steps;
  steps.reserve(targets.size());
  // The target string doubles as the label, so an error names the recipient it belongs to. Steps
  // come out in the order of the targets, and an empty list gives an empty vector.
  for (const auto& target : targets) steps.push_back(labelled_request_step(build(target), target));
  return steps;
}

namespace {

// What a wrapped continuation returns: a failure is labelled, anything else passes unchanged.
PlanStep label_returned(PlanStep step, const std::string& label) {
  // Labelling here goes one step deep. If a continuation returns a further request, for example,
  // that request is passed on without label_step, and a failure it produces later gets no label
  // from this wrapper.
  if (auto* failed = step.as<plan::Failed>())
    return PlanStep::failed(label_error(std::move(failed->error), label));
  return step;
}

}  // namespace

ResponseHandler label_response_handler(ResponseHandler handler, std::string label) {
  // The closure is mutable so that the captured handler can be called as a non-const object. The
  // label is only lent to label_returned, so it is still intact if the handler is called again.
  return [handler = std::move(handler),
          label = std::move(label)](Result<HttpResponse> response) mutable {
    return label_returned(handler(std::move(response)), label);
  };
}

CommandContinuation label_command_continuation(CommandContinuation next, std::string label) {
  return [next = std::move(next), label = std::move(label)](Result<CommandOutput> out) mutable {
    return label_returned(next(std::move(out)), label);
  };
}

OsCallContinuation label_os_call_continuation(OsCallContinuation next, std::string label) {
  return [next = std::move(next), label = std::move(label)](Result<void> out) mutable {
    return label_returned(next(std::move(out)), label);
  };
}

FileContinuation label_file_continuation(FileContinuation next, std::string label) {
  return [next = std::move(next), label = std::move(label)](Result<FileOutcome> out) mutable {
    return label_returned(next(std::move(out)), label);
  };
}

DeferredContinuation label_deferred(DeferredContinuation next, std::string label) {
  // Deep: whatever the deferred work returns is labelled as a whole.
  return [next = std::move(next), label = std::move(label)]() mutable {
    // The label is copied here, since label_step takes it by value and may move from it.
    return label_step(next(), label);
  };
}

namespace {
// Starter and label are taken by value so that they live in the coroutine frame and survive
// suspension. The platform is held by reference and must outlive the task.
Task<Result<void>> labelled_exchange(ExchangeStarter starter, std::string label,
                                     TransportBox transport, Platform& platform) {
  auto outcome = co_await starter(std::move(transport), platform);
  if (!outcome)
    co_return Result<void>(std::unexpect, label_error(std::move(outcome.error()), label));
  co_return outcome;
}
}  // namespace

ExchangeStarter label_exchange_starter(ExchangeStarter starter, std::string label) {
  return [starter = std::move(starter), label = std::move(label)](TransportBox transport,
                                                                  Platform& platform) mutable {
    // Both captures are moved into the coroutine, so the returned starter can be used for one call
    // only.
    return labelled_exchange(std::move(starter), std::move(label), std::move(transport), platform);
  };
}

// Rebuilds a step so that its errors carry the label, with one branch for each kind. Done and
// Datagram pass through unchanged, a Failed step is labelled at once, and kinds with a
// continuation get it wrapped. A Labelled step keeps its own label, and the new one is applied to
// the step inside it.
PlanStep label_step(PlanStep step, std::string label) {
  return std::visit(
      overloaded{
          [&](plan::Done& s) { return PlanStep{std::move(s)}; },
          [&](plan::Datagram& s) { return PlanStep{std::move(s)}; },
          [&](plan::Failed& s) {
            return PlanStep::failed(label_error(std::move(s.error), std::move(label)));
          },
          [&](plan::Request& s) {
            s.prepared.handler =
                label_response_handler(std::move(s.prepared.handler), std::move(label));
            return PlanStep{std::move(s)};
          },
          [&](plan::Command& s) {
            s.next = label_command_continuation(std::move(s.next), std::move(label));
            return PlanStep{std::move(s)};
          },
          [&](plan::OsCall& s) {
            s.next = label_os_call_continuation(std::move(s.next), std::move(label));
            return PlanStep{std::move(s)};
          },
          [&](plan::File& s) {
            s.next = label_file_continuation(std::move(s.next), std::move(label));
            return PlanStep{std::move(s)};
          },
          [&](plan::Wait& s) {
            // A Wait continuation takes no argument and is labelled one step deep through
            // label_returned, whereas a Deferred one has its whole returned step relabelled.
            s.next = [next = std::move(s.next), label = std::move(label)]() mutable {
              return label_returned(next(), label);
            };
            return PlanStep{std::move(s)};
          },
          [&](plan::Deferred& s) {
            s.next = label_deferred(std::move(s.next), std::move(label));
            return PlanStep{std::move(s)};
          },
          [&](plan::All& s) {
            // Each element gets its own copy of the label. Moving it would leave the elements
            // after the first with an emptied string.
            for (auto& element : s.steps) element = label_step(std::move(element), label);
            return PlanStep{std::move(s)};
          },
          [&](plan::Sequence& s) {
            for (auto& element : s.steps) element = label_step(std::move(element), label);
            return PlanStep{std::move(s)};
          },
          [&](plan::Labelled& s) {
            *s.inner = label_step(std::move(*s.inner), std::move(label));
            return PlanStep{std::move(s)};
          },
          [&](plan::Exchange& s) {
            s.starter = label_exchange_starter(std::move(s.starter), std::move(label));
            return PlanStep{std::move(s)};
          },
      },
      step.kind);
}

}  // namespace tidewing
