// The order of a score sort and its finishing step: the keys of descending order, and the stable
// insertion sort that every part short enough ends in.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/double_image.hpp"

namespace kestrun::score_sort {

// Two scores are put in order by descending_image, or within a part of one sign by bits in the same
// order (the doubles are compared only to find a range and choose buckets): -0.0 takes +0.0's
// image, so the stable sorts keep their input order exactly as a stable comparison sort would. Any
// other two equal values are bitwise identical, so the output is the stable sort's, bit for bit.

// Parts this short are sorted by insertion (stable: an element moves only past greater keys).
inline constexpr std::size_t kInsertionMax = 32;

inline constexpr auto kImage = [](double v) { return descending_image(v); };

// Within a part of one sign, the order of descending_image is that of the bits themselves
// (reversed for positive scores): the same comparisons for fewer instructions.
inline constexpr auto kPositiveImage = [](double v) { return ~std::bit_cast<std::uint64_t>(v); };
inline constexpr auto kNegativeImage = [](double v) { return std::bit_cast<std::uint64_t>(v); };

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

inline void insertion_sort(double* a, std::size_t m) { insertion_sort_into(a, a, m); }

}  // namespace kestrun::score_sort
