/*
 * Runs the event loop one handler at a time under a counted hold, and joins the blocking pool at
 * the end.
 */
#include "http/runtime/runtime.hpp"

#include "http/runtime/runtime_impl.hpp"

namespace tidewing::runtime {

Runtime::Runtime(unsigned blocking_threads)
    : impl_(std::make_unique<RuntimeImpl>(blocking_threads == 0 ? 1 : blocking_threads)) {}

Runtime::~Runtime() {
  impl_->pool.join();
}

Runtime::Hold::Hold(Runtime& r) : runtime(r) {
  auto& impl = *runtime.impl_;
  // Only the first hold restarts a stopped loop and sets the guard; nested ones share it.
  if (impl.holds++ == 0) {
    if (impl.io.stopped()) impl.io.restart();
    impl.guard.emplace(impl.io.get_executor());
  }
}

Runtime::Hold::~Hold() {
  auto& impl = *runtime.impl_;
  if (--impl.holds == 0) impl.guard.reset();
}

bool Runtime::turn() { return impl_->io.run_one() > 0; }

}  // namespace tidewing::runtime
