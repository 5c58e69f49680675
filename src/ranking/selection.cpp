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
            if (m < keys.size()) std::nth_element(keys.begin(), middle, keys.end(), key_less<AttrWords>);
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
