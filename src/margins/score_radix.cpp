#include "margins/score_radix.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/radix_sort.hpp"
#include "margins/score_order.hpp"

namespace kestrun::score_sort {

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

}  // namespace kestrun::score_sort
