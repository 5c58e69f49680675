// The core's own tests, stage by stage, with the limits that guard rare paths lowered so that short
// inputs reach them. Built with the harness in check.hpp and run by `make test` and, under qemu,
// by `make cross`.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "common/count_limit.hpp"
#include "common/double_image.hpp"
#include "common/name_table.hpp"
#include "common/quiet_nan.hpp"
#include "metrics/fks.hpp"
#include "metrics/inversions.hpp"
#include "numeric/exact_sum.hpp"
#include "numeric/fixed_point.hpp"
#include "numeric/reduction.hpp"
#include "ranking/selection.hpp"

namespace {

using kestrun::canonical_nan;
using kestrun::exact_partials_sum;
using kestrun::exact_sum;
using kestrun::FixedPointDigits;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// Values over the whole finite range with heavy cancellation: each value is followed, later, by
// its negation slightly perturbed, so the exact sum is small and decided by low-order bits.
std::vector<double> cancelling(std::uint64_t seed, std::size_t n, int max_exponent) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-1070, max_exponent);
    std::vector<double> v;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        const double x = std::ldexp(unit(rng), exponent(rng));
        v.push_back(x);
        v.push_back(-x * (1.0 + std::ldexp(unit(rng), -40)));
    }
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

template <class Digits>
double digits_sum(const std::vector<double>& v) {
    Digits d;
    for (const double x : v) d.add(x);
    return d.round();
}

}  // namespace

TEST_CASE("the default quiet NaN is the one NaN returned") {
    const double negative = -std::numeric_limits<double>::quiet_NaN();
    const double payload = from_bits(0xfff8000000000123);
    for (const double x : {negative, payload, std::numeric_limits<double>::signaling_NaN()}) {
        CHECK(bits(canonical_nan(x)) == 0x7ff8000000000000);
    }
    for (const double x : {0.0, -0.0, 1.5, -std::numeric_limits<double>::infinity()}) {
        CHECK(bits(canonical_nan(x)) == bits(x));
    }
}

TEST_CASE("the descending image orders doubles and ties only the two zeros") {
    const double ordered[] = {std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::max(),
                              1.0,
                              std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(),
                              0.0,
                              -std::numeric_limits<double>::denorm_min(),
                              -1.0,
                              -std::numeric_limits<double>::infinity()};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        CHECK(kestrun::descending_image(ordered[i]) < kestrun::descending_image(ordered[i + 1]));
    }
    CHECK(kestrun::descending_image(0.0) == kestrun::descending_image(-0.0));
}

TEST_CASE("two-sum is error-free") {
    double s, e;
    kestrun::detail::two_sum(1e16, 1.0, s, e);
    CHECK(s == 1e16);
    CHECK(e == 1.0);
    kestrun::detail::two_sum(1.0, std::ldexp(1.0, -60), s, e);
    CHECK(s == 1.0);
    CHECK(e == std::ldexp(1.0, -60));
    kestrun::detail::two_sum(0.1, 0.2, s, e);
    CHECK(bits(s) == bits(0.30000000000000004));
    CHECK(e == -2.7755575615628914e-17);
}

TEST_CASE("the fixed-point digits give the exact sum whenever they carry") {
    // The default carries after 2^30 additions, which no test input reaches; carrying after every
    // addition, or every few, must give the same bits, and so must the independent partials method.
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        for (const int top : {-900, 0, 1000}) {
            const std::vector<double> v = cancelling(seed, 3000, top);
            const double reference = exact_partials_sum(v.data(), v.size());
            CHECK(bits(digits_sum<FixedPointDigits<>>(v)) == bits(reference));
            CHECK(bits(digits_sum<FixedPointDigits<1>>(v)) == bits(reference));
            CHECK(bits(digits_sum<FixedPointDigits<3>>(v)) == bits(reference));
            CHECK(bits(exact_sum(v.data(), v.size())) == bits(reference));
        }
    }
}

TEST_CASE("the fixed-point digits round half to even across their words") {
    // 1 + 2^-53 is a tie between 1 and its neighbour above: even is 1. One more subnormal below
    // breaks the tie upward, however far below it lies.
    FixedPointDigits<1> tie;
    tie.add(1.0);
    tie.add(std::ldexp(1.0, -53));
    CHECK(tie.round() == 1.0);
    FixedPointDigits<1> above;
    above.add(1.0);
    above.add(std::ldexp(1.0, -53));
    above.add(std::numeric_limits<double>::denorm_min());
    CHECK(bits(above.round()) == bits(std::nextafter(1.0, 2.0)));
    FixedPointDigits<1> negative;
    negative.add(-1.0);
    negative.add(-std::ldexp(1.0, -53));
    negative.add(-std::numeric_limits<double>::denorm_min());
    CHECK(bits(negative.round()) == bits(-std::nextafter(1.0, 2.0)));
    FixedPointDigits<1> zero;
    zero.add(-0.0);
    CHECK(bits(zero.round()) == 0);
    // A total within the lowest word: the words below it that the rounding reads are absent.
    FixedPointDigits<> tiny;
    tiny.add(std::numeric_limits<double>::denorm_min());
    tiny.add(3 * std::numeric_limits<double>::denorm_min());
    tiny.add(-2 * std::numeric_limits<double>::denorm_min());
    CHECK(bits(tiny.round()) == 2);
    FixedPointDigits<> cancelled;
    cancelled.add(std::ldexp(1.0, -1060));
    cancelled.add(-std::ldexp(1.0, -1060));
    CHECK(bits(cancelled.round()) == 0);
}

