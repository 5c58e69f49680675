#include "margins/margins.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include "common/double_image.hpp"
#include "common/interrupt.hpp"
#include "common/radix_sort.hpp"
#include "common/zero_share.hpp"

namespace kestrun {

namespace {

constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();

// Scores sort by descending_image: -0.0 takes +0.0's image, so the stable radix sort below keeps
// their input order exactly as a stable comparison sort would. Any other two equal values are
// bitwise identical, so the output is the stable sort's, bit for bit.

// Runs this short are sorted by insertion (stable: an element moves only past greater keys).
constexpr std::size_t kInsertionMax = 32;

void insertion_sort(double* a, std::size_t m) {
    for (std::size_t i = 1; i < m; ++i) {
        const double v = a[i];
        const std::uint64_t key = descending_image(v);
        std::size_t j = i;
        while (j > 0 && descending_image(a[j - 1]) > key) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = v;
    }
}

// Stable radix sort on descending_image. One most-significant-digit pass over the highest bits in
// which the keys differ scatters the list into `out` in buckets small enough to stay in cache;
// each bucket is then finished there by the shared msd_sort, whose other side is one bucket's
// room. Keys equal on every bit are left in input order throughout.
void radix_sorted_desc(std::span<const double> scores, double* out) {
    const std::size_t n = scores.size();
    if (n <= kInsertionMax) {
        std::copy(scores.begin(), scores.end(), out);
        insertion_sort(out, n);
        return;
    }
    const std::uint64_t differing = radix::differing_bits<1>(
        scores.data(), n, [](double v, std::size_t) { return descending_image(v); })[0];
    if (differing == 0) {
        std::copy(scores.begin(), scores.end(), out);
        return;
    }

    const int top = 63 - std::countl_zero(differing);
    const int width = std::clamp(static_cast<int>(std::bit_width(n)) - 10, 1, 11);
    const int shift = std::max(0, top + 1 - width);
    const std::size_t buckets = std::size_t{1} << width;
    const std::uint64_t mask = buckets - 1;

    InterruptPoller poller;
    const auto key = [](double v) { return descending_image(v); };
    std::vector<std::size_t> ends(buckets);
    radix::scatter_by_digit(scores.data(), out, n, static_cast<unsigned>(shift), mask, ends.data(),
                            key, poller);

    // Each bucket finds its own differing bits when it is sorted, in cache.
    std::size_t largest = ends[0];
    for (std::size_t b = 1; b < buckets; ++b) largest = std::max(largest, ends[b] - ends[b - 1]);
    const std::unique_ptr<double[]> scratch(new double[largest]);
    const std::size_t stride = radix::msd_stride(largest);
    const std::unique_ptr<std::size_t[]> counters(new std::size_t[radix::kMsdMaxDepth * stride]);
    const std::uint64_t below = (shift == 0) ? 0 : ((std::uint64_t{1} << shift) - 1);
    std::size_t lo = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t hi = ends[b];
        if (hi - lo > 1) {
            radix::msd_sort(out + lo, hi - lo, below, scratch.get(), counters.get(), stride, key,
                            kInsertionMax, insertion_sort, poller);
        }
        lo = hi;
    }
}

// All zeros (either sign) share one key, so they sit between the positive and the negative scores
// in their input order: when they are many (split_zeros), only the others are sorted. False,
// writing nothing, when the zeros are too few for the split to pay.
bool sorted_around_zeros(std::span<const double> scores, double* out) {
    const std::size_t n = scores.size();
    if (!may_split_zeros(n)) return false;
    std::size_t zeros = 0;
    std::size_t positive = 0;
    for (const double v : scores) {
        zeros += v == 0.0 ? 1 : 0;
        positive += v > 0.0 ? 1 : 0;
    }
    if (!split_zeros(zeros, n)) return false;
    const std::size_t negative = n - zeros - positive;
    // Positives and negatives gathered in input order, each then sorted stably; the zeros go
    // straight to their block.
    std::unique_ptr<double[]> others(new double[positive + negative]);
    double* pos = others.get();
    double* neg = others.get() + positive;
    double* zero = out + positive;
    InterruptPoller poller;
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
    radix_sorted_desc(std::span<const double>(others.get(), positive), out);
    radix_sorted_desc(std::span<const double>(others.get() + positive, negative),
                      out + positive + zeros);
    return true;
}

}  // namespace

void check_k_positive(std::int32_t k) {
    if (k <= 0) throw std::invalid_argument(kKMustBePositive);
}

OutputVector<double> sorted_scores_desc(std::span<const double> scores) {
    check_finite_scores(scores);
    OutputVector<double> out(scores.size());
    if (!sorted_around_zeros(scores, out.data())) radix_sorted_desc(scores, out.data());
    return out;
}

namespace {

// The checks both margins make, in their order, and the undefined result they start from.
MarginResult undefined_margin(std::span<const double> sorted_scores, std::int32_t k) {
    check_k_positive(k);
    check_finite_scores(sorted_scores);
    // Taken in 64 bits, min(k, n) is k_effective for any length, not only those below 2^31.
    const auto n = static_cast<std::int64_t>(sorted_scores.size());
    const auto k_effective = static_cast<std::int32_t>(std::min<std::int64_t>(k, n));
    return MarginResult{k, k_effective, kUndefined, false};
}

}  // namespace

MarginResult boundary_margin(std::span<const double> sorted_scores, std::int32_t k) {
    MarginResult result = undefined_margin(sorted_scores, k);
    const std::int32_t k_effective = result.k_effective;
    if (static_cast<std::uint64_t>(k_effective) < sorted_scores.size()) {
        result.value = sorted_scores[k_effective - 1] - sorted_scores[k_effective];
        result.defined = true;
    }
    return result;
}

MarginResult min_adjacent_margin_top(std::span<const double> sorted_scores, std::int32_t k) {
    MarginResult result = undefined_margin(sorted_scores, k);
    const std::int32_t k_effective = result.k_effective;
    if (k_effective < 2) return result;
    // Replaced only by a strictly smaller gap: the first of equal gaps stays, which fixes the
    // sign of a zero minimum.
    double minimum = std::numeric_limits<double>::infinity();
    for (std::int32_t i = 0; i + 1 < k_effective; ++i) {
        const double gap = sorted_scores[i] - sorted_scores[i + 1];
        if (minimum > gap) minimum = gap;
    }
    result.value = minimum;
    result.defined = true;
    return result;
}

}  // namespace kestrun
