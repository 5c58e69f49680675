#include "metrics/inversions.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "common/count_limit.hpp"
#include "common/interrupt.hpp"
#include "common/radix_sort.hpp"

namespace kestrun {

namespace {

std::pair<std::int32_t, std::int32_t> bounds_of(std::span<const std::int32_t> values,
                                                InterruptPoller& poller);

// Below this length a range is sorted by insertion, counting one inversion per shift; the count
// is the same as the merges would find, without their bookkeeping.
constexpr std::size_t kInsertionRun = 16;

std::int64_t insertion_count(std::int32_t* d, std::size_t lo, std::size_t hi) {
    std::int64_t c = 0;
    for (std::size_t i = lo + 1; i < hi; ++i) {
        const std::int32_t x = d[i];
        std::size_t j = i;
        while (j > lo && d[j - 1] > x) {
            d[j] = d[j - 1];
            --j;
        }
        c += static_cast<std::int64_t>(i - j);
        d[j] = x;
    }
    return c;
}

// Ascending sort for the multiset test. Short lists go to std::sort; longer ones to the shared
// LSD radix sort over 11-bit digits of the order-preserving unsigned image (sign bit flipped),
// which skips a digit that is the same for every element. tmp is scratch.
constexpr std::size_t kRadixThreshold = 256;

void sort_ascending(std::vector<std::int32_t>& v, std::vector<std::int32_t>& tmp) {
    const std::size_t n = v.size();
    if (n < kRadixThreshold) {
        std::sort(v.begin(), v.end());
        return;
    }
    const auto key = [](std::int32_t x, std::size_t) -> std::uint64_t {
        return static_cast<std::uint32_t>(x) ^ 0x80000000u;
    };
    tmp.resize(n);
    const auto differing = radix::differing_bits<1>(v.data(), n, key);
    InterruptPoller poller;
    const std::int32_t* sorted =
        radix::lsd_sort<11, 1>(v.data(), tmp.data(), n, differing, key, poller);
    if (sorted != v.data()) v.swap(tmp);
}

// Whether a and b (of equal length) hold the same values with the same multiplicities. Values
// within a narrow range are counted in a direct table: up for a, down for b, and a count that
// goes negative settles it (with equal lengths, no negative count means all end at zero).
// Others are compared as sorted copies.
bool same_multiset(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    const std::size_t n = a.size();
    if (n == 0) return true;
    InterruptPoller poller;
    // Plain variables, not a structured binding: older Clang cannot capture one in a lambda.
    const std::pair<std::int32_t, std::int32_t> bounds = bounds_of(a, poller);
    const std::int32_t lo = bounds.first;
    const std::int32_t hi = bounds.second;
    if (ValueMap::fits_direct_table(lo, hi, n)) {
        const std::uint64_t range = ValueMap::range_size(lo, hi);
        std::vector<std::int32_t> count;
        resize_in_blocks(count, static_cast<std::size_t>(range), poller);
        auto offset = [lo](std::int32_t x) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(x) - lo);
        };
        in_blocks(std::size_t{0}, n, poller, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) ++count[static_cast<std::size_t>(offset(a[i]))];
        });
        bool same = true;
        in_blocks(std::size_t{0}, n, poller, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; same && i < to; ++i) {
                const std::uint64_t at = offset(b[i]);
                same = at < range && --count[static_cast<std::size_t>(at)] >= 0;
            }
        });
        return same;
    }
    std::vector<std::int32_t> sorted_a = copy_in_blocks(a, poller);
    std::vector<std::int32_t> sorted_b = copy_in_blocks(b, poller);
    std::vector<std::int32_t> tmp;
    sort_ascending(sorted_a, tmp);
    sort_ascending(sorted_b, tmp);
    return sorted_a == sorted_b;
}

// Sorts work ascending (scratch must be the same length) and returns its inversion count.
std::int64_t count_and_sort(std::vector<std::int32_t>& work, std::vector<std::int32_t>& scratch,
                            InterruptPoller& poller) {
    scratch = copy_in_blocks(std::span<const std::int32_t>(work), poller);
    return merge_count(scratch.data(), work.data(), 0, work.size(), poller);
}

// The least and the greatest of a non-empty list, between polls.
std::pair<std::int32_t, std::int32_t> bounds_of(std::span<const std::int32_t> values,
                                                InterruptPoller& poller) {
    std::int32_t lo = values[0];
    std::int32_t hi = values[0];
    in_blocks(std::size_t{0}, values.size(), poller, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            lo = std::min(lo, values[i]);
            hi = std::max(hi, values[i]);
        }
    });
    return {lo, hi};
}

}  // namespace

LastPositionMap last_position_map(std::span<const std::int32_t> values) {
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    InterruptPoller poller;
    if (!values.empty()) std::tie(lo, hi) = bounds_of(values, poller);
    LastPositionMap map(lo, hi, values.size());
    constexpr std::size_t kAhead = 16;
    in_blocks(std::size_t{0}, values.size(), poller, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (i + kAhead < values.size()) map.prefetch(values[i + kAhead]);
            map.slot(values[i]) = static_cast<std::int32_t>(i);
        }
    });
    return map;
}

