// Stable least-significant-digit radix sort of records by an unsigned multi-word key.
//
// The one radix sort of the module: the ranker's packed sort keys, descending score lists and
// int32 values all come through here, each with its own key map. A record's key is `Words`
// unsigned 64-bit words, word 0 the most significant; `key_word(record, w)` returns word w. The
// sort is stable, so records whose keys agree on every bit keep their input order.
//
// Digits on which all records agree cannot move anything and are skipped: the caller passes, or
// `differing_bits` computes, the bits that vary somewhere. Heavily tied keys therefore cost only
// the passes over bits that really differ.
#pragma once

#include <algorithm>
#include <array>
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
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t w = 0; w < Words; ++w) {
            const std::uint64_t k = key_word(data[i], w);
            all_and[w] &= k;
            all_or[w] |= k;
        }
    }
    std::array<std::uint64_t, Words> differing;
    for (std::size_t w = 0; w < Words; ++w) differing[w] = all_and[w] ^ all_or[w];
    return differing;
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
        std::size_t offset = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t here = count[b];
            count[b] = offset;
            offset += here;
        }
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
