// A name table: the names of an enumeration's codes, in the order the module exposes them. Each
// table is written once, beside its enumeration; the module builds its dicts from it, the type stub
// is generated from those dicts, and the range check of a code reads it too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestrun {

template <class Enum, std::size_t N>
struct NameTable {
    std::array<std::pair<const char*, Enum>, N> entries;

    // Whether `code` is one of the table's codes.
    constexpr bool holds(std::int64_t code) const {
        for (const auto& entry : entries) {
            if (static_cast<std::int64_t>(entry.second) == code) return true;
        }
        return false;
    }
};

}  // namespace kestrun
