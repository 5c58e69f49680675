#include "ranking/selection.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>
#include <vector>

#include "common/interrupt.hpp"
#include "common/radix_sort.hpp"
#include "ranking/sample_threshold.hpp"

namespace kestrun {

Selection checked_selection(std::int32_t code) {
    if (!kSelectionNames.holds(code)) throw std::invalid_argument(kSelectionOutOfRange);
    return static_cast<Selection>(code);
}

namespace {

template <std::size_t AttrWords>
void write_docs(std::span<const SortKey<AttrWords>> keys, std::span<std::int32_t> out) {
    in_blocks(std::size_t{0}, out.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) out[i] = key_doc(keys[i]);
    });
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
    in_blocks(std::size_t{0}, keys.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            for (std::size_t c = 0; c < kParts; ++c) {
                const std::uint64_t v = key_part(keys[i], c);
                layout.lowest[c] = std::min(layout.lowest[c], v);
                highest[c] = std::max(highest[c], v);
            }
        }
    });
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
                     std::span<std::int32_t> out, InterruptPoller& poller) {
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
    const Record* sorted =
        radix::lsd_sort<kKeyDigitBits, Words>(data, scratch, n, differing, word, poller);
    in_blocks(std::size_t{0}, out.size(), poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) out[i] = key_doc(sorted[i]);
    });
}

// Orders all keys (rewriting them) and writes the first out.size() documents. A packed number
// that fits in 96 bits is sorted as 16-byte records, which halves or thirds the bytes each pass
// moves; otherwise the keys are packed in place.
template <std::size_t AttrWords>
void radix_rank(std::span<SortKey<AttrWords>> keys, RadixScratch<AttrWords>& scratch,
                std::span<std::int32_t> out, InterruptPoller& poller) {
    constexpr std::size_t kWords = AttrWords + 2;
    const std::size_t n = keys.size();
    const Layout<AttrWords> layout = layout_of<AttrWords>(keys);
    if (AttrWords > 0 && layout.bits <= 96) {
        grow_in_blocks(scratch.narrow, 2 * n, poller);
        SortKey<0>* packed = scratch.narrow.data();
        in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                std::uint64_t x[2];
                pack_key(keys[i], layout, x, 2);
                packed[i].word[0] = x[1];
                packed[i].word[1] = x[0];
            }
        });
        lsd_sort_packed<2>(packed, packed + n, n, layout.bits, out, poller);
        return;
    }
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            std::uint64_t x[kWords];
            pack_key(keys[i], layout, x, kWords);
            for (std::size_t w = 0; w < kWords; ++w) keys[i].word[w] = x[kWords - 1 - w];
        }
    });
    grow_in_blocks(scratch.wide, n, poller);
    lsd_sort_packed<kWords>(keys.data(), scratch.wide.data(), n, layout.bits, out, poller);
}

// Parts of the score-first sort this short are sorted on the whole key by comparison.
constexpr std::size_t kScoreFirstSmall = 16;

