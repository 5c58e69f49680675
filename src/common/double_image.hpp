// The image of a double as an unsigned key: the one map from scores to integers that the ranking
// keys and the descending score sort share.
#pragma once

#include <bit>
#include <cstdint>

namespace kestrun {

inline constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// Ascending order of the image is descending order of the finite values. +0.0 and -0.0, the only
// distinct values that compare equal, share one image, so a stable sort keeps their input order
// and any sort ties them; every other pair of equal values is bitwise identical. Defined on the
// value's bits as an integer, so it is the same on every byte order.
inline std::uint64_t descending_image(double value) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value) ^ kSignBit;
    if ((bits << 1) == 0) bits = 0;  // both zeros
    const std::uint64_t negative_mask = std::uint64_t{0} - (bits >> 63);
    return bits ^ (negative_mask | kSignBit);
}

}  // namespace kestrun
