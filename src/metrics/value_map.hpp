// A map from int32 values to non-negative int32 indexes, used for positions in ranked lists and
// for the slots of a union of lists.
//
// Only lookups and stores are offered, never iteration, so no result can depend on the layout.
// Values spread over a range not much wider than the number of keys (a permutation of document
// indices) go into a direct table; all others into an open-addressing hash table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/interrupt.hpp"

namespace kestrun {

class ValueMap {
public:
    static constexpr std::int32_t kAbsent = -1;

    // The number of values in [lo, hi] (lo <= hi).
    static std::uint64_t range_size(std::int32_t lo, std::int32_t hi) noexcept {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) + 1;
    }

    // Whether up to max_keys keys within [lo, hi] are best kept in a direct table: one probe and
    // no hashing, for no more memory than a hash table's two arrays at half load would take.
    static bool fits_direct_table(std::int32_t lo, std::int32_t hi, std::size_t max_keys) noexcept {
        return range_size(lo, hi) <= 8 * static_cast<std::uint64_t>(max_keys) + kDenseSlack;
    }

    // Room for up to max_keys distinct keys, all within [lo, hi].
    ValueMap(std::int32_t lo, std::int32_t hi, std::size_t max_keys) {
        // A table for 10^8 keys takes a good part of a second to fill: it is filled between polls.
        InterruptPoller poller;
        lo_ = lo;
        if (fits_direct_table(lo, hi, max_keys)) {
            dense_ = true;
            resize_in_blocks(values_, static_cast<std::size_t>(range_size(lo, hi)), poller,
                             kAbsent);
            return;
        }
        // At most half full, so probe runs stay short.
        unsigned bits = 3;
        while ((std::size_t{1} << bits) < 2 * max_keys) ++bits;
        shift_ = 64 - bits;
        mask_ = (std::size_t{1} << bits) - 1;
        resize_in_blocks(keys_, mask_ + 1, poller);
        resize_in_blocks(values_, mask_ + 1, poller, kAbsent);
        // Keyed by where this table lives, so that no fixed list of identifiers can be built to
        // pile up in one probe run. Results never depend on the slots a key lands in.
        seed_ = mix(reinterpret_cast<std::uintptr_t>(values_.data()) ^ 0x9E3779B97F4A7C15ull);
    }

    // A hint that key is about to be looked up: lists of random identifiers miss the cache on
    // nearly every lookup, and a few lookups ahead the miss overlaps with other work.
    void prefetch(std::int32_t key) const noexcept {
        const std::size_t at = dense_ ? static_cast<std::size_t>(dense_offset(key)) : home(key);
        if (at < values_.size()) __builtin_prefetch(values_.data() + at);
        if (!dense_) __builtin_prefetch(keys_.data() + at);
    }

    // Gives back the tables' memory (release_in_turn); the map is then empty and unusable.
    void release(InterruptPoller& poller) { release_in_turn(poller, keys_, values_); }

    // The index stored for key, or kAbsent.
    std::int32_t find(std::int32_t key) const noexcept {
        if (dense_) {
            const std::uint64_t offset = dense_offset(key);
            return offset < values_.size() ? values_[offset] : kAbsent;
        }
        for (std::size_t s = home(key);; s = (s + 1) & mask_) {
            if (values_[s] == kAbsent) return kAbsent;
            if (keys_[s] == key) return values_[s];
        }
    }

    // The stored index of key, to read or overwrite; a new key's slot reads kAbsent and must be
    // given a non-negative index before the next call (a slot holding kAbsent counts as free).
    // The key must lie within [lo, hi] and the map must not exceed max_keys keys.
    std::int32_t& slot(std::int32_t key) noexcept {
        if (dense_) return values_[dense_offset(key)];
        std::size_t s = home(key);
        while (values_[s] != kAbsent && keys_[s] != key) s = (s + 1) & mask_;
        keys_[s] = key;
        return values_[s];
    }

private:
    static constexpr std::uint64_t kDenseSlack = 256;

    std::uint64_t dense_offset(std::int32_t key) const noexcept {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(key) - lo_);
    }

    // A full 64-bit finaliser (every input bit reaches every output bit), so runs, strides and
    // other structured identifiers spread evenly.
    static std::uint64_t mix(std::uint64_t h) noexcept {
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 33;
        return h;
    }

    std::size_t home(std::int32_t key) const noexcept {
        const std::uint64_t h =
            mix(static_cast<std::uint64_t>(static_cast<std::uint32_t>(key)) ^ seed_);
        return static_cast<std::size_t>(h >> shift_);
    }

    bool dense_ = false;
    std::int64_t lo_ = 0;
    unsigned shift_ = 0;
    std::uint64_t seed_ = 0;
    std::size_t mask_ = 0;
    std::vector<std::int32_t> keys_;
    std::vector<std::int32_t> values_;  // dense: by key - lo; hashed: by slot, kAbsent when free
};

}  // namespace kestrun
