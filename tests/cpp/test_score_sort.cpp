// The score sort stage by stage, each against a stable comparison sort on descending_image: the
// insertion sort under each of its keys, the first pass at one lane and at the baseline's, the
// spread map, the radix fallback, the spread by value, and the whole sort down each of its paths.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "common/double_image.hpp"
#include "common/interrupt.hpp"
#include "margins/score_order.hpp"
#include "margins/score_radix.hpp"
#include "margins/score_sort.hpp"
#include "margins/score_spread.hpp"
#include "margins/score_summary.hpp"
#include "numeric/cpu_features.hpp"

namespace {

namespace ss = kestrun::score_sort;
using Scores = std::vector<double>;

// The stable descending sort every stage must give, bit for bit (-0.0 and +0.0 keep their order).
Scores reference(Scores v) {
    std::stable_sort(v.begin(), v.end(), [](double a, double b) {
        return kestrun::descending_image(a) < kestrun::descending_image(b);
    });
    return v;
}

bool same_bits(const Scores& a, const Scores& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    }
    return true;
}

// Lists of the shapes each stage meets: evenly spread, heavily tied, both zeros mixed in, over
// many binades, one dense cluster inside a wide range, and of one sign.
Scores make(std::mt19937_64& rng, std::size_t n, int shape) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> few(0, 7);
    Scores v(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (shape) {
            case 0:
                v[i] = unit(rng);
                break;
            case 1:
                v[i] = few(rng) * 0.25 - 1.0;
                break;
            case 2:
                v[i] = few(rng) < 3 ? (few(rng) % 2 ? 0.0 : -0.0) : unit(rng);
                break;
            case 3:
                v[i] = std::ldexp(unit(rng), few(rng) * 60 - 200);
                break;
            case 4:
                v[i] = few(rng) == 0 ? unit(rng) * 1e6 : 1.0 + unit(rng) * 1e-9;
                break;
            default:
                v[i] = std::fabs(unit(rng)) + 1e-300;
                break;
        }
    }
    return v;
}

constexpr int kShapes = 6;

}  // namespace

TEST_CASE("insertion sort is stable under each of its keys") {
    std::mt19937_64 rng(1);
    for (std::size_t n = 0; n <= 40; ++n) {
        for (int shape = 0; shape < kShapes; ++shape) {
            CAPTURE(n);
            CAPTURE(shape);
            const Scores v = make(rng, n, shape);
            Scores out(n);
            ss::insertion_sort_into(v.data(), out.data(), n);
            CHECK(same_bits(out, reference(v)));
            Scores in_place = v;
            ss::insertion_sort(in_place.data(), n);
            CHECK(same_bits(in_place, reference(v)));
            // A part of one sign may be ordered by the bits themselves.
            Scores positive = v;
            for (double& x : positive) x = std::fabs(x) + 1.0;
            ss::insertion_sort_into(positive.data(), out.data(), n, ss::kPositiveImage);
            CHECK(same_bits(out, reference(positive)));
            for (double& x : positive) x = -x;
            ss::insertion_sort_into(positive.data(), out.data(), n, ss::kNegativeImage);
            CHECK(same_bits(out, reference(positive)));
        }
    }
}

TEST_CASE("the first pass finds the same summary at one lane and at the baseline's") {
    std::mt19937_64 rng(2);
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    for (std::size_t n = 1; n <= 19; ++n) {
        for (int bad = -1; bad < 3; ++bad) {
            for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
                CAPTURE(n);
                CAPTURE(bad);
                CAPTURE(at);
                Scores v = make(rng, n, 2);
                if (bad >= 0) v[at] = specials[bad];
                kestrun::InterruptPoller poller;
                std::vector<int> numbered(n, 0);
                const auto count = [&](std::size_t i, std::size_t k) {
                    for (std::size_t j = i; j < i + k; ++j) ++numbered[j];
                };
                const ss::ScoreSummary one =
                    ss::summarize<kestrun::V1, kestrun::V1i, true>(v.data(), n, poller, count);
                const ss::ScoreSummary base =
                    ss::summarize<kestrun::VBase, kestrun::VBasei, true>(v.data(), n, poller);
                CHECK(std::all_of(numbered.begin(), numbered.end(), [](int c) { return c == 1; }));
                CHECK(one.finite == (bad < 0));
                CHECK(base.finite == one.finite);
                if (bad >= 0) continue;
                const auto [least, greatest] = std::minmax_element(v.begin(), v.end());
                CHECK(one.least == *least);
                CHECK(one.greatest == *greatest);
                CHECK(base.least == one.least);
                CHECK(base.greatest == one.greatest);
                const auto zeros = static_cast<std::size_t>(
                    std::count_if(v.begin(), v.end(), [](double x) { return x == 0.0; }));
                const auto positive = static_cast<std::size_t>(
                    std::count_if(v.begin(), v.end(), [](double x) { return x > 0.0; }));
                CHECK(one.zeros == zeros);
                CHECK(one.positive == positive);
                CHECK(base.zeros == zeros);
                CHECK(base.positive == positive);
            }
        }
    }
}