TEST_CASE("the partials list grows past its start") {
    // Values a power of 2^60 apart stay separate partials; starting the list with room for one
    // entry makes it grow at almost every value.
    std::vector<double> v;
    for (int e = -1020; e <= 1000; e += 60) v.push_back(std::ldexp(1.0, e));
    v.push_back(std::numeric_limits<double>::infinity());  // partials only, as the module does
    v.push_back(-std::ldexp(1.0, 1000));
    const double full = exact_partials_sum(v.data(), v.size());
    CHECK(bits(exact_partials_sum(v.data(), v.size(), 1)) == bits(full));
    CHECK(bits(exact_partials_sum(v.data(), v.size() - 2, 1)) ==
          bits(exact_partials_sum(v.data(), v.size() - 2)));
    CHECK(bits(exact_partials_sum(v.data(), v.size() - 2, 2)) ==
          bits(exact_sum(v.data(), v.size() - 2)));
}

TEST_CASE("a short lane refuses more values than its bound covers") {
    kestrun::ShortExactLane lane;
    lane.add(1.0);
    lane.add(std::ldexp(1.0, -30));
    double out = 0.0;
    CHECK(lane.result(2, out));
    CHECK(out == 1.0 + std::ldexp(1.0, -30));
    CHECK_FALSE(lane.result(kestrun::kShortExactMaxCount + 1, out));
    kestrun::ShortExactLane overflow;
    overflow.add(std::numeric_limits<double>::infinity());
    CHECK_FALSE(overflow.result(1, out));
}

TEST_CASE("each reduction policy on the cancellation case") {
    const double v[] = {1e16, 1.0, -1e16};
    const double expected[] = {0.0, 1.0, 0.0, 1.0};
    for (std::int32_t policy = 0; policy < 4; ++policy) {
        CHECK(bits(kestrun::reduce_sum(v, 3, policy)) == bits(expected[policy]));
    }
    CHECK_THROWS_AS(kestrun::reduce_sum(v, 3, 4), std::invalid_argument);
    CHECK_THROWS_AS(kestrun::reduce_sum(v, 3, -1), std::invalid_argument);
}

TEST_CASE("FKS row counts are the same in chunks of any size") {
    // Rows are counted in chunks of 2^30 columns so that 32-bit lane counters cannot wrap; no
    // test input has that many columns, so the chunk is lowered to reach the chunking.
    std::mt19937_64 rng(9);
    std::uniform_int_distribution<std::int32_t> pos(0, 40);
    std::vector<std::int32_t> ra(500), rb(500);
    for (auto& x : ra) x = pos(rng);
    for (auto& x : rb) x = pos(rng);
    for (std::size_t from : {0u, 1u, 37u, 499u}) {
        const auto whole =
            kestrun::detail::row_counts(ra.data(), rb.data(), from, ra.size(), 20, 7);
        for (std::size_t chunk : {1u, 2u, 7u, 64u}) {
            const auto parts =
                kestrun::detail::row_counts(ra.data(), rb.data(), from, ra.size(), 20, 7, chunk);
            CHECK(parts.ones == whole.ones);
            CHECK(parts.penalties == whole.penalties);
        }
    }
}

TEST_CASE("name tables hold exactly their codes") {
    CHECK(kestrun::kReductionNames.holds(0));
    CHECK(kestrun::kReductionNames.holds(3));
    CHECK_FALSE(kestrun::kReductionNames.holds(4));
    CHECK_FALSE(kestrun::kReductionNames.holds(-1));
    CHECK(kestrun::kSelectionNames.holds(4));
    CHECK_FALSE(kestrun::kSelectionNames.holds(5));
    CHECK_THROWS_AS(kestrun::checked_selection(5), std::invalid_argument);
    CHECK_THROWS_AS(kestrun::checked_policy(-1), std::invalid_argument);
}

TEST_CASE("the core refuses counts beyond an int32") {
    CHECK_NOTHROW(kestrun::check_count(kestrun::kMaxCount, "too many"));
    CHECK_THROWS_WITH_AS(kestrun::check_count(kestrun::kMaxCount + 1, "too many"), "too many",
                         std::invalid_argument);
    CHECK_THROWS_AS(kestrun::check_list_counts(kestrun::kMaxCount, 1), std::invalid_argument);
}
