#include "margins/score_spread.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "common/radix_sort.hpp"
#include "margins/score_order.hpp"
#include "margins/score_radix.hpp"
#include "numeric/cpu_features.hpp"

namespace kestrun::score_sort {

namespace {

// A part is spread into one bucket a score, numbered in 16 bits: a longer part is left to the radix
// sort (it arises only in lists of tens of millions of scores, or where the spread piles up).
constexpr std::size_t kMaxPart = std::size_t{1} << 16;
static_assert(kMaxPart - 1 <= std::numeric_limits<std::uint16_t>::max());

// A pass in which no bucket holds more than this many scores needs no further pass: the insertion
// that finishes it moves a score only within its bucket.
constexpr std::size_t kNearlySorted = kInsertionMax;

// Counts the scores of each bucket into `ends` and turns the counts into starts; returns the
// greatest count.
template <class Count>
Count count_buckets(const std::uint16_t* digits, std::size_t m, Count* ends, std::size_t buckets,
                    InterruptPoller& poller) {
    in_blocks(std::size_t{0}, buckets, poller,
              [&](std::size_t lo, std::size_t hi) { std::fill(ends + lo, ends + hi, Count{0}); });
    in_blocks(std::size_t{0}, m, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) ++ends[digits[i]];
    });
    return radix::counts_to_starts(ends, buckets, poller);
}

// Where a map put the scores of bucket b, and their signs. The map is monotone, so a bucket before
// the one that zero goes to holds only positive scores and one after it only negative ones; the
// values the bucket covers, [top - (b + 1) / scale, top - b / scale] up to rounding, serve the
// part's own map, which only chooses places.
struct PartRange {
    double least;
    double greatest;
    Signs signs;

    static PartRange of_bucket(const SpreadMap& map, std::size_t b, Signs parent) {
        Signs signs = parent;
        if (parent == Signs::mixed) {
            const std::uint32_t zero = map(0.0);
            signs = b < zero ? Signs::positive : b > zero ? Signs::negative : Signs::mixed;
        }
        const double width = 1.0 / map.scale;
        return {map.top - static_cast<double>(b + 1) * width,
                map.top - static_cast<double>(b) * width, signs};
    }
};

// What the passes over parts share: one part's room, its bucket numbers, the bucket boundaries of
// each depth, and the counters of the radix sort.
class Spread {
public:
    Spread(std::size_t part_max, InterruptPoller& poller)
        : poller_(poller),
          scratch_(new double[part_max]),
          digits_(new std::uint16_t[part_max]),
          ends_(std::bit_width(part_max) + 1) {}

    // Sorts a[0, m) in place, m at most kMaxPart, whose scores lie about within `given` (or,
    // without it, as a pass over them finds): spread into one bucket a score, then finished by one
    // insertion pass when no bucket holds many, or bucket by bucket otherwise.
    void sort_part(double* a, std::size_t m, std::size_t depth, const PartRange* given) {
        poller_.advance(m);
        PartRange range;
        if (given != nullptr) {
            range = *given;
        } else {
            const ScoreSummary seen = summarize<VBase, VBasei, false>(a, m, poller_);
            range = PartRange{seen.least, seen.greatest, signs_of(seen)};
        }
        SpreadMap map;
        if (!spread_map(range.least, range.greatest, m, map)) {
            radix_part(a, m);
            return;
        }
        std::vector<std::uint32_t>& ends = ends_[depth];
        ends.resize(std::max(ends.size(), m));
        std::uint16_t* digits = digits_.get();
        number_buckets(map, a, m, digits);
        const std::uint32_t most = count_buckets(digits, m, ends.data(), m, poller_);
        double* scratch = scratch_.get();
        for (std::size_t i = 0; i < m; ++i) scratch[ends[digits[i]]++] = a[i];
        if (most <= kNearlySorted) {
            switch (range.signs) {
                case Signs::positive:
                    insertion_sort_into(scratch, a, m, kPositiveImage);
                    break;
                case Signs::negative:
                    insertion_sort_into(scratch, a, m, kNegativeImage);
                    break;
                case Signs::mixed:
                    insertion_sort_into(scratch, a, m);
                    break;
            }
            return;
        }
        std::copy(scratch, scratch + m, a);
        finish(a, m, map, ends.data(), depth + 1, range.signs);
    }