TEST_CASE("the spread map is monotone and refuses what a double cannot span") {
    ss::SpreadMap map{};
    CHECK_FALSE(ss::spread_map(1.0, 1.0, 64, map));
    CHECK_FALSE(ss::spread_map(-1e308, 1e308, 64, map));  // the span overflows
    CHECK_FALSE(ss::spread_map(0.0, std::numeric_limits<double>::denorm_min(), 1024, map));
    CHECK(ss::spread_map(-3.0, 5.0, 1000, map));
    std::mt19937_64 rng(3);
    Scores v = make(rng, 5000, 0);
    for (double& x : v) x *= 4.0;
    std::sort(v.begin(), v.end(), [](double a, double b) { return a > b; });
    std::uint32_t previous = 0;
    for (const double x : v) {
        const std::uint32_t b = map(x);
        CHECK(b >= previous);
        CHECK(b <= 999u);
        previous = b;
    }
    CHECK(map(5.0) == 0u);
    CHECK(map(-3.0) == 999u);
    CHECK(map(0.0) == map(-0.0));
}

TEST_CASE("the radix fallback and the spread by value sort as the stable sort does") {
    std::mt19937_64 rng(4);
    for (const std::size_t n :
         {std::size_t{1} << 15, (std::size_t{1} << 15) + 17, (std::size_t{1} << 17) + 3}) {
        for (int shape = 0; shape < kShapes; ++shape) {
            CAPTURE(n);
            CAPTURE(shape);
            const Scores v = make(rng, n, shape);
            const Scores want = reference(v);
            kestrun::InterruptPoller poller;
            Scores out(n);
            ss::radix_sorted_desc(v, out.data(), poller);
            CHECK(same_bits(out, want));
            const ss::ScoreSummary range =
                ss::summarize<kestrun::VBase, kestrun::VBasei, false>(v.data(), n, poller);
            Scores spread(n);
            ss::spread_sorted_desc(v, range, spread.data(), poller);
            CHECK(same_bits(spread, want));
        }
    }
}

TEST_CASE("the spread by value handles short lists, one part, and piles") {
    std::mt19937_64 rng(5);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32},
                                std::size_t{33}, std::size_t{1000}, std::size_t{40000}}) {
        for (int shape = 0; shape < kShapes; ++shape) {
            CAPTURE(n);
            CAPTURE(shape);
            const Scores v = make(rng, n, shape);
            kestrun::InterruptPoller poller;
            const ss::ScoreSummary range =
                n ? ss::summarize<kestrun::VBase, kestrun::VBasei, false>(v.data(), n, poller)
                  : ss::ScoreSummary{0.0, 0.0, true, 0, 0};
            Scores out(n);
            ss::spread_sorted_desc(v, range, out.data(), poller);
            CHECK(same_bits(out, reference(v)));
        }
    }
}

TEST_CASE("the whole sort takes each path to the stable sort's output") {
    std::mt19937_64 rng(6);
    // Short and long lists of every shape: the sampled path, the summary first, and the split
    // around many zeros (shape 2 holds about three eighths of zeros).
    for (const std::size_t n : {std::size_t{5}, std::size_t{4000}, std::size_t{70000}}) {
        for (int shape = 0; shape < kShapes; ++shape) {
            CAPTURE(n);
            CAPTURE(shape);
            const Scores v = make(rng, n, shape);
            Scores out(n);
            kestrun::sort_scores_desc(v, out.data());
            CHECK(same_bits(out, reference(v)));
        }
    }
    Scores bad = make(rng, 70000, 0);
    bad[69999] = std::numeric_limits<double>::infinity();
    Scores out(bad.size());
    CHECK_THROWS_AS(kestrun::sort_scores_desc(bad, out.data()), std::invalid_argument);
}
