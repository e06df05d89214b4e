// Drives a protocol machine against a scripted peer: every write is answered by the script,
// reads take the answers in pieces of `chunk` bytes, and a read with nothing left is the end
// of the stream (or, with `quiet_times_out`, a read time-out).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "error_text.hpp"
#include "http/machine.hpp"

namespace tidewing::test {

struct ScriptRun {
  std::vector<std::string> writes;
  std::vector<Duration> sleeps;
  Result<void> result;
  std::string error() const { return result ? "" : error_text(result.error()); }
  // Every write joined, as the peer saw the stream.
  std::string stream() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
};

struct Script {
  std::function<std::string(const std::string& write)> answer = {};
  std::string greeting = {};  // sent before the first read
  std::size_t chunk = 4096;
  bool quiet_times_out = false;
};

template <class M>
ScriptRun drive_script(M& machine, const Script& script) {
  ScriptRun run;
  std::string pending = script.greeting;
  for (int guard = 0; guard < 100000; ++guard) {
    auto next = machine.next_action();
    if (auto* w = std::get_if<action::Write>(&next)) {
      run.writes.push_back(w->bytes);
      if (script.answer) pending += script.answer(w->bytes);
    } else if (std::holds_alternative<action::Read>(next)) {
      if (pending.empty() && script.quiet_times_out) {
        machine.handle(event::ReadFailed{IoError{IoErrorKind::TimedOut, "timed out"}});
        continue;
      }
      const std::string piece = pending.substr(0, script.chunk);
      pending.erase(0, piece.size());
      machine.handle(event::Data{piece});
    } else if (auto* s = std::get_if<action::Sleep>(&next)) {
      run.sleeps.push_back(s->duration);
    } else if (auto* done = std::get_if<action::Done<void>>(&next)) {
      run.result = std::move(done->result);
      return run;
    } else {
      ADD_FAILURE() << "unexpected action";
      return run;
    }
  }
  ADD_FAILURE() << "the exchange did not end";
  return run;
}

}  // namespace tidewing::test
