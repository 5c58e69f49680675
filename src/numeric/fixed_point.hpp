// Stage 2 of the exact sum: an exact fixed-point accumulator over the whole double range.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace kestrun {

// The sum as an integer multiple of 2^-1074 in 32-bit digits held in signed 64-bit words, so that
// additions need no carry until the words fill: they take 2^30 additions of < 2^32 each, and a
// test may carry after fewer to reach that path with short inputs.
template <std::uint64_t AddsBeforeCarry = std::uint64_t{1} << 30>
class FixedPointDigits {
    static_assert(AddsBeforeCarry >= 1 && AddsBeforeCarry <= (std::uint64_t{1} << 30));

public:
    // Adds (or subtracts) mag * 2^(p - 1074), mag < 2^64, 0 <= p <= 2045.
    void add_scaled(std::uint64_t mag, std::uint32_t p, bool negative) {
        const std::uint32_t k = p >> 5;
        const unsigned __int128 v = static_cast<unsigned __int128>(mag) << (p & 31u);
        std::int64_t c0 = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) & kLow32);
        std::int64_t c1 = static_cast<std::int64_t>(static_cast<std::uint64_t>(v >> 32) & kLow32);
        std::int64_t c2 = static_cast<std::int64_t>(static_cast<std::uint64_t>(v >> 64));
        const std::int64_t m = -static_cast<std::int64_t>(negative);
        c0 = (c0 ^ m) - m;
        c1 = (c1 ^ m) - m;
        c2 = (c2 ^ m) - m;
        d_[k] += c0;
        d_[k + 1] += c1;
        d_[k + 2] += c2;
        if (++adds_ == AddsBeforeCarry) carry();
    }

    // A finite double, straight into the digits.
    void add(double x) {
        const std::uint64_t b = std::bit_cast<std::uint64_t>(x);
        const std::uint32_t e = static_cast<std::uint32_t>(b >> 52) & 0x7ffu;
        const std::uint64_t m = (b & kFraction) | (static_cast<std::uint64_t>(e != 0) << 52);
        add_scaled(m, (e != 0 ? e : 1u) - 1u, (b >> 63) != 0);
    }

    // The total rounded once to nearest, ties to even; +0.0 for zero. The total must be below
    // 2^1024 in magnitude (it is: the inputs' magnitudes sum to at most 2^1019).
    double round() {
        carry();
        const bool negative = d_[kWords - 1] < 0;
        if (negative) {
            for (auto& w : d_) w = -w;
            carry();
        }
        int t = kWords - 1;
        while (t >= 0 && d_[t] == 0) --t;
        if (t < 0) return 0.0;
        auto word = [&](int k) -> unsigned __int128 {
            return k >= 0 ? static_cast<unsigned __int128>(static_cast<std::uint64_t>(d_[k])) : 0;
        };
        const unsigned __int128 w = (word(t) << 64) | (word(t - 1) << 32) | word(t - 2);
        bool sticky = false;
        for (int k = 0; k < t - 2; ++k) sticky |= d_[k] != 0;
        const int base = 32 * (t - 2);  // weight (in units of 2^-1074) of the lowest bit of w
        const std::uint64_t top64 = static_cast<std::uint64_t>(w >> 64);  // non-zero
        const int msb = base + 64 + 63 - std::countl_zero(top64);
        const int q = std::max(msb - 52, 0);  // weight of the last kept bit
        const int r = q - base;               // bits of w below it, 12..127
        std::uint64_t keep = static_cast<std::uint64_t>(w >> r);
        const unsigned __int128 rem = w & ((static_cast<unsigned __int128>(1) << r) - 1);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (r - 1);
        if (rem > half || (rem == half && (sticky || (keep & 1u) != 0))) keep += 1;
        const double mag = std::ldexp(static_cast<double>(keep), q - 1074);  // exact
        return negative ? -mag : mag;
    }

private:
    static constexpr int kWords = 68;  // 2^-1074 .. 2^1102: room above every finite total
    static constexpr std::uint64_t kLow32 = 0xffffffffu;
    static constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;

    // Brings every word but the top one into [0, 2^32); the top one carries the sign.
    void carry() {
        for (int k = 0; k + 1 < kWords; ++k) {
            const std::int64_t c = d_[k] >> 32;  // arithmetic shift: floor division
            d_[k] -= c * (std::int64_t{1} << 32);
            d_[k + 1] += c;
        }
        adds_ = 0;
    }

    std::int64_t d_[kWords] = {};
    std::uint64_t adds_ = 0;
};

}  // namespace kestrun
