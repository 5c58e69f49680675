// The score sort's main path: scores shared out among buckets by value, each bucket then sorted on
// its own, down to insertion sorts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/interrupt.hpp"
#include "margins/score_summary.hpp"

namespace kestrun::score_sort {

// Scores are shared out among buckets by value: a score v goes to bucket floor((top - v) * scale),
// clamped to [0, last]. Rounding is monotone, so a greater score never goes to a later bucket and
// equal scores (both zeros included) go to the same one; each bucket is then sorted on its own.
// The map only chooses where a score goes, never what is written, so its rounding cannot reach the
// output. Evenly spread scores fill the buckets evenly; where the map piles scores into few buckets
// (scores over many binades, a dense cluster) the radix sort on the keys takes over.

struct SpreadMap {
    double top;
    double scale;
    double last;

    std::uint32_t operator()(double v) const {
        double t = (top - v) * scale;
        t = t < last ? t : last;
        t = t > 0.0 ? t : 0.0;
        return static_cast<std::uint32_t>(t);
    }
};

// The map of [least, greatest] onto `buckets` buckets; false when the scores all compare equal, or
// their span or the scale it needs is more than a double can hold.
bool spread_map(double least, double greatest, std::size_t buckets, SpreadMap& map);

// A list at least this long is spread from the input into the output in buckets of about
// kTopShare scores, each then sorted in place; a shorter one is copied and sorted in place as one
// part. The first spread makes at most kTopBuckets buckets: more streams than that to write at once
// cost more in this pass than the larger parts do later.
inline constexpr std::size_t kSpreadTopMin = std::size_t{1} << 15;
inline constexpr std::size_t kTopShare = 1024;
inline constexpr std::size_t kTopBuckets = 1024;

// Scores a strided sample reads for each first-level bucket.
inline constexpr std::size_t kSamplePerBucket = 4;

// Numbers each score of a[0, m) with its bucket. Inline: the first pass hands it a register of
// scores at a time.
inline void number_buckets(const SpreadMap& map, const double* a, std::size_t m,
                           std::uint16_t* digits) {
    for (std::size_t i = 0; i < m; ++i) digits[i] = static_cast<std::uint16_t>(map(a[i]));
}

// Whether the map shares out a strided sample of the scores, kSamplePerBucket a bucket on
// average, without piling sixteen times that into any one bucket.
bool spreads(const SpreadMap& map, std::span<const double> scores, std::size_t buckets);

// The first spread's number of buckets for n scores.
std::size_t top_buckets(std::size_t n);

// The scores, numbered with their buckets under `map`, scattered bucket by bucket into out[0, n)
// and each bucket sorted there.
void spread_numbered(std::span<const double> scores, const SpreadMap& map,
                     const std::uint16_t* digits, Signs signs, double* out,
                     InterruptPoller& poller);

// The scores, whose least and greatest `range` holds, sorted into out[0, n).
void spread_sorted_desc(std::span<const double> scores, const ScoreSummary& range, double* out,
                        InterruptPoller& poller);

}  // namespace kestrun::score_sort
