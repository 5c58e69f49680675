// Stable radix sorts of records by an unsigned key, the module's only ones: least significant
// digit first over a multi-word key (the ranker's packed sort keys, int32 values), and most
// significant digit first over a one-word key (descending score lists, the ranker's score words),
// both built on one stable counting pass. A record's key is `Words` unsigned 64-bit words, word 0
// the most significant; `key_word(record, w)` returns word w. Records whose keys agree on every bit
// keep their input order.
//
// Digits on which all records agree cannot move anything and are skipped: the caller passes, or
// `differing_bits` computes, the bits that vary somewhere. Heavily tied keys therefore cost only
// the passes over bits that really differ.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/interrupt.hpp"

namespace kestrun::radix {

// For each key word, the bits that are not the same in all records.
template <std::size_t Words, class T, class KeyWord>
std::array<std::uint64_t, Words> differing_bits(const T* data, std::size_t n, KeyWord key_word) {
    std::array<std::uint64_t, Words> all_and;
    std::array<std::uint64_t, Words> all_or{};
    all_and.fill(~std::uint64_t{0});
    in_blocks(std::size_t{0}, n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            for (std::size_t w = 0; w < Words; ++w) {
                const std::uint64_t k = key_word(data[i], w);
                all_and[w] &= k;
                all_or[w] |= k;
            }
        }
    });
    std::array<std::uint64_t, Words> differing;
    for (std::size_t w = 0; w < Words; ++w) differing[w] = all_and[w] ^ all_or[w];
    return differing;
}

// Turns the counts of `buckets` buckets into the offsets where each bucket starts; returns the
// greatest count. A list of buckets as long as the records (a spread of 10^8 scores) is walked a
// poll's worth at a time.
template <class Count>
Count counts_to_starts(Count* counts, std::size_t buckets, InterruptPoller& poller) {
    Count offset = 0;
    Count most = 0;
    in_blocks(std::size_t{0}, buckets, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t b = lo; b < hi; ++b) {
            const Count here = counts[b];
            most = here > most ? here : most;
            counts[b] = offset;
            offset += here;
        }
    });
    return most;
}

template <class Count>
Count counts_to_starts(Count* counts, std::size_t buckets) {
    InterruptPoller poller;
    return counts_to_starts(counts, buckets, poller);
}

// One stable counting pass: src[0, m) goes to dst[0, m) by the digit (key(record) >> shift) & mask,
// in input order within each digit. `ends` has room for mask + 1 entries and receives where each
// digit's records end in dst.
template <class T, class Key>
void scatter_by_digit(const T* src, T* dst, std::size_t m, unsigned shift, std::uint64_t mask,
                      std::size_t* ends, Key key, InterruptPoller& poller) {
    const std::size_t digits = static_cast<std::size_t>(mask) + 1;
    std::fill(ends, ends + digits, std::size_t{0});
    in_blocks(std::size_t{0}, m, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) ++ends[(key(src[i]) >> shift) & mask];
    });
    counts_to_starts(ends, digits);
    in_blocks(std::size_t{0}, m, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const T& record = src[i];
            dst[ends[(key(record) >> shift) & mask]++] = record;
        }
    });
}

// The most significant digit sort counts at most 2^12 digit values a level (32 KiB of counters).
inline constexpr int kMsdMaxWidth = 12;

// The counters one level of msd_sort needs for parts of at most m records.
inline std::size_t msd_stride(std::size_t m) {
    return std::size_t{1} << std::clamp(static_cast<int>(std::bit_width(m)), 1, kMsdMaxWidth);
}

// How deep msd_sort can go when parts of at most small_max records stop it. A part it splits has
// more than small_max records, so its digit is at least bit_width(small_max + 1) bits wide, and
// every level but the last takes that many of the key's 64 bits. The bound belongs to the small
// size: a smaller one takes narrower digits and goes deeper.
inline constexpr std::size_t msd_max_depth(std::size_t small_max) {
    const auto least = static_cast<std::size_t>(
        std::clamp(static_cast<int>(std::bit_width(small_max + 1)), 1, kMsdMaxWidth));
    return (64 + least - 1) / least;
}

// The counters msd_sort needs for a sort of at most m records whose small parts hold small_max.
inline std::size_t msd_counters(std::size_t m, std::size_t small_max) {
    return msd_max_depth(small_max) * msd_stride(m);
}

