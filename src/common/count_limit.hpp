// Positions, ranks, identifiers and the slots of a union are int32 throughout the module, so an
// input longer than an int32 count is refused before anything else is looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace kestrun {

inline constexpr std::size_t kMaxCount =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

inline void check_count(std::size_t count, const char* message) {
    if (count > kMaxCount) throw std::invalid_argument(message);
}

}  // namespace kestrun
