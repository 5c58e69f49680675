#include "ranking/selection.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>
#include <vector>

#include "common/interrupt.hpp"
#include "common/radix_sort.hpp"

namespace kestrun {

Selection checked_selection(std::int32_t code) {
    if (static_cast<std::uint32_t>(code) > static_cast<std::uint32_t>(Selection::bounded_heap))
        throw std::invalid_argument(kSelectionOutOfRange);
    return static_cast<Selection>(code);
}

namespace {

template <std::size_t AttrWords>
void write_docs(std::span<const SortKey<AttrWords>> keys, std::span<std::int32_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = key_doc(keys[i]);
}

// Below this many keys a comparison sort beats the radix sort's fixed costs.
constexpr std::size_t kRadixMin = 512;
constexpr unsigned kKeyDigitBits = 11;

// The radix sort does not compare keys: it rewrites them into a compact image of the same order.
// Each component (score word, each attribute slot, identifier rank) is reduced to its offset from
// the smallest value it takes in this call, and the offsets are concatenated, most significant
// component highest, into as few bits as their ranges need. With the document index below them,
// a record becomes the number packed * 2^32 + doc, stored most significant word first.
template <std::size_t AttrWords>
struct Layout {
    static constexpr std::size_t kParts = 2 * AttrWords + 2;  // score, the slots, identifier rank
    std::array<std::uint64_t, kParts> lowest;
    std::array<unsigned, kParts> offset;  // bit offset inside the packed number
    unsigned bits = 0;                    // bits of the packed number
};

// Component c of a key, most significant first: c = 0 the score word; then the two halves of each
// attribute word; last the identifier half (the document index is not a component).
template <std::size_t AttrWords>
std::uint64_t key_part(const SortKey<AttrWords>& k, std::size_t c) {
    if (c == 0) return k.word[0];
    const std::size_t w = (c + 1) / 2;
    return (c % 2 == 1) ? (k.word[w] >> 32) : (k.word[w] & 0xFFFFFFFFull);
}

template <std::size_t AttrWords>
Layout<AttrWords> layout_of(std::span<const SortKey<AttrWords>> keys) {
    constexpr std::size_t kParts = Layout<AttrWords>::kParts;
    Layout<AttrWords> layout;
    std::array<std::uint64_t, kParts> highest{};
    layout.lowest.fill(~std::uint64_t{0});
    for (const SortKey<AttrWords>& k : keys) {
        for (std::size_t c = 0; c < kParts; ++c) {
            const std::uint64_t v = key_part(k, c);
            layout.lowest[c] = std::min(layout.lowest[c], v);
            highest[c] = std::max(highest[c], v);
        }
    }
    for (std::size_t c = kParts; c-- > 0;) {
        layout.offset[c] = layout.bits;
        layout.bits += static_cast<unsigned>(std::bit_width(highest[c] - layout.lowest[c]));
    }
    return layout;
}

// Writes packed * 2^32 + doc of key k into x[0..words), least significant word first.
template <std::size_t AttrWords>
void pack_key(const SortKey<AttrWords>& k, const Layout<AttrWords>& layout, std::uint64_t* x,
              std::size_t words) {
    for (std::size_t w = 0; w < words; ++w) x[w] = 0;
    x[0] = k.word[AttrWords + 1] & 0xFFFFFFFFull;
    for (std::size_t c = 0; c < Layout<AttrWords>::kParts; ++c) {
        const std::uint64_t v = key_part(k, c) - layout.lowest[c];
        const unsigned bit = layout.offset[c] + 32;
        const std::size_t w = bit / 64;
        const unsigned shift = bit % 64;
        if (w < words) x[w] |= v << shift;
        if (shift != 0 && w + 1 < words) x[w + 1] |= v >> (64 - shift);
    }
}

// Word w (0 most significant) of the packed number of a packed record: the low half of
// word[w - 1] above the high half of word[w].
template <std::size_t AttrWords>
std::uint64_t radix_word(const SortKey<AttrWords>& k, std::size_t w) {
    return (k.word[w] >> 32) | (w == 0 ? 0 : k.word[w - 1] << 32);
}

// Stable LSD radix sort of packed records over the packed number's bits; writes the first
// out.size() documents of the order.
template <std::size_t Words, class Record>
void lsd_sort_packed(Record* data, Record* scratch, std::size_t n, unsigned bits,
                     std::span<std::int32_t> out) {
    const auto word = [](const Record& k, std::size_t w) { return radix_word(k, w); };
    // The packed number is below 2^bits; the passes cover just those bits (a digit that happens to
    // be constant still costs a pass, which is rare once every component is reduced to its range).
    std::array<std::uint64_t, Words> differing{};
    for (std::size_t w = Words; w-- > 0;) {
        const unsigned low = static_cast<unsigned>(64 * (Words - 1 - w));
        if (bits > low)
            differing[w] =
                bits - low >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (bits - low)) - 1;
    }
    const Record* sorted = radix::lsd_sort<kKeyDigitBits, Words>(data, scratch, n, differing, word);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = key_doc(sorted[i]);
}

// Orders all keys (rewriting them) and writes the first out.size() documents. A packed number
// that fits in 96 bits is sorted as 16-byte records, which halves or thirds the bytes each pass
// moves; otherwise the keys are packed in place.
template <std::size_t AttrWords>
void radix_rank(std::span<SortKey<AttrWords>> keys, RadixScratch<AttrWords>& scratch,
                std::span<std::int32_t> out) {
    constexpr std::size_t kWords = AttrWords + 2;
    const std::size_t n = keys.size();
    const Layout<AttrWords> layout = layout_of<AttrWords>(keys);
    if (AttrWords > 0 && layout.bits <= 96) {
        scratch.narrow.resize(2 * n);
        SortKey<0>* packed = scratch.narrow.data();
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t x[2];
            pack_key(keys[i], layout, x, 2);
            packed[i].word[0] = x[1];
            packed[i].word[1] = x[0];
        }
        lsd_sort_packed<2>(packed, packed + n, n, layout.bits, out);
        return;
    }
    for (SortKey<AttrWords>& k : keys) {
        std::uint64_t x[kWords];
        pack_key(k, layout, x, kWords);
        for (std::size_t w = 0; w < kWords; ++w) k.word[w] = x[kWords - 1 - w];
    }
    scratch.wide.resize(n);
    lsd_sort_packed<kWords>(keys.data(), scratch.wide.data(), n, layout.bits, out);
}