// Stable most-significant-digit radix sort of a[0, m) by key(record), one unsigned word, in place,
// with scratch[0, m) as the other side. Each level's digit is the highest bits in which the part's
// keys differ (within `differing`, the bits that may differ there), about as many digit values as
// records; each digit's part is then sorted the same way on the bits below. Parts of at most
// `small_max` records go to small_sort(a, m), which must be stable; parts whose keys agree on
// every bit keep their order. `counters` holds `stride` (msd_stride of a part this long) counters
// for each level from this one down: msd_counters(m, small_max) in all.
template <class T, class Key, class Small>
void msd_sort(T* a, std::size_t m, std::uint64_t differing, T* scratch, std::size_t* counters,
              std::size_t stride, Key key, std::size_t small_max, Small small_sort,
              InterruptPoller& poller) {
    if (m <= small_max) {
        small_sort(a, m);
        return;
    }
    std::uint64_t all_and = ~std::uint64_t{0};
    std::uint64_t all_or = 0;
    in_blocks(std::size_t{0}, m, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const std::uint64_t k = key(a[i]);
            all_and &= k;
            all_or |= k;
        }
    });
    differing &= all_and ^ all_or;
    if (differing == 0) return;
    const int top = 63 - std::countl_zero(differing);
    const int width = std::clamp(static_cast<int>(std::bit_width(m)), 1, kMsdMaxWidth);
    const int shift = std::max(0, top + 1 - width);
    const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
    std::size_t* ends = counters;
    scatter_by_digit(a, scratch, m, static_cast<unsigned>(shift), mask, ends, key, poller);
    in_blocks(std::size_t{0}, m, poller, [&](std::size_t lo, std::size_t hi) {
        std::copy(scratch + lo, scratch + hi, a + lo);
    });

    const std::uint64_t below = (shift == 0) ? 0 : ((std::uint64_t{1} << shift) - 1);
    std::size_t lo = 0;
    for (std::size_t d = 0; d <= mask; ++d) {
        const std::size_t hi = ends[d];
        if (hi - lo > 1) {
            msd_sort(a + lo, hi - lo, differing & below, scratch + lo, counters + stride, stride,
                     key, small_max, small_sort, poller);
        }
        lo = hi;
    }
}

// Sorts data[0, n) ascending by key, using scratch[0, n) as the other half of a ping-pong, over the
// digits of DigitBits bits that `differing` marks. Returns the buffer that holds the sorted
// records: data or scratch. Its loops report their work to `poller`; an interrupt leaves both
// buffers holding records in no particular order (the callers own both as scratch).
template <unsigned DigitBits, std::size_t Words, class T, class KeyWord>
T* lsd_sort(T* data, T* scratch, std::size_t n, const std::array<std::uint64_t, Words>& differing,
            KeyWord key_word, InterruptPoller& poller) {
    static_assert(DigitBits >= 1 && DigitBits <= 16);
    constexpr std::size_t kBuckets = std::size_t{1} << DigitBits;
    constexpr std::uint64_t kMask = kBuckets - 1;
    constexpr std::size_t kPerWord = (64 + DigitBits - 1) / DigitBits;

    // Active digits, least significant first: the last word's low digit comes first.
    struct Digit {
        std::size_t word;
        unsigned shift;
    };
    std::array<Digit, Words * kPerWord> digits;
    std::size_t passes = 0;
    for (std::size_t w = Words; w-- > 0;) {
        for (unsigned shift = 0; shift < 64; shift += DigitBits) {
            if ((differing[w] >> shift) & kMask) digits[passes++] = Digit{w, shift};
        }
    }
    if (passes == 0 || n < 2) return data;

    std::vector<std::size_t> counts(passes * kBuckets, 0);
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            for (std::size_t d = 0; d < passes; ++d) {
                const std::uint64_t k = key_word(data[i], digits[d].word);
                ++counts[d * kBuckets + ((k >> digits[d].shift) & kMask)];
            }
        }
    });
    T* from = data;
    T* to = scratch;
    for (std::size_t d = 0; d < passes; ++d) {
        std::size_t* count = counts.data() + d * kBuckets;
        counts_to_starts(count, kBuckets);
        const std::size_t word = digits[d].word;
        const unsigned shift = digits[d].shift;
        in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                const T& record = from[i];
                to[count[(key_word(record, word) >> shift) & kMask]++] = record;
            }
        });
        std::swap(from, to);
    }
    return from;
}

}  // namespace kestrun::radix
