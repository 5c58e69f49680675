#include "ranking/selection.hpp"

#include <algorithm>
#include <stdexcept>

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

template <std::size_t AttrWords>
void unstable_sort(std::span<SortKey<AttrWords>> keys) {
    std::sort(keys.begin(), keys.end(), key_less<AttrWords>);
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
    const std::size_t rank = std::min(kSample - 1, (m * kSample) / n + 16 + (m * kSample) / (4 * n));
    std::nth_element(sample, sample + rank, sample + kSample);
    const std::uint64_t threshold = sample[rank];
    const auto end = std::partition(keys.begin(), keys.end(),
                                    [threshold](const SortKey<AttrWords>& k) { return k.word[0] <= threshold; });
    const auto passed = static_cast<std::size_t>(end - keys.begin());
    return passed >= m ? passed : n;
}

}  // namespace

template <std::size_t AttrWords>
void sort_all_keys(std::span<SortKey<AttrWords>> keys, std::span<std::int32_t> out, Selection selection) {
    using Key = SortKey<AttrWords>;
    switch (selection) {
        case Selection::stable_sort:
            std::stable_sort(keys.begin(), keys.end(), key_less<AttrWords>);
            break;
        case Selection::bounded_heap: {
            // The reversed order puts the first-ranked key on top; sorting that heap leaves the keys
            // from last-ranked to first-ranked, in place and without extra memory.
            const auto reversed = [](const Key& a, const Key& b) { return key_less(b, a); };
            std::make_heap(keys.begin(), keys.end(), reversed);
            std::sort_heap(keys.begin(), keys.end(), reversed);
            std::reverse(keys.begin(), keys.end());
            break;
        }
        case Selection::full_sort:
        case Selection::partial_sort:
        case Selection::nth_element:
            unstable_sort(keys);
            break;
    }
    write_docs<AttrWords>(keys, out);
}

template <std::size_t AttrWords>
void select_top_keys(std::span<SortKey<AttrWords>> keys, std::uint64_t m, std::span<std::int32_t> out,
                     Selection selection) {
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(m);
    switch (selection) {
        case Selection::partial_sort:
            std::partial_sort(keys.begin(), middle, keys.end(), key_less<AttrWords>);
            break;
        case Selection::nth_element:
            if (m < keys.size()) {
                const std::size_t candidates = narrow_to_candidates(keys, static_cast<std::size_t>(m));
                const auto last = keys.begin() + static_cast<std::ptrdiff_t>(candidates);
                if (m < candidates) std::nth_element(keys.begin(), middle, last, key_less<AttrWords>);
            }
            std::sort(keys.begin(), middle, key_less<AttrWords>);
            break;
        case Selection::full_sort:
        case Selection::stable_sort:
        case Selection::bounded_heap:
            unstable_sort(keys);
            break;
    }
    write_docs<AttrWords>(keys, out);
}

template void sort_all_keys<0>(std::span<SortKey<0>>, std::span<std::int32_t>, Selection);
template void sort_all_keys<1>(std::span<SortKey<1>>, std::span<std::int32_t>, Selection);
template void sort_all_keys<2>(std::span<SortKey<2>>, std::span<std::int32_t>, Selection);
template void select_top_keys<0>(std::span<SortKey<0>>, std::uint64_t, std::span<std::int32_t>, Selection);
template void select_top_keys<1>(std::span<SortKey<1>>, std::uint64_t, std::span<std::int32_t>, Selection);
template void select_top_keys<2>(std::span<SortKey<2>>, std::uint64_t, std::span<std::int32_t>, Selection);

}  // namespace kestrun
