#include "metrics/fks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/interrupt.hpp"
#include "metrics/inversions.hpp"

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
    InterruptPoller poller;
    in_blocks(std::size_t{0}, a.size(), poller, [&](std::size_t from, std::size_t to) {
        widen_bounds(a.subspan(from, to - from), lo, hi);
    });
    in_blocks(std::size_t{0}, b.size(), poller, [&](std::size_t from, std::size_t to) {
        widen_bounds(b.subspan(from, to - from), lo, hi);
    });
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
    constexpr std::size_t kAhead = 16;
    InterruptPoller poller;
    // Each list's last position of every value, the union's values in order of first
    // appearance; `on_new` sees each value's slot the first time this list holds it.
    auto record = [&](std::span<const std::int32_t> list, std::vector<std::int32_t>& positions,
                      auto on_new) {
        in_blocks(std::size_t{0}, list.size(), poller, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                if (i + kAhead < list.size()) u.slots.prefetch(list[i + kAhead]);
                std::int32_t& slot = u.slots.slot(list[i]);
                if (slot == ValueMap::kAbsent) {
                    slot = static_cast<std::int32_t>(u.values.size());
                    u.values.push_back(list[i]);
                    u.pos_a.push_back(ValueMap::kAbsent);
                    u.pos_b.push_back(ValueMap::kAbsent);
                }
                const auto s = static_cast<std::size_t>(slot);
                if (positions[s] == ValueMap::kAbsent) on_new(s);
                positions[s] = static_cast<std::int32_t>(i);
            }
        });
    };
    record(a, u.pos_a, [](std::size_t) {});
    u.distinct_a = u.values.size();
    record(b, u.pos_b, [&](std::size_t s) {
        ++u.distinct_b;
        if (u.in_a(s)) ++u.shared;
    });
    return u;
}

namespace {

constexpr std::int32_t kLast = std::numeric_limits<std::int32_t>::max();

// A value missing from a list ranks below all of that list's values. With that reading every
// case is one comparison of the pair in each list:
//   both in both lists: 1 when the two lists order the pair differently (case 1);
//   both in one list, one in the other: the missing one ranks last there (case 2);
//   one only in a, the other only in b: each list puts its own member first (case 3);
//   both missing from one list: tied there, penalty p (case 4).
// Distinct values never share a position, so a tie means both are missing.
struct RankColumns {
    std::vector<std::int32_t> ra;
    std::vector<std::int32_t> rb;
};

RankColumns rank_columns(const ListUnion& u) {
    const std::size_t n = u.values.size();
    RankColumns c{std::vector<std::int32_t>(n), std::vector<std::int32_t>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        c.ra[i] = u.in_a(i) ? u.pos_a[i] : kLast;
        c.rb[i] = u.in_b(i) ? u.pos_b[i] : kLast;
    }
    return c;
}

// Every row's counts at once, in O(u log u), when a holds no repeats: the values of a then stand
// in U in the order of their positions in a, so "j after i in U" is "j after i in a" for them, and
// each row's counts reduce to suffix counts and one Fenwick count over positions in b. Returns an
// empty vector when a repeats a value (the rows are then counted one by one).
std::vector<detail::RowCounts> all_row_counts(const ListUnion& u) {
    const std::size_t n = u.values.size();
    const std::size_t in_a = u.distinct_a;
    std::size_t length_b = 0;
    for (std::size_t i = 0; i < in_a; ++i) {
        if (static_cast<std::size_t>(u.pos_a[i]) != i) return {};  // a repeats a value
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (u.in_b(i)) length_b = std::max(length_b, static_cast<std::size_t>(u.pos_b[i]) + 1);
    }
    // Values only in b that end before each position of b.
    std::vector<std::uint32_t> only_b_before(length_b + 1, 0);
    for (std::size_t i = in_a; i < n; ++i)
        ++only_b_before[static_cast<std::size_t>(u.pos_b[i]) + 1];
    for (std::size_t q = 0; q < length_b; ++q) only_b_before[q + 1] += only_b_before[q];
    const std::uint64_t only_b = n - in_a;

    std::vector<detail::RowCounts> rows(n);
    // Rows of values only in b: every later value is only in b too, all case 4.
    for (std::size_t i = in_a; i < n; ++i) rows[i].penalties = n - 1 - i;
    // Rows of values of a, right to left, with a Fenwick tree over the b positions of the later
    // shared values.
    std::vector<std::uint32_t> fenwick(length_b + 1, 0);
    std::uint64_t later_only_a = 0;
    std::uint64_t later_shared = 0;
    InterruptPoller poller;
    const auto depth = static_cast<std::size_t>(std::bit_width(length_b));
    for (std::size_t i = in_a; i-- > 0;) {
        poller.advance(depth);
        if (!u.in_b(i)) {
            // Case 4 with later values only in a; case 2 with every later shared value (this one
            // ranks ahead of it in a, and b lacks this one); case 3 with every value only in b.
            rows[i].penalties = later_only_a;
            rows[i].ones = later_shared + only_b;
            ++later_only_a;
            continue;
        }
        const auto q = static_cast<std::size_t>(u.pos_b[i]);
        // Case 1: later shared values that b ranks ahead of this one. Case 2 with values only in
        // b that b ranks ahead of this one. Later values only in a rank behind it in a: no penalty.
        std::uint64_t ahead_in_b = 0;
        for (std::size_t f = q; f > 0; f &= f - 1) ahead_in_b += fenwick[f];
        rows[i].ones = ahead_in_b + only_b_before[q];
        for (std::size_t f = q + 1; f <= length_b; f += f & (0 - f)) ++fenwick[f];
        ++later_shared;
    }
    return rows;
}

// p = odd * 2^-exponent (p > 0, p <= 1, so exponent >= 0).
struct Dyadic {
    std::uint64_t odd;
    int exponent;
};

Dyadic dyadic_form(double p) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(p);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    std::uint64_t significand = biased == 0 ? fraction : (fraction | (std::uint64_t{1} << 52));
    int exponent = biased == 0 ? 1074 : 1075 - biased;
    const int zeros = std::countr_zero(significand);
    significand >>= zeros;
    exponent -= zeros;
    return Dyadic{significand, exponent};
}

constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;

// The pair sum, row by row in pair order. Inside one binade [2^e, 2^(e+1)) of the running total
// (with e <= 51, where adding 1.0 is exact) the total is an integer T of units 2^(e-52): adding
// 1.0 adds 2^(52-e) units exactly, and adding p adds the same rounded number of units every time,
// unless p falls exactly half-way between units (ties to even then depend on T). So a row whose
// additions all stay in the binade moves T by a count-weighted sum, whatever their order; any
// other row (a binade crossing, the half-way case, a total of zero) is added pair by pair.
double pair_loop(const ListUnion& u, double p) {
    const std::size_t n = u.values.size();
    if (n < 2) return +0.0;
    const RankColumns c = rank_columns(u);
    const std::int32_t* ra = c.ra.data();
    const std::int32_t* rb = c.rb.data();
    const bool p_zero = p == 0.0;
    const Dyadic d = p_zero ? Dyadic{0, 0} : dyadic_form(p);
    const std::vector<detail::RowCounts> counted = all_row_counts(u);
    InterruptPoller poller;
    double total = +0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::int32_t xa = ra[i];
        const std::int32_t xb = rb[i];
        bool done = false;
        if (total >= std::numeric_limits<double>::min() && total < 0x1p52) {
            int e = 0;
            (void)std::frexp(total, &e);
            e -= 1;  // total lies in [2^e, 2^(e+1)), -1022 <= e <= 51
            const detail::RowCounts r =
                counted.empty() ? detail::row_counts(ra, rb, i + 1, n, xa, xb) : counted[i];
            // Below 2^-1, one addition of 1.0 already leaves the binade; 2^53 units says so.
            const std::uint64_t one_units = e >= 0 ? std::uint64_t{1} << (52 - e) : kTwo53;
            std::uint64_t p_units = 0;
            bool half_way = false;
            bool fits = true;
            if (!p_zero) {
                // p / unit = odd * 2^shift
                const int shift = 52 - e - d.exponent;
                if (shift >= 0) {
                    if (shift >= 53 || (d.odd >> (53 - shift)) != 0)
                        fits = false;
                    else
                        p_units = d.odd << shift;
                } else if (-shift < 64) {
                    const int drop = -shift;
                    const std::uint64_t rest = d.odd & ((std::uint64_t{1} << drop) - 1);
                    const std::uint64_t half = std::uint64_t{1} << (drop - 1);
                    p_units = (d.odd >> drop) + (rest > half ? 1 : 0);
                    half_way = rest == half;
                }
                // A shift below -63 leaves p under half a unit: adding it changes nothing.
            }
            const auto t = static_cast<std::uint64_t>(std::ldexp(total, 52 - e));
            const unsigned __int128 end = static_cast<unsigned __int128>(t) +
                                          static_cast<unsigned __int128>(r.ones) * one_units +
                                          static_cast<unsigned __int128>(r.penalties) * p_units;
            if (fits && !half_way && end < kTwo53) {
                total = std::ldexp(static_cast<double>(static_cast<std::uint64_t>(end)), e - 52);
                done = true;
            }
            poller.advance(n - i);
        }
        if (!done) {
            for (std::size_t j = i + 1; j < n; ++j) {
                const std::int32_t ya = ra[j];
                const std::int32_t yb = rb[j];
                if (xa == ya || xb == yb) {
                    total = total + p;
                } else if ((xa < ya) != (xb < yb)) {
                    total = total + 1.0;
                }
            }
            poller.advance(4 * (n - i));
        }
    }
    return total;
}

}  // namespace

