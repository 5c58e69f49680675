// The ranker's per-document sort key and its strict total order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/double_image.hpp"

namespace kestrun {

// One document's key: (negated score, ranks under the priority attributes in priority order,
// identifier rank), with the document index carried along. Each component is stored as an unsigned
// image whose unsigned order is the component's own order, and the images are packed most
// significant first, so a whole key compares as one multi-word unsigned integer. That keeps the
// comparison short and nearly branch-free, and a record is 16, 24 or 32 bytes.
//
//   word[0]                  the negated score: -0.0 folded onto +0.0 (the two tie), then the
//                            IEEE sign-magnitude pattern mapped to offset binary
//   word[1 .. AttrWords]     attribute ranks, two slots per word, the earlier slot in the high
//   half,
//                            each int32 biased by 2^31; a slot past the priority's length holds 0
//   word[AttrWords + 1]      identifier rank in the high half, document index in the low half
//
// Slots that no priority entry fills hold the same value in every key and can never decide, so a
// key carries only the words it needs: AttrWords is 0 for an empty priority, 1 for one or two
// attributes, 2 for three or four. Identifier ranks are distinct and non-negative, so the last word
// already decides on its high half and the document index never takes part in a decision.
template <std::size_t AttrWords>
struct SortKey {
    static constexpr std::size_t kAttrWords = AttrWords;
    std::uint64_t word[AttrWords + 2];
};

// Words of attribute ranks needed for a priority of the given length (at most four slots).
constexpr std::size_t attr_words_for(std::size_t priority_length) {
    return (priority_length + 1) / 2;
}

inline constexpr std::uint32_t kSlotBias = std::uint32_t{1} << 31;

// The score word: lower for a higher score, both zeros alike.
inline std::uint64_t encode_neg_score(double score) { return descending_image(score); }

inline std::uint64_t encode_slot_pair(std::int32_t first, std::int32_t second) {
    const std::uint64_t hi = static_cast<std::uint32_t>(first) ^ kSlotBias;
    const std::uint64_t lo = static_cast<std::uint32_t>(second) ^ kSlotBias;
    return (hi << 32) | lo;
}

inline std::uint64_t encode_identity(std::int32_t id_rank, std::int32_t doc) {
    return (std::uint64_t{static_cast<std::uint32_t>(id_rank)} << 32) |
           static_cast<std::uint32_t>(doc);
}

template <std::size_t AttrWords>
inline std::int32_t key_doc(const SortKey<AttrWords>& key) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(key.word[AttrWords + 1]));
}

namespace detail {

// (a_hi, a_lo) < (b_hi, b_lo) as one 128-bit unsigned number: a compare and a subtract-with-borrow.
inline bool pair_less(std::uint64_t a_hi, std::uint64_t a_lo, std::uint64_t b_hi,
                      std::uint64_t b_lo) {
#if defined(__SIZEOF_INT128__)
    using U128 = unsigned __int128;
    return ((U128{a_hi} << 64) | a_lo) < ((U128{b_hi} << 64) | b_lo);
#else
    return a_hi != b_hi ? a_hi < b_hi : a_lo < b_lo;
#endif
}

}  // namespace detail

// Lexicographic and ascending on (negated score, attribute slots, identifier rank): a higher score
// first, +0.0 and -0.0 tied, then the lower rank under each priority attribute, then the lower
// identifier rank. Over the keys of one call this is a strict total order.
// All words are compared and the outcomes combined with bit operations instead of early returns:
// a sort or heap step can then act on the answer with conditional moves, where a branch per word
// would be mispredicted about half the time on heavily tied keys.
template <std::size_t AttrWords>
inline bool key_less(const SortKey<AttrWords>& a, const SortKey<AttrWords>& b) {
    if constexpr (AttrWords == 0) {
        return detail::pair_less(a.word[0], a.word[1], b.word[0], b.word[1]);
    } else if constexpr (AttrWords == 1) {
        const bool rest = detail::pair_less(a.word[1], a.word[2], b.word[1], b.word[2]);
        return (a.word[0] < b.word[0]) | ((a.word[0] == b.word[0]) & rest);
    } else {
        const bool head_less = detail::pair_less(a.word[0], a.word[1], b.word[0], b.word[1]);
        const bool head_equal = (a.word[0] == b.word[0]) & (a.word[1] == b.word[1]);
        const bool rest = detail::pair_less(a.word[2], a.word[3], b.word[2], b.word[3]);
        return head_less | (head_equal & rest);
    }
}

}  // namespace kestrun
