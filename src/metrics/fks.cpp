#include "metrics/fks.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kestrun {

namespace {

void widen_bounds(std::span<const std::int32_t> values, std::int32_t& lo, std::int32_t& hi) {
    for (const std::int32_t x : values) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
}

ValueMap map_for(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    if (a.empty() && b.empty()) return ValueMap(0, 0, 0);
    std::int32_t lo = a.empty() ? b[0] : a[0];
    std::int32_t hi = lo;
    widen_bounds(a, lo, hi);
    widen_bounds(b, lo, hi);
    return ValueMap(lo, hi, a.size() + b.size());
}

}  // namespace

void check_penalty(double p) {
    if (!(p >= 0.0 && p <= 1.0)) throw std::invalid_argument(kPenaltyOutOfRange);
}

ListUnion list_union(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    ListUnion u(map_for(a, b));
    u.values.reserve(a.size() + b.size());
    u.pos_a.reserve(a.size() + b.size());
    u.pos_b.reserve(a.size() + b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::int32_t& slot = u.slots.slot(a[i]);
        if (slot == ValueMap::kAbsent) {
            slot = static_cast<std::int32_t>(u.values.size());
            u.values.push_back(a[i]);
            u.pos_a.push_back(ValueMap::kAbsent);
            u.pos_b.push_back(ValueMap::kAbsent);
        }
        u.pos_a[static_cast<std::size_t>(slot)] = static_cast<std::int32_t>(i);
    }
    u.distinct_a = u.values.size();
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::int32_t& slot = u.slots.slot(b[i]);
        if (slot == ValueMap::kAbsent) {
            slot = static_cast<std::int32_t>(u.values.size());
            u.values.push_back(b[i]);
            u.pos_a.push_back(ValueMap::kAbsent);
            u.pos_b.push_back(ValueMap::kAbsent);
        }
        const auto s = static_cast<std::size_t>(slot);
        if (u.pos_b[s] == ValueMap::kAbsent) {
            ++u.distinct_b;
            if (u.in_a(s)) ++u.shared;
        }
        u.pos_b[s] = static_cast<std::int32_t>(i);
    }
    return u;
}

double fks_pair_sum(const ListUnion& u, double p) {
    // A value missing from a list ranks below all of that list's values. With that reading every
    // case is one comparison of the pair in each list:
    //   both in both lists: 1 when the two lists order the pair differently (case 1);
    //   both in one list, one in the other: the missing one ranks last there (case 2);
    //   one only in a, the other only in b: each list puts its own member first (case 3);
    //   both missing from one list: tied there, penalty p (case 4).
    // Distinct values never share a position, so a tie means both are missing.
    constexpr std::int32_t kLast = std::numeric_limits<std::int32_t>::max();
    const std::size_t n = u.values.size();
    std::vector<std::int32_t> ra(n);
    std::vector<std::int32_t> rb(n);
    for (std::size_t i = 0; i < n; ++i) {
        ra[i] = u.in_a(i) ? u.pos_a[i] : kLast;
        rb[i] = u.in_b(i) ? u.pos_b[i] : kLast;
    }
    double total = +0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::int32_t xa = ra[i];
        const std::int32_t xb = rb[i];
        for (std::size_t j = i + 1; j < n; ++j) {
            const std::int32_t ya = ra[j];
            const std::int32_t yb = rb[j];
            if (xa == ya || xb == yb) {
                total = total + p;
            } else if ((xa < ya) != (xb < yb)) {
                total = total + 1.0;
            }
        }
    }
    return total;
}

double fks_max(std::int32_t k, double p) {
    check_penalty(p);
    if (k <= 0) return 0.0;
    const double dk = static_cast<double>(k);
    const double tail = (dk * p) * static_cast<double>(k - 1);
    return tail + static_cast<double>(static_cast<std::int64_t>(k) * k);
}

double kendall_fks(std::span<const std::int32_t> a, std::span<const std::int32_t> b, double p,
                   bool normalise) {
    check_penalty(p);
    double total = fks_pair_sum(list_union(a, b), p);
    if (normalise) {
        const double m = fks_max(static_cast<std::int32_t>(std::max(a.size(), b.size())), p);
        total = m > 0.0 ? total / m : 0.0;
    }
    return total;
}

}  // namespace kestrun
