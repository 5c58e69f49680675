#include "margins/score_sort.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "common/double_image.hpp"
#include "common/interrupt.hpp"
#include "common/radix_sort.hpp"
#include "common/zero_share.hpp"
#include "numeric/cpu_features.hpp"
#include "numeric/finite.hpp"
#include "numeric/lanes.hpp"

namespace kestrun {

namespace {

// Two scores are put in order by descending_image, or within a part of one sign by bits in the same
// order (the doubles are compared only to find a range and choose buckets): -0.0 takes +0.0's
// image, so the stable sorts keep their input order exactly as a stable comparison sort would. Any
// other two equal values are bitwise identical, so the output is the stable sort's, bit for bit.

// Parts this short are sorted by insertion (stable: an element moves only past greater keys).
constexpr std::size_t kInsertionMax = 32;

const auto kImage = [](double v) { return descending_image(v); };

// Within a part of one sign, the order of descending_image is that of the bits themselves
// (reversed for positive scores): the same comparisons for fewer instructions.
const auto kPositiveImage = [](double v) { return ~std::bit_cast<std::uint64_t>(v); };
const auto kNegativeImage = [](double v) { return std::bit_cast<std::uint64_t>(v); };

// Insertion sort of src[0, m) into a[0, m) by image(score); src may be a itself (each src[i] is
// read before any write reaches position i). A score in order after the greatest key so far, the
// common case once the spread below has run, is compared once.
template <class Image = decltype(kImage)>
void insertion_sort_into(const double* src, double* a, std::size_t m, Image image = kImage) {
    std::uint64_t greatest = 0;  // no key is less: the first score stays where it is
    for (std::size_t i = 0; i < m; ++i) {
        const double v = src[i];
        const std::uint64_t key = image(v);
        if (key >= greatest) {
            a[i] = v;
            greatest = key;
            continue;
        }
        std::size_t j = i;
        do {
            a[j] = a[j - 1];
            --j;
        } while (j > 0 && image(a[j - 1]) > key);
        a[j] = v;
    }
}

void insertion_sort(double* a, std::size_t m) { insertion_sort_into(a, a, m); }

// Stable radix sort on descending_image, for long lists (kSpreadTopMin scores or more) whose
// values the spread below cannot share out. One most-significant-digit pass over the highest bits
// in which the keys differ scatters the list into `out` in buckets small enough to stay in cache;
// each bucket is then finished there by the shared msd_sort, whose other side is one bucket's room.
void radix_sorted_desc(std::span<const double> scores, double* out, InterruptPoller& poller) {
    const std::size_t n = scores.size();
    const std::uint64_t differing = radix::differing_bits<1>(
        scores.data(), n, [](double v, std::size_t) { return descending_image(v); })[0];
    if (differing == 0) {
        std::copy(scores.begin(), scores.end(), out);
        return;
    }

    const int top = 63 - std::countl_zero(differing);
    const int width = std::min(static_cast<int>(std::bit_width(n)) - 10, 11);  // n >= 2^15
    const int shift = std::max(0, top + 1 - width);
    const std::size_t buckets = std::size_t{1} << width;
    const std::uint64_t mask = buckets - 1;

    std::vector<std::size_t> ends(buckets);
    radix::scatter_by_digit(scores.data(), out, n, static_cast<unsigned>(shift), mask, ends.data(),
                            kImage, poller);

    // Each bucket finds its own differing bits when it is sorted, in cache.
    std::size_t largest = ends[0];
    for (std::size_t b = 1; b < buckets; ++b) largest = std::max(largest, ends[b] - ends[b - 1]);
    const std::unique_ptr<double[]> scratch(new double[largest]);
    const std::size_t stride = radix::msd_stride(largest);
    const std::unique_ptr<std::size_t[]> counters(
        new std::size_t[radix::msd_counters(largest, kInsertionMax)]);
    const std::uint64_t below = (shift == 0) ? 0 : ((std::uint64_t{1} << shift) - 1);
    std::size_t lo = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t hi = ends[b];
        if (hi - lo > 1) {
            radix::msd_sort(out + lo, hi - lo, below, scratch.get(), counters.get(), stride, kImage,
                            kInsertionMax, insertion_sort, poller);
        }
        lo = hi;
    }
}

// ---- One pass over the scores ----------------------------------------------------------------

struct ScoreSummary {
    double least;
    double greatest;
    bool finite;
    std::size_t zeros;     // of either sign (counted only when Count)
    std::size_t positive;  // (counted only when Count)
};

// Numbers nothing: the summary alone.
struct NoNumbering {
    void operator()(std::size_t, std::size_t) const {}
};

// The least and greatest score, whether all are finite and, when Count, how many are zeros and
// how many positive, a register of lanes at a time. Only comparisons and the lane helpers' finite
// test: no value is kept. Each run of scores s[i, i + k) just summarized is handed to
// number(i, k), which reads them again while they are in cache.
template <class V, class VI, bool Count, class Number = NoNumbering>
ScoreSummary summarize(const double* s, std::size_t n, InterruptPoller& poller,
                       Number number = {}) {
    if (n == 0) return ScoreSummary{0.0, 0.0, true, 0, 0};
    constexpr auto kW = static_cast<std::size_t>(lanes::kWidth<V>);
    const V zero{};
    V least;
    for (std::size_t k = 0; k < kW; ++k) least[k] = s[0];
    V greatest = least;
    VI not_finite{};
    VI zeros{};
    VI positive{};
    const std::size_t whole = n - n % kW;
    // Blocks of kPollWork scores: a whole number of registers.
    in_blocks(std::size_t{0}, whole, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; i += kW) {
            const V x = lanes::load<V>(s + i);
            least = x < least ? x : least;
            greatest = x > greatest ? x : greatest;
            not_finite |= lanes::not_finite<VI>(x);
            if constexpr (Count) {
                zeros -= x == zero;
                positive -= x > zero;
            }
            number(i, kW);
        }
    });
    ScoreSummary out{least[0], greatest[0], not_finite[0] == 0, 0, 0};
    for (std::size_t k = 0; k < kW; ++k) {
        out.least = least[k] < out.least ? least[k] : out.least;
        out.greatest = greatest[k] > out.greatest ? greatest[k] : out.greatest;
        out.finite &= not_finite[k] == 0;
        out.zeros += static_cast<std::size_t>(zeros[k]);
        out.positive += static_cast<std::size_t>(positive[k]);
    }
    for (std::size_t i = whole; i < n; ++i) {
        const double x = s[i];
        out.least = x < out.least ? x : out.least;
        out.greatest = x > out.greatest ? x : out.greatest;
        out.finite &= !lanes::not_finite<bool>(x);
        if constexpr (Count) {
            out.zeros += x == 0.0 ? 1 : 0;
            out.positive += x > 0.0 ? 1 : 0;
        }
    }
    number(whole, n - whole);
    return out;
}

