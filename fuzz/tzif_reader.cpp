// libFuzzer target: the compiled time-zone file reader and the POSIX TZ rule reader take any
// bytes without reading past them, and what they return answers for every instant.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/tzif.hpp"

namespace tw = tidewing;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void probe(const tw::PosixTzRule& rule) {
  for (std::int64_t t :
       {std::numeric_limits<std::int64_t>::min(), std::int64_t(-1), std::int64_t(0),
        std::int64_t(1700000000), std::numeric_limits<std::int64_t>::max()}) {
    const std::int64_t offset = rule.offset_at(t);
    require(offset == rule.std_offset || (rule.dst && offset == rule.dst->offset));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto rule = tw::parse_posix_tz(bytes)) probe(*rule);
  const auto rules = tw::parse_tzif(bytes);
  if (!rules) return 0;
  require(rules->times.size() == rules->offsets.size());
  require(std::is_sorted(rules->times.begin(), rules->times.end()));
  if (rules->footer) probe(*rules->footer);
  for (const std::int64_t t : rules->times) {
    rules->offset_at(t - 1);
    rules->offset_at(t);
  }
  rules->offset_at(std::numeric_limits<std::int64_t>::min());
  rules->offset_at(std::numeric_limits<std::int64_t>::max());
  return 0;
}