// Keys whose scores are nearly all distinct decide on the score word alone, yet the LSD sort
// passes over every bit of the packed number (the attributes and identifier rank too, about 100
// bits). A most-significant-digit sort on the score word orders them in about two passes; only the
// keys of a score that several share are then ordered on the rest of the key, by the LSD sort when
// there are many of them.
template <std::size_t AttrWords>
void score_first_rank(std::span<SortKey<AttrWords>> keys, RadixScratch<AttrWords>& scratch,
                      std::span<std::int32_t> out, InterruptPoller& poller) {
    using Key = SortKey<AttrWords>;
    const auto by_key = [](Key* a, std::size_t m) {
        std::sort(a, a + m, [](const Key& x, const Key& y) { return key_less(x, y); });
    };
    const std::size_t n = keys.size();
    grow_in_blocks(scratch.wide, n, poller);
    const std::size_t stride = radix::msd_stride(n);
    scratch.counters.resize(radix::msd_counters(n, kScoreFirstSmall));
    radix::msd_sort(
        keys.data(), n, ~std::uint64_t{0}, scratch.wide.data(), scratch.counters.data(), stride,
        [](const Key& k) { return k.word[0]; }, kScoreFirstSmall, by_key, poller);
    // A part the sort left unsplit holds every key of one score, still in input order.
    for (std::size_t lo = 0, hi; lo < n; lo = hi) {
        hi = lo + 1;
        while (hi < n && keys[hi].word[0] == keys[lo].word[0]) ++hi;
        const std::size_t len = hi - lo;
        poller.advance(len);
        const std::span<std::int32_t> to = out.subspan(lo, len);
        if (len >= kRadixMin) {
            radix_rank(keys.subspan(lo, len), scratch, to, poller);
            continue;
        }
        if (len > kScoreFirstSmall) by_key(keys.data() + lo, len);
        write_docs<AttrWords>(keys.subspan(lo, len), to);
    }
}

// An unstable order of all keys (any correct sort gives the same order of distinct keys); writes
// each key's document, out holding one place a key.
template <std::size_t AttrWords>
void sort_keys(std::span<SortKey<AttrWords>> keys, RadixScratch<AttrWords>& scratch,
               std::span<std::int32_t> out, InterruptPoller& poller) {
    if (keys.size() < kRadixMin) {
        std::sort(keys.begin(), keys.end(), key_less<AttrWords>);
        write_docs<AttrWords>(keys, out);
        return;
    }
    score_first_rank(keys, scratch, out, poller);
}

// Moves the m first-ranked keys to positions 0..m-1, in no particular order. Quickselect whose
// partitions report their work, so a long selection can be interrupted; once the range left is
// no longer than one poll's work, or after a number of rounds only an unlucky run of pivots needs,
// std::nth_element finishes it.
template <std::size_t AttrWords>
void select_front(std::span<SortKey<AttrWords>> keys, std::size_t m, InterruptPoller& poller) {
    using Key = SortKey<AttrWords>;
    std::size_t lo = 0;  // positions before lo hold first-ranked keys, those from hi on others
    std::size_t hi = keys.size();
    if (m == 0 || m >= hi) return;
    for (int rounds = 2 * std::bit_width(hi); hi - lo > kPollWork && rounds > 0; --rounds) {
        // The median of three keys spread over the range, moved to its end.
        const std::size_t quarter = (hi - lo) / 4;
        std::size_t a = lo + quarter;
        std::size_t b = lo + 2 * quarter;
        std::size_t c = lo + 3 * quarter;
        if (key_less(keys[b], keys[a])) std::swap(a, b);
        if (key_less(keys[c], keys[b])) b = key_less(keys[c], keys[a]) ? a : c;
        std::swap(keys[b], keys[hi - 1]);
        const Key pivot = keys[hi - 1];
        // Keys are distinct: every key other than the pivot goes strictly to one side.
        std::size_t store = lo;
        in_blocks(lo, hi - 1, poller, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                if (key_less(keys[i], pivot)) std::swap(keys[i], keys[store++]);
            }
        });
        std::swap(keys[store], keys[hi - 1]);
        if (store == m) return;
        if (m < store) {
            hi = store;
        } else {
            lo = store + 1;
        }
    }
    std::nth_element(keys.begin() + static_cast<std::ptrdiff_t>(lo),
                     keys.begin() + static_cast<std::ptrdiff_t>(m),
                     keys.begin() + static_cast<std::ptrdiff_t>(hi), key_less<AttrWords>);
}

// The bounded_heap strategy's heap gives each node four children, side by side in memory: half the
// levels of a binary heap to walk, each level's keys in one or two cache lines. Any heap serves:
// the pops that follow leave the one order.
constexpr std::size_t kHeapArity = 4;

