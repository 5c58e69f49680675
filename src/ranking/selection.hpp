// Selection strategies: five algorithms that bring sort keys into ranking order.
//
// Since key_less is a strict total order over distinct keys, every strategy leaves the same keys
// in the same positions; they differ only in the work they do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/name_table.hpp"
#include "ranking/sort_key.hpp"

namespace kestrun {

enum class Selection : std::int32_t {
    full_sort = 0,
    stable_sort = 1,
    partial_sort = 2,
    nth_element = 3,
    bounded_heap = 4,
};
inline constexpr NameTable<Selection, 5> kSelectionNames{
    {{{"full_sort", Selection::full_sort},
      {"stable_sort", Selection::stable_sort},
      {"partial_sort", Selection::partial_sort},
      {"nth_element", Selection::nth_element},
      {"bounded_heap", Selection::bounded_heap}}}};

inline constexpr const char* kSelectionOutOfRange = "selection strategy out of range";

// Unsigned comparison, so negative codes fail too.
Selection checked_selection(std::int32_t code);

// Scratch space of the radix sorts, grown on demand and kept for later calls: a second buffer of
// full-width keys, or two buffers of 16-byte keys back to back (for keys whose compact image
// fits), and counters. Its contents never outlive a call.
template <std::size_t AttrWords>
struct RadixScratch {
    std::vector<SortKey<AttrWords>> wide;
    std::vector<SortKey<0>> narrow;
    std::vector<std::size_t> counters;  // the score-first sort's digit counts, a level each
};

// Orders all keys by the strategy, then writes each key's document index to `out` (one per key).
// `scratch` serves the radix sort; the keys are left in some state that only the next build
// overwrites. Polls for an interrupt as it goes.
template <std::size_t AttrWords>
void sort_all_keys(std::span<SortKey<AttrWords>> keys, RadixScratch<AttrWords>& scratch,
                   std::span<std::int32_t> out, Selection selection);

// Brings the m first-ranked keys, in order, into positions 0..m-1 by the strategy, then writes
// their document indices to `out` (m entries). Requires m <= keys.size().
template <std::size_t AttrWords>
void select_top_keys(std::span<SortKey<AttrWords>> keys, RadixScratch<AttrWords>& scratch,
                     std::uint64_t m, std::span<std::int32_t> out, Selection selection);

extern template void sort_all_keys<0>(std::span<SortKey<0>>, RadixScratch<0>&,
                                      std::span<std::int32_t>, Selection);
extern template void sort_all_keys<1>(std::span<SortKey<1>>, RadixScratch<1>&,
                                      std::span<std::int32_t>, Selection);
extern template void sort_all_keys<2>(std::span<SortKey<2>>, RadixScratch<2>&,
                                      std::span<std::int32_t>, Selection);
extern template void select_top_keys<0>(std::span<SortKey<0>>, RadixScratch<0>&, std::uint64_t,
                                        std::span<std::int32_t>, Selection);
extern template void select_top_keys<1>(std::span<SortKey<1>>, RadixScratch<1>&, std::uint64_t,
                                        std::span<std::int32_t>, Selection);
extern template void select_top_keys<2>(std::span<SortKey<2>>, RadixScratch<2>&, std::uint64_t,
                                        std::span<std::int32_t>, Selection);

}  // namespace kestrun
