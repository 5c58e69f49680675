// The most-significant-digit radix sort alone: its depth bound against the deepest chain of parts
// each small-part size allows, with a guard past the counters it is given.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "common/interrupt.hpp"
#include "common/radix_sort.hpp"

namespace {

namespace radix = kestrun::radix;

// Keys that send msd_sort down one level for each key above a base: the base is small_max + 1 keys
// that differ only in their lowest bits, and each further key has one bit set just above the digit
// its part takes, so each level splits that key off and leaves a part one key smaller, whose digit
// is again as narrow as its length allows.
std::vector<std::uint64_t> deepest_chain(std::size_t small_max) {
    std::vector<std::uint64_t> keys;
    for (std::uint64_t v = 0; v <= small_max; ++v) keys.push_back(v);
    int lowest_free = std::bit_width(small_max);
    for (;;) {
        const int width =
            std::clamp(static_cast<int>(std::bit_width(keys.size() + 1)), 1, radix::kMsdMaxWidth);
        const int bit = lowest_free + width - 1;
        if (bit > 63) break;
        keys.push_back(std::uint64_t{1} << bit);
        lowest_free = bit + 1;
    }
    return keys;
}

constexpr std::size_t kUntouched = ~std::size_t{0};
constexpr std::size_t kGuard = 64;

struct SortRun {
    std::vector<std::uint64_t> sorted;
    std::size_t levels;  // levels whose counters the sort used
    bool guard_intact;
};

SortRun run_msd_sort(std::vector<std::uint64_t> keys, std::size_t small_max) {
    const std::size_t n = keys.size();
    const std::size_t stride = radix::msd_stride(n);
    std::vector<std::size_t> counters(radix::msd_counters(n, small_max) + kGuard, kUntouched);
    std::vector<std::uint64_t> scratch(n);
    kestrun::InterruptPoller poller;
    radix::msd_sort(
        keys.data(), n, ~std::uint64_t{0}, scratch.data(), counters.data(), stride,
        [](std::uint64_t k) { return k; }, small_max,
        [](std::uint64_t* a, std::size_t m) { std::stable_sort(a, a + m); }, poller);
    const std::size_t used = counters.size() - kGuard;
    std::size_t levels = 0;
    for (std::size_t i = 0; i < used; ++i) {
        if (counters[i] != kUntouched) levels = i / stride + 1;
    }
    const bool guard_intact =
        std::all_of(counters.begin() + static_cast<std::ptrdiff_t>(used), counters.end(),
                    [](std::size_t c) { return c == kUntouched; });
    return {std::move(keys), levels, guard_intact};
}

}  // namespace

TEST_CASE("the depth bound follows the narrowest digit a part can take") {
    CHECK(radix::msd_max_depth(32) == 11);  // digits of at least 6 bits
    CHECK(radix::msd_max_depth(16) == 13);  // a part of 17 keys takes a 5-bit digit
    CHECK(radix::msd_max_depth(1) == 32);
    CHECK(radix::msd_max_depth(4095) == 6);
    CHECK(radix::msd_max_depth(1 << 20) == 6);  // never wider than the widest digit
}

TEST_CASE("the deepest chain of parts stays within the counters, for every small-part size") {
    std::mt19937_64 rng(7);
    for (std::size_t small_max = 1; small_max <= 70; ++small_max) {
        CAPTURE(small_max);
        std::vector<std::uint64_t> keys = deepest_chain(small_max);
        std::vector<std::uint64_t> expected = keys;
        std::sort(expected.begin(), expected.end());
        std::shuffle(keys.begin(), keys.end(), rng);
        const SortRun run = run_msd_sort(keys, small_max);
        CHECK(run.sorted == expected);
        CHECK(run.guard_intact);
        CHECK(run.levels <= radix::msd_max_depth(small_max));
        // The chain goes deeper than digits of six bits would allow.
        if (small_max == 16) CHECK(run.levels > 64 / 6 + 1);
    }
}