FksCounts fks_counts(const ListUnion& u) {
    const std::size_t n = u.values.size();
    std::size_t length_a = 0;
    std::size_t length_b = 0;
    std::uint64_t only_a = 0;
    std::uint64_t only_b = 0;
    // Every pass polls: at 10^7 values their random reads and writes take a good part of a second.
    InterruptPoller poller;
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            if (u.in_a(i)) length_a = std::max(length_a, static_cast<std::size_t>(u.pos_a[i]) + 1);
            if (u.in_b(i)) length_b = std::max(length_b, static_cast<std::size_t>(u.pos_b[i]) + 1);
            only_a += u.in_a(i) && !u.in_b(i);
            only_b += u.in_b(i) && !u.in_a(i);
        }
    });
    // Each list's last positions, read in list order.
    std::vector<std::int32_t> at_a;
    std::vector<std::int32_t> at_b;
    resize_in_blocks(at_a, length_a, poller, ValueMap::kAbsent);
    resize_in_blocks(at_b, length_b, poller, ValueMap::kAbsent);
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const auto value = static_cast<std::int32_t>(i);
            if (u.in_a(i)) at_a[static_cast<std::size_t>(u.pos_a[i])] = value;
            if (u.in_b(i)) at_b[static_cast<std::size_t>(u.pos_b[i])] = value;
        }
    });
    FksCounts c;
    // Case 3: every value only in a against every value only in b.
    c.ones = only_a * only_b;
    // Case 2: a value of one list that the other lacks, ranked ahead of a shared value. Each list
    // is walked from its end: r counts the positions walked.
    for (const std::vector<std::int32_t>* at : {&at_a, &at_b}) {
        std::uint64_t shared_behind = 0;
        const std::size_t length = at->size();
        in_blocks(std::size_t{0}, length, poller, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t r = lo; r < hi; ++r) {
                const std::int32_t i = (*at)[length - 1 - r];
                if (i == ValueMap::kAbsent) continue;
                if (u.in_both(static_cast<std::size_t>(i)))
                    ++shared_behind;
                else
                    c.ones += shared_behind;
            }
        });
    }
    // Case 1: shared values in a's order; each pair b orders the other way is an inversion of
    // their positions in b (positions are distinct, so no pair ties).
    std::vector<std::int32_t> in_b_order;
    in_b_order.reserve(u.shared);
    in_blocks(std::size_t{0}, at_a.size(), poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t q = lo; q < hi; ++q) {
            const std::int32_t i = at_a[q];
            if (i != ValueMap::kAbsent && u.in_b(static_cast<std::size_t>(i)))
                in_b_order.push_back(u.pos_b[static_cast<std::size_t>(i)]);
        }
    });
    std::vector<std::int32_t> scratch =
        copy_in_blocks(std::span<const std::int32_t>(in_b_order), poller);
    c.shared_discordant = static_cast<std::uint64_t>(
        merge_count(scratch.data(), in_b_order.data(), 0, in_b_order.size(), poller));
    c.ones += c.shared_discordant;
    release_in_turn(poller, at_a, at_b, in_b_order, scratch);
    // Case 4: pairs within the values only a holds, and within those only b holds.
    c.penalties = only_a * (only_a - (only_a > 0)) / 2 + only_b * (only_b - (only_b > 0)) / 2;
    return c;
}

bool closed_form_exact(const FksCounts& c, double p) {
    if (p == 0.0) return c.ones <= kTwo53;
    const Dyadic d = dyadic_form(p);
    if (c.ones != 0 && d.exponent > 53) return false;
    // Shifting only a non-zero count: by then the exponent is at most 53, and a subnormal p's
    // exponent (up to 1074) would overflow the shift.
    const unsigned __int128 ones_scaled =
        c.ones == 0 ? 0 : static_cast<unsigned __int128>(c.ones) << d.exponent;
    const unsigned __int128 scaled =
        ones_scaled + static_cast<unsigned __int128>(c.penalties) * d.odd;
    return scaled <= kTwo53;
}

double fks_pair_sum(const ListUnion& u, double p) { return fks_pair_sum(u, fks_counts(u), p); }

double fks_pair_sum(const ListUnion& u, const FksCounts& c, double p) {
    // When every partial sum of the pair order is a multiple of p's last bit that fits in 53 bits,
    // every addition is exact and the order cannot matter: the sum is ones + penalties * p, formed
    // exactly (both products and the sum are representable).
    if (closed_form_exact(c, p)) {
        return static_cast<double>(c.ones) + static_cast<double>(c.penalties) * p;
    }
    return pair_loop(u, p);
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
    check_list_counts(a.size(), b.size());
    check_penalty(p);
    ListUnion u = list_union(a, b);
    double total = fks_pair_sum(u, p);
    InterruptPoller poller;
    u.release(poller);
    if (normalise) {
        const double m = fks_max(static_cast<std::int32_t>(std::max(a.size(), b.size())), p);
        total = m > 0.0 ? total / m : 0.0;
    }
    return total;
}

}  // namespace kestrun