// Of the children of `node` in a heap of n keys, the one `before` puts last (the greatest, nearest
// the top), or n when the node has none.
template <class Key, class Before>
std::size_t greatest_child(const Key* keys, std::size_t n, std::size_t node, Before before) {
    const std::size_t first = kHeapArity * node + 1;
    if (first >= n) return n;
    const std::size_t end = std::min(first + kHeapArity, n);
    std::size_t best = first;
    for (std::size_t c = first + 1; c < end; ++c) best = before(keys[best], keys[c]) ? c : best;
    return best;
}

// A max-heap under `before` (the first-ranked key on top), built by Floyd's method node by node
// so that it can be interrupted.
template <std::size_t AttrWords, class Before>
void build_heap(std::span<SortKey<AttrWords>> keys, Before before, InterruptPoller& poller) {
    const std::size_t n = keys.size();
    if (n < 2) return;
    for (std::size_t top = (n - 2) / kHeapArity + 1; top-- > 0;) {
        const SortKey<AttrWords> moving = keys[top];
        std::size_t hole = top;
        for (std::size_t child; (child = greatest_child(keys.data(), n, hole, before)) != n;
             hole = child) {
            if (!before(moving, keys[child])) break;
            keys[hole] = keys[child];
        }
        keys[hole] = moving;
        poller.step();
    }
}

// Moves the top of the heap keys[0, n), n >= 2, to keys[n - 1] and makes keys[0, n - 1) a heap
// again. The hole left at the top goes down along the greatest children to a leaf, and the key
// that was last comes up from there: it nearly always belongs near the bottom, so the way down
// need not compare it at every level.
template <std::size_t AttrWords, class Before>
void pop_top(SortKey<AttrWords>* keys, std::size_t n, Before before) {
    const SortKey<AttrWords> moving = keys[n - 1];
    keys[n - 1] = keys[0];
    const std::size_t m = n - 1;
    std::size_t hole = 0;
    for (std::size_t child; (child = greatest_child(keys, m, hole, before)) != m; hole = child) {
        keys[hole] = keys[child];
    }
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / kHeapArity;
        if (!before(keys[parent], moving)) break;
        keys[hole] = keys[parent];
        hole = parent;
    }
    keys[hole] = moving;
}

// Narrows an nth-element selection of the first m keys to the keys whose score word is at most a
// threshold taken from an evenly spaced sample, moving them to the front. Score is the leading
// component of the key order, so when at least m keys pass, every one of the m first-ranked keys is
// among them and selecting within them gives the same m keys. Returns how many passed, or the
// whole length when narrowing does not pay (short arrays, large m, a sample that fell short).
template <std::size_t AttrWords>
std::size_t narrow_to_candidates(std::span<SortKey<AttrWords>> keys, std::size_t m,
                                 InterruptPoller& poller) {
    const std::size_t n = keys.size();
    if (n < 4 * kThresholdSample || m > n / 16) return n;
    std::uint64_t sample[kThresholdSample];
    const std::size_t stride = n / kThresholdSample;
    for (std::size_t i = 0; i < kThresholdSample; ++i) sample[i] = keys[i * stride].word[0];
    // The score word ascends as scores descend: the sample's rank-th smallest word.
    const std::size_t rank = threshold_sample_rank(m, n);
    std::nth_element(sample, sample + rank, sample + kThresholdSample);
    const std::uint64_t threshold = sample[rank];
    // A partition that keeps the passing keys' order is not needed (the selection that follows
    // orders them by key); one that polls is, at 10^8 keys.
    std::size_t passed = 0;
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            if (keys[i].word[0] <= threshold) std::swap(keys[passed++], keys[i]);
        }
    });
    return passed >= m ? passed : n;
}

}  // namespace