// An unstable order of all keys (any correct sort gives the same order of distinct keys); writes
// the first out.size() documents.
template <std::size_t AttrWords>
void sort_keys(std::span<SortKey<AttrWords>> keys, RadixScratch<AttrWords>* scratch,
               std::span<std::int32_t> out) {
    if (keys.size() < kRadixMin || scratch == nullptr) {
        std::sort(keys.begin(), keys.end(), key_less<AttrWords>);
        write_docs<AttrWords>(keys, out);
        return;
    }
    radix_rank(keys, *scratch, out);
}

// Narrows an nth-element selection of the first m keys to the keys whose score word is at most a
// threshold taken from an evenly spaced sample, moving them to the front. Score is the leading
// component of the key order, so when at least m keys pass, every one of the m first-ranked keys is
// among them and selecting within them gives the same m keys. Returns how many passed, or the
// whole length when narrowing does not pay (short arrays, large m, a sample that fell short).
template <std::size_t AttrWords>
std::size_t narrow_to_candidates(std::span<SortKey<AttrWords>> keys, std::size_t m) {
    constexpr std::size_t kSample = 1024;
    const std::size_t n = keys.size();
    if (n < 16 * kSample || m > n / 16) return n;
    std::uint64_t sample[kSample];
    const std::size_t stride = n / kSample;
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = keys[i * stride].word[0];
    // Aim past the sample's estimate of rank m so that the threshold rarely falls short.
    const std::size_t rank =
        std::min(kSample - 1, (m * kSample) / n + 16 + (m * kSample) / (4 * n));
    std::nth_element(sample, sample + rank, sample + kSample);
    const std::uint64_t threshold = sample[rank];
    const auto end =
        std::partition(keys.begin(), keys.end(),
                       [threshold](const SortKey<AttrWords>& k) { return k.word[0] <= threshold; });
    const auto passed = static_cast<std::size_t>(end - keys.begin());
    return passed >= m ? passed : n;
}

}  // namespace