// ---- The spread by value ---------------------------------------------------------------------
//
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
bool spread_map(double least, double greatest, std::size_t buckets, SpreadMap& map) {
    if (!(least < greatest)) return false;
    const double width = greatest - least;
    const double scale = static_cast<double>(buckets) / width;
    if (!std::isfinite(width) || !std::isfinite(scale)) return false;
    map = SpreadMap{greatest, scale, static_cast<double>(buckets - 1)};
    return true;
}

// A part is spread into one bucket a score, numbered in 16 bits: a longer part is left to the radix
// sort (it arises only in lists of tens of millions of scores, or where the spread piles up).
constexpr std::size_t kMaxPart = std::size_t{1} << 16;
static_assert(kMaxPart - 1 <= std::numeric_limits<std::uint16_t>::max());

// A list at least this long is spread from the input into the output in buckets of about
// kTopShare scores, each then sorted in place; a shorter one is copied and sorted in place as one
// part. The first spread makes at most kTopBuckets buckets: more streams than that to write at once
// cost more in this pass than the larger parts do later.
constexpr std::size_t kSpreadTopMin = std::size_t{1} << 15;
constexpr std::size_t kTopShare = 1024;
constexpr std::size_t kTopBuckets = 1024;

// A pass in which no bucket holds more than this many scores needs no further pass: the insertion
// that finishes it moves a score only within its bucket.
constexpr std::size_t kNearlySorted = kInsertionMax;

// Numbers each score of a[0, m) with its bucket.
void number_buckets(const SpreadMap& map, const double* a, std::size_t m, std::uint16_t* digits) {
    for (std::size_t i = 0; i < m; ++i) digits[i] = static_cast<std::uint16_t>(map(a[i]));
}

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

// The signs a part's scores may have, which choose the insertion's key.
enum class Signs { positive, negative, mixed };

