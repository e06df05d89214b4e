// The status lists many kinds accept, for check_status and expect_status.
#pragma once

#include <cstdint>

namespace tidewing::services {

inline constexpr std::uint16_t kStatusOk[] = {200};

}  // namespace tidewing::services