template <std::size_t AttrWords>
void sort_all_keys(std::span<SortKey<AttrWords>> keys, RadixScratch<AttrWords>& scratch,
                   std::span<std::int32_t> out, Selection selection) {
    using Key = SortKey<AttrWords>;
    InterruptPoller poller;
    switch (selection) {
        case Selection::bounded_heap: {
            // The reversed order puts the first-ranked key on top; sorting that heap leaves the
            // keys from last-ranked to first-ranked, in place and without extra memory. The pops
            // go one at a time so that a long sort can be interrupted; each touches about
            // 2 log2(n) keys.
            const auto reversed = [](const Key& a, const Key& b) { return key_less(b, a); };
            build_heap<AttrWords>(keys, reversed, poller);
            const auto depth = static_cast<std::size_t>(std::bit_width(keys.size()));
            for (std::size_t last = keys.size(); last > 1; --last) {
                pop_top<AttrWords>(keys.data(), last, reversed);
                poller.advance(depth);
            }
            // Reversed a poll's worth of pairs at a time: 10^8 keys take a tenth of a second.
            const std::size_t n = keys.size();
            in_blocks(std::size_t{0}, n / 2, poller, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t i = lo; i < hi; ++i) std::swap(keys[i], keys[n - 1 - i]);
            });
            break;
        }
        case Selection::stable_sort:
            // The radix sorts are stable too; a stable sort of distinct keys is any sort.
            if (keys.size() < kRadixMin) {
                std::stable_sort(keys.begin(), keys.end(), key_less<AttrWords>);
                break;
            }
            score_first_rank(keys, scratch, out, poller);
            return;
        case Selection::full_sort:
        case Selection::partial_sort:
        case Selection::nth_element:
            sort_keys(keys, scratch, out, poller);
            return;
    }
    write_docs<AttrWords>(keys, out);
}

template <std::size_t AttrWords>
void select_top_keys(std::span<SortKey<AttrWords>> keys, RadixScratch<AttrWords>& scratch,
                     std::uint64_t m, std::span<std::int32_t> out, Selection selection) {
    InterruptPoller poller;
    // Every strategy returns the m first-ranked keys in order. Sorting all n keys to keep m of
    // them (what full_sort, stable_sort and bounded_heap would do) leaves the very same m keys in
    // the very same order, so all five select the m first and sort just those; the sample
    // narrowing pays for nth_element's small selections. (A heap-based std::partial_sort could
    // not be interrupted, and gives the same order of distinct keys.)
    const auto count = static_cast<std::size_t>(m);
    std::size_t candidates = keys.size();
    if (selection == Selection::nth_element && count < keys.size())
        candidates = narrow_to_candidates(keys, count, poller);
    select_front(keys.first(candidates), count, poller);
    // A selection short enough to sort within one poll's work is sorted by comparison, which
    // beats the radix sort's fixed costs there.
    if (count <= kPollWork) {
        std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count),
                  key_less<AttrWords>);
        write_docs<AttrWords>(keys.first(count), out);
        return;
    }
    sort_keys(keys.first(count), scratch, out, poller);
}

template void sort_all_keys<0>(std::span<SortKey<0>>, RadixScratch<0>&, std::span<std::int32_t>,
                               Selection);
template void sort_all_keys<1>(std::span<SortKey<1>>, RadixScratch<1>&, std::span<std::int32_t>,
                               Selection);
template void sort_all_keys<2>(std::span<SortKey<2>>, RadixScratch<2>&, std::span<std::int32_t>,
                               Selection);
template void select_top_keys<0>(std::span<SortKey<0>>, RadixScratch<0>&, std::uint64_t,
                                 std::span<std::int32_t>, Selection);
template void select_top_keys<1>(std::span<SortKey<1>>, RadixScratch<1>&, std::uint64_t,
                                 std::span<std::int32_t>, Selection);
template void select_top_keys<2>(std::span<SortKey<2>>, RadixScratch<2>&, std::uint64_t,
                                 std::span<std::int32_t>, Selection);

}  // namespace kestrun