    // Sorts each bucket of a[0, m), which `map` made into `map.last + 1` buckets, bucket b ending
    // at ends[b]. A bucket holding more than half of the part was not split by its map, and one
    // longer than kMaxPart cannot be spread: the keys' bits sort both. The inner buckets of the
    // first spread, about kTopShare scores each, take their ranges from its map; the end ones may
    // also hold the scores it clamped, and deeper ones are piles (ties, clusters): a pass over
    // their scores measures those (and finds a pile all equal) best.
    template <class Count>
    void finish(double* a, std::size_t m, const SpreadMap& map, const Count* ends,
                std::size_t depth, Signs signs) {
        const auto buckets = static_cast<std::size_t>(map.last) + 1;
        std::size_t lo = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t hi = ends[b];
            const std::size_t len = hi - lo;
            if (len <= kInsertionMax) {
                // Millions of short buckets add up to seconds at 10^8 scores: each one counts.
                poller_.advance(len + 1);
                insertion_sort(a + lo, len);
            } else if (len * 2 > m || len > kMaxPart) {
                radix_part(a + lo, len);
            } else if (depth == 0 && b != 0 && b != buckets - 1) {
                const PartRange range = PartRange::of_bucket(map, b, signs);
                sort_part(a + lo, len, depth, &range);
            } else {
                sort_part(a + lo, len, depth, nullptr);
            }
            lo = hi;
        }
    }

private:
    void radix_part(double* a, std::size_t m) {
        if (!radix_counters_) {
            radix_counters_.reset(
                new std::size_t[radix::msd_max_depth(kInsertionMax) * kRadixStride]);
        }
        radix::msd_sort(a, m, ~std::uint64_t{0}, scratch_.get(), radix_counters_.get(),
                        kRadixStride, kImage, kInsertionMax, insertion_sort, poller_);
    }

    static constexpr std::size_t kRadixStride = std::size_t{1} << radix::kMsdMaxWidth;

    InterruptPoller& poller_;
    std::unique_ptr<double[]> scratch_;
    std::unique_ptr<std::uint16_t[]> digits_;
    std::vector<std::vector<std::uint32_t>> ends_;  // one list a depth: parts at least halve
    std::unique_ptr<std::size_t[]> radix_counters_;
};

}  // namespace

bool spread_map(double least, double greatest, std::size_t buckets, SpreadMap& map) {
    if (!(least < greatest)) return false;
    const double width = greatest - least;
    const double scale = static_cast<double>(buckets) / width;
    if (!std::isfinite(width) || !std::isfinite(scale)) return false;
    map = SpreadMap{greatest, scale, static_cast<double>(buckets - 1)};
    return true;
}

bool spreads(const SpreadMap& map, std::span<const double> scores, std::size_t buckets) {
    constexpr std::uint32_t kPile = 16 * kSamplePerBucket;
    const std::size_t sample = kSamplePerBucket * buckets;
    const std::size_t step = scores.size() / sample;
    std::vector<std::uint32_t> seen(buckets, 0);
    for (std::size_t j = 0; j < sample; ++j) {
        if (++seen[map(scores[j * step])] > kPile) return false;
    }
    return true;
}

std::size_t top_buckets(std::size_t n) {
    return std::min(std::bit_ceil(n / kTopShare), kTopBuckets);
}

void spread_numbered(std::span<const double> scores, const SpreadMap& map,
                     const std::uint16_t* digits, Signs signs, double* out,
                     InterruptPoller& poller) {
    const std::size_t n = scores.size();
    std::vector<std::size_t> ends;
    resize_in_blocks(ends, static_cast<std::size_t>(map.last) + 1, poller);
    const std::size_t largest = count_buckets(digits, n, ends.data(), ends.size(), poller);
    poller.advance(n);
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) out[ends[digits[i]]++] = scores[i];
    });
    Spread(largest, poller).finish(out, n, map, ends.data(), 0, signs);
}

void spread_sorted_desc(std::span<const double> scores, const ScoreSummary& range, double* out,
                        InterruptPoller& poller) {
    const std::size_t n = scores.size();
    if (n <= kInsertionMax) {
        insertion_sort_into(scores.data(), out, n);
        return;
    }
    if (n < kSpreadTopMin) {
        std::copy(scores.begin(), scores.end(), out);
        const PartRange whole{range.least, range.greatest, signs_of(range)};
        Spread(n, poller).sort_part(out, n, 0, &whole);
        return;
    }
    const std::size_t buckets = top_buckets(n);
    SpreadMap map;
    if (!spread_map(range.least, range.greatest, buckets, map) || !spreads(map, scores, buckets)) {
        radix_sorted_desc(scores, out, poller);
        return;
    }
    // The bucket numbers are kept from the count to the scatter rather than computed twice.
    const std::unique_ptr<std::uint16_t[]> digits(new std::uint16_t[n]);
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
        number_buckets(map, scores.data() + lo, hi - lo, digits.get() + lo);
    });
    spread_numbered(scores, map, digits.get(), signs_of(range), out, poller);
}

}  // namespace kestrun::score_sort