// Ping-pong merge sort: each level sorts its halves into the other array and merges them back,
// so the one scratch array serves the whole call and no range is ever copied back.
//
// The merge runs from both ends at once, h = (hi - lo) / 2 steps each: two independent chains of
// loads and comparisons instead of one. The left run holds exactly h values and the right run at
// least h, so neither end can exhaust a run within its h steps and no step needs a bound test.
// Ties keep the stable order (a left value before an equal right one), so equal values never
// count. Each right value y counts the left values greater than it: taken from the front, those
// are the left values the front has not taken; taken from the back, those the back already took.
// Every merge reports its steps to the one poller of the sort, so that the many short merges
// deep in the recursion add up to polls as one long merge does.
std::int64_t merge_count(std::int32_t* src, std::int32_t* dst, std::size_t lo, std::size_t hi,
                         InterruptPoller& poller) {
    if (hi - lo <= kInsertionRun) {
        poller.advance(hi - lo);
        return insertion_count(dst, lo, hi);
    }
    const std::size_t h = (hi - lo) / 2;
    const std::size_t mid = lo + h;
    std::int64_t front_count = merge_count(dst, src, lo, mid, poller);
    std::int64_t back_count = merge_count(dst, src, mid, hi, poller);

    std::size_t i = lo;    // front of the left run
    std::size_t j = mid;   // front of the right run
    std::size_t li = mid;  // one past the back of the left run
    std::size_t rj = hi;   // one past the back of the right run
    std::size_t out = lo;
    std::size_t back = hi;
    // Masks rather than conditionals, which the compiler would turn back into branches that
    // mispredict on random data. Steps are reported a poll's worth at most at a time.
    for (std::size_t step = 0; step < h;) {
        const std::size_t start = step;
        const std::size_t stop = std::min(h, step + kPollWork);
        for (; step < stop; ++step) {
            const std::int32_t x = src[i];
            const std::int32_t y = src[j];
            const std::size_t right = static_cast<std::size_t>(y < x);
            const std::size_t mask = std::size_t{0} - right;
            dst[out++] = x ^ ((x ^ y) & static_cast<std::int32_t>(mask));
            front_count += static_cast<std::int64_t>((mid - i) & mask);
            i += 1 - right;
            j += right;

            const std::int32_t bx = src[li - 1];
            const std::int32_t by = src[rj - 1];
            const std::size_t left = static_cast<std::size_t>(by < bx);
            const std::size_t right_mask = left - 1;
            dst[--back] = by ^ ((bx ^ by) & static_cast<std::int32_t>(0 - left));
            back_count += static_cast<std::int64_t>((mid - li) & right_mask);
            li -= left;
            rj -= 1 - left;
        }
        poller.advance(2 * (stop - start));
    }
    // An odd range leaves one value for the middle place.
    if (out < back) {
        if (i < li) {
            dst[out] = src[i];
        } else {
            dst[out] = src[j];
            back_count += static_cast<std::int64_t>(mid - li);
        }
    }
    return front_count + back_count;
}

std::int64_t inversion_count(std::span<const std::int32_t> sequence) {
    InterruptPoller poller;
    std::vector<std::int32_t> work = copy_in_blocks(sequence, poller);
    std::vector<std::int32_t> scratch;
    return count_and_sort(work, scratch, poller);
}

void check_list_counts(std::size_t a, std::size_t b) {
    check_count(a, kTooManyElements);
    check_count(b, kTooManyElements);
    check_count(a + b, kTooManyElements);
}

double kendall_tau_distance(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    check_count(a.size(), kTooManyElements);
    check_count(b.size(), kTooManyElements);
    // The multiset test comes next, whatever the lengths.
    if (a.size() != b.size() || !same_multiset(a, b)) {
        throw std::invalid_argument(kKendallNeedsSameMultiset);
    }
    const std::size_t n = a.size();
    if (n < 2) return 0.0;

    const LastPositionMap positions = last_position_map(b);
    InterruptPoller poller;
    std::vector<std::int32_t> s;
    resize_in_blocks(s, n, poller);
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (i + 16 < n) positions.prefetch(a[i + 16]);
            s[i] = positions.find(a[i]);
        }
    });
    // Rankings of one collection often end alike (every document no query term reaches, in the
    // same tie order). Where s[i] == i from some rank t on and nothing before t maps to t or
    // beyond, no pair reaching past t is inverted: only the first t are counted.
    std::size_t t = n;
    while (t > 0 && s[t - 1] == static_cast<std::int32_t>(t - 1)) --t;
    if (t < n) {
        const std::int32_t before = t == 0 ? -1 : bounds_of(std::span(s).first(t), poller).second;
        t = std::max(t, static_cast<std::size_t>(before + 1));
        s.resize(t);
    }
    std::vector<std::int32_t> scratch;
    const std::int64_t inversions = count_and_sort(s, scratch, poller);

    const std::int64_t n64 = static_cast<std::int64_t>(n);
    const std::int64_t pairs = n64 * (n64 - 1) / 2;
    return static_cast<double>(inversions) / static_cast<double>(pairs);
}

}  // namespace kestrun
