#include "margins/score_sort.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "common/interrupt.hpp"
#include "common/zero_share.hpp"
#include "margins/score_order.hpp"
#include "margins/score_spread.hpp"
#include "margins/score_summary.hpp"
#include "numeric/cpu_features.hpp"
#include "numeric/finite.hpp"
#include "numeric/lanes.hpp"

// The score sort, stage by stage: score_order.hpp (the keys and the insertion sort),
// score_summary.hpp (the first pass), score_spread (buckets by value) and score_radix (the
// fallback on the keys' bits); this file takes a list down one of their paths.

namespace kestrun {

namespace {

using namespace score_sort;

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
        finite &= !lanes::not_finite<bool>(v);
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
