#include "metrics/inversions.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kestrun {

namespace {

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

// Ascending sort for the multiset test. Short lists go to std::sort; longer ones to an LSD radix
// sort over three digits of the order-preserving unsigned image (sign bit flipped), which skips a
// digit that is the same for every element. tmp is scratch of at least v.size() elements.
constexpr std::size_t kRadixThreshold = 256;
constexpr unsigned kDigitBits[3] = {11, 11, 10};
constexpr unsigned kDigitShift[3] = {0, 11, 22};

void sort_ascending(std::vector<std::int32_t>& v, std::vector<std::int32_t>& tmp) {
    const std::size_t n = v.size();
    if (n < kRadixThreshold) {
        std::sort(v.begin(), v.end());
        return;
    }
    auto key = [](std::int32_t x) { return static_cast<std::uint32_t>(x) ^ 0x80000000u; };
    std::array<std::array<std::size_t, 2048>, 3> counts{};
    for (const std::int32_t x : v) {
        const std::uint32_t k = key(x);
        ++counts[0][k & 0x7FFu];
        ++counts[1][(k >> 11) & 0x7FFu];
        ++counts[2][k >> 22];
    }
    tmp.resize(n);
    std::int32_t* from = v.data();
    std::int32_t* to = tmp.data();
    for (int d = 0; d < 3; ++d) {
        auto& count = counts[d];
        const std::size_t buckets = std::size_t{1} << kDigitBits[d];
        const std::uint32_t digit_mask = static_cast<std::uint32_t>(buckets - 1);
        const unsigned shift = kDigitShift[d];
        if (count[(key(from[0]) >> shift) & digit_mask] == n) continue;
        std::size_t offset = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t c = count[b];
            count[b] = offset;
            offset += c;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t x = from[i];
            to[count[(key(x) >> shift) & digit_mask]++] = x;
        }
        std::swap(from, to);
    }
    if (from != v.data()) v.swap(tmp);
}

// Sorts work ascending (scratch must be the same length) and returns its inversion count.
std::int64_t count_and_sort(std::vector<std::int32_t>& work, std::vector<std::int32_t>& scratch) {
    scratch.assign(work.begin(), work.end());
    return merge_count(scratch.data(), work.data(), 0, work.size());
}

}  // namespace

LastPositionMap last_position_map(std::span<const std::int32_t> values) {
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    if (!values.empty()) {
        const auto [min_it, max_it] = std::minmax_element(values.begin(), values.end());
        lo = *min_it;
        hi = *max_it;
    }
    LastPositionMap map(lo, hi, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        map.slot(values[i]) = static_cast<std::int32_t>(i);
    }
    return map;
}

// Ping-pong merge sort: each level sorts its halves into the other array and merges them back,
// so the one scratch array serves the whole call and no range is ever copied back. Equal values
// are taken from the left run first, so they never count as an inversion.
std::int64_t merge_count(std::int32_t* src, std::int32_t* dst, std::size_t lo, std::size_t hi) {
    if (hi - lo <= kInsertionRun) return insertion_count(dst, lo, hi);
    const std::size_t mid = lo + (hi - lo) / 2;
    std::int64_t c = merge_count(dst, src, lo, mid);
    c += merge_count(dst, src, mid, hi);

    std::size_t i = lo;
    std::size_t j = mid;
    std::size_t out = lo;
    // Branch-free merge step: the comparison of random data would mispredict half the time.
    while (i < mid && j < hi) {
        const std::int32_t x = src[i];
        const std::int32_t y = src[j];
        const bool right = y < x;
        dst[out++] = right ? y : x;
        c += right ? static_cast<std::int64_t>(mid - i) : 0;
        i += right ? 0 : 1;
        j += right ? 1 : 0;
    }
    while (i < mid) dst[out++] = src[i++];
    while (j < hi) dst[out++] = src[j++];
    return c;
}

std::int64_t inversion_count(std::span<const std::int32_t> sequence) {
    std::vector<std::int32_t> work(sequence.begin(), sequence.end());
    std::vector<std::int32_t> scratch;
    return count_and_sort(work, scratch);
}

double kendall_tau_distance(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    // The multiset test comes before anything else, whatever the lengths.
    if (a.size() != b.size()) throw std::invalid_argument(kKendallNeedsSameMultiset);
    const std::size_t n = a.size();
    std::vector<std::int32_t> sorted_a(a.begin(), a.end());
    std::vector<std::int32_t> sorted_b(b.begin(), b.end());
    {
        std::vector<std::int32_t> tmp;
        sort_ascending(sorted_a, tmp);
        sort_ascending(sorted_b, tmp);
    }
    if (sorted_a != sorted_b) throw std::invalid_argument(kKendallNeedsSameMultiset);
    if (n < 2) return 0.0;

    const LastPositionMap positions = last_position_map(b);
    // The position sequence reuses one sorted copy, the merge scratch the other.
    std::vector<std::int32_t>& s = sorted_a;
    for (std::size_t i = 0; i < n; ++i) s[i] = positions.find(a[i]);
    const std::int64_t inversions = count_and_sort(s, sorted_b);

    const std::int64_t n64 = static_cast<std::int64_t>(n);
    const std::int64_t pairs = n64 * (n64 - 1) / 2;
    return static_cast<double>(inversions) / static_cast<double>(pairs);
}

}  // namespace kestrun