Signs signs_of(const ScoreSummary& range) {
    return range.least > 0.0      ? Signs::positive
           : range.greatest < 0.0 ? Signs::negative
                                  : Signs::mixed;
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

// Scores a strided sample reads for each first-level bucket.
constexpr std::size_t kSamplePerBucket = 4;

// Whether the map shares out a strided sample of the scores, kSamplePerBucket a bucket on
// average, without piling sixteen times that into any one bucket.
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

// The scores, numbered with their buckets under `map`, scattered bucket by bucket into out[0, n)
// and each bucket sorted there.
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

// The scores, whose least and greatest `range` holds, sorted into out[0, n).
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

// All zeros (either sign) share one key, so they sit between the positive and the negative scores
// in their input order: when they are many (split_zeros), only the others are sorted.
void sort_around_zeros(std::span<const double> scores, const ScoreSummary& seen, double* out,
                       InterruptPoller& poller) {
    const std::size_t n = scores.size();
    const std::size_t negative = n - seen.zeros - seen.positive;
    // Positives and negatives gathered in input order, each then sorted stably; the zeros go
    // straight to their block.
    const std::unique_ptr<double[]> others(new double[seen.positive + negative]);
    double* pos = others.get();
    double* neg = others.get() + seen.positive;
    double* zero = out + seen.positive;
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const double v = scores[i];
            if (v > 0.0) {
                *pos++ = v;
            } else if (v < 0.0) {
                *neg++ = v;
            } else {
                *zero++ = v;
            }
        }
    });
    for (const auto& [part, to] :
         {std::pair{std::span<const double>(others.get(), seen.positive), out},
          std::pair{std::span<const double>(others.get() + seen.positive, negative),
                    out + seen.positive + seen.zeros}}) {
        const ScoreSummary range =
            summarize<VBase, VBasei, false>(part.data(), part.size(), poller);
        spread_sorted_desc(part, range, to, poller);
    }
}

// A long list whose map is taken from a strided sample of its scores: the pass that summarizes the
// list then also numbers its buckets, and the list is read once before the scatter. A score beyond
// the sample's range goes to the first or the last bucket, so the map stays monotone. Returns
// false, having written nothing, when the sample holds a score that is not finite or a sixteenth
// of zeros or more (the list may then be split around its zeros; short of that, such lists still
// measured faster with the summary first), or piles up under its own map: the summary is then
// taken first.
bool sampled_sort(std::span<const double> scores, double* out, InterruptPoller& poller) {
    const std::size_t n = scores.size();
    if (n < kSpreadTopMin) return false;
    const std::size_t buckets = top_buckets(n);
    const std::size_t sample = kSamplePerBucket * buckets;
    const std::size_t step = n / sample;
    double least = scores[0];
    double greatest = scores[0];
    std::size_t zeros = 0;
    bool finite = true;
    for (std::size_t j = 0; j < sample; ++j) {
        const double v = scores[j * step];
        least = v < least ? v : least;
        greatest = v > greatest ? v : greatest;
        zeros += v == 0.0 ? 1 : 0;
        finite &= v - v == 0.0;
    }
    SpreadMap map;
    if (!finite || zeros * 16 >= sample || !spread_map(least, greatest, buckets, map) ||
        !spreads(map, scores, buckets)) {
        return false;
    }
    const std::unique_ptr<std::uint16_t[]> digits(new std::uint16_t[n]);
    const ScoreSummary seen =
        summarize<VBase, VBasei, true>(scores.data(), n, poller, [&](std::size_t i, std::size_t k) {
            number_buckets(map, scores.data() + i, k, digits.get() + i);
        });
    if (!seen.finite) check_finite_scores(scores);
    if (split_zeros(seen.zeros, n)) {
        sort_around_zeros(scores, seen, out, poller);
    } else {
        spread_numbered(scores, map, digits.get(), signs_of(seen), out, poller);
    }
    return true;
}

}  // namespace

void sort_scores_desc(std::span<const double> scores, double* out) {
    InterruptPoller poller;
    // Every path scatters into out, which is fresh.
    touch_pages_in_blocks(out, scores.size(), poller);
    if (sampled_sort(scores, out, poller)) return;
    const ScoreSummary seen = summarize<VBase, VBasei, true>(scores.data(), scores.size(), poller);
    // The shared check names the error; it runs only when this pass has seen one.
    if (!seen.finite) check_finite_scores(scores);
    if (split_zeros(seen.zeros, scores.size())) {
        sort_around_zeros(scores, seen, out, poller);
    } else {
        spread_sorted_desc(scores, seen, out, poller);
    }
}

}  // namespace kestrun