template <std::size_t AttrWords>
void sort_all_keys(std::span<SortKey<AttrWords>> keys, RadixScratch<AttrWords>* scratch,
                   std::span<std::int32_t> out, Selection selection) {
    using Key = SortKey<AttrWords>;
    switch (selection) {
        case Selection::bounded_heap: {
            // The reversed order puts the first-ranked key on top; sorting that heap leaves the
            // keys from last-ranked to first-ranked, in place and without extra memory. The pops
            // are those of std::sort_heap, one at a time so that a long sort can be interrupted.
            const auto reversed = [](const Key& a, const Key& b) { return key_less(b, a); };
            std::make_heap(keys.begin(), keys.end(), reversed);
            InterruptPoller poller;
            for (auto last = keys.end(); last - keys.begin() > 1; --last) {
                std::pop_heap(keys.begin(), last, reversed);
                poller.step();
            }
            std::reverse(keys.begin(), keys.end());
            break;
        }
        case Selection::stable_sort:
            // The radix sort is stable too; a stable sort of distinct keys is any sort.
            if (keys.size() < kRadixMin || scratch == nullptr) {
                std::stable_sort(keys.begin(), keys.end(), key_less<AttrWords>);
                break;
            }
            radix_rank(keys, *scratch, out);
            return;
        case Selection::full_sort:
        case Selection::partial_sort:
        case Selection::nth_element:
            sort_keys(keys, scratch, out);
            return;
    }
    write_docs<AttrWords>(keys, out);
}

template <std::size_t AttrWords>
void select_top_keys(std::span<SortKey<AttrWords>> keys, RadixScratch<AttrWords>* scratch,
                     std::uint64_t m, std::span<std::int32_t> out, Selection selection) {
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(m);
    switch (selection) {
        case Selection::partial_sort:
            std::partial_sort(keys.begin(), middle, keys.end(), key_less<AttrWords>);
            break;
        case Selection::nth_element:
            if (m < keys.size()) {
                const std::size_t candidates =
                    narrow_to_candidates(keys, static_cast<std::size_t>(m));
                const auto last = keys.begin() + static_cast<std::ptrdiff_t>(candidates);
                if (m < candidates)
                    std::nth_element(keys.begin(), middle, last, key_less<AttrWords>);
            }
            std::sort(keys.begin(), middle, key_less<AttrWords>);
            break;
        case Selection::full_sort:
        case Selection::stable_sort:
        case Selection::bounded_heap:
            sort_keys(keys, scratch, out);
            return;
    }
    write_docs<AttrWords>(keys, out);
}

template void sort_all_keys<0>(std::span<SortKey<0>>, RadixScratch<0>*, std::span<std::int32_t>,
                               Selection);
template void sort_all_keys<1>(std::span<SortKey<1>>, RadixScratch<1>*, std::span<std::int32_t>,
                               Selection);
template void sort_all_keys<2>(std::span<SortKey<2>>, RadixScratch<2>*, std::span<std::int32_t>,
                               Selection);
template void select_top_keys<0>(std::span<SortKey<0>>, RadixScratch<0>*, std::uint64_t,
                                 std::span<std::int32_t>, Selection);
template void select_top_keys<1>(std::span<SortKey<1>>, RadixScratch<1>*, std::uint64_t,
                                 std::span<std::int32_t>, Selection);
template void select_top_keys<2>(std::span<SortKey<2>>, RadixScratch<2>*, std::uint64_t,
                                 std::span<std::int32_t>, Selection);

}  // namespace kestrun
