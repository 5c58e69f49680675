// The tie walks stage by stage, each against the plain walk of its definition: each rank's reach
// at the baseline's register and at AVX2's (where the machine has it), what a pass gathers from
// the counts, the windows written from them, and the refusal of lists that do not descend.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "check.hpp"
#include "margins/tie_walk.hpp"
#include "numeric/cpu_features.hpp"

namespace {

namespace tw = kestrun::tie_walk;
using Scores = std::vector<double>;
using Windows = std::vector<std::pair<std::int32_t, std::int32_t>>;

// Descending lists whose neighbour gaps are drawn around tau: runs of ties, exact ties, gaps of
// exactly tau, and long windows that reach past kReach ranks.
Scores descending(std::mt19937_64& rng, std::size_t n, double tau, int shape) {
    std::uniform_int_distribution<int> pick(0, 9);
    Scores v(n);
    double x = 1000.0;
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = x;
        const int p = pick(rng);
        if (shape == 0) x -= p < 4 ? 0.0 : (p < 7 ? tau : 2 * tau);  // ties and exact tau gaps
        if (shape == 1) x -= tau / 8;                                // one long window
        if (shape == 2) x -= p * tau / 3;                            // gaps spread around tau
    }
    return v;
}

Windows plain_cliques(const Scores& s, double tau) {
    Windows w;
    tw::walk_cliques(std::span<const double>(s), tau,
                     [&](std::int32_t lo, std::int32_t hi) { w.emplace_back(lo, hi); });
    return w;
}

// What scan_ranks must give: the descending test and each rank's count, by the walk's own test.
bool plain_scan(const Scores& v, std::int32_t lo, std::int32_t hi, double tau,
                std::vector<std::int64_t>& reach) {
    bool descending = true;
    for (std::int32_t i = lo; i < hi; ++i) {
        descending &= v[i] >= v[i + 1] && v[i] - v[i] == 0.0;
        std::int64_t within = 0;
        for (int k = 1; k <= tw::kReach; ++k) within += v[i] - v[i + k] <= tau;
        reach[i - lo] = within;
    }
    return descending;
}

}  // namespace

TEST_CASE("each rank's reach is the plain count at every level, at register edges") {
    std::mt19937_64 rng(5);
    const double tau = 0.5;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int shape = 0; shape < 3; ++shape) {
        for (std::int32_t m = 0; m <= 13; ++m) {
            for (int spoil = -1; spoil < 3; ++spoil) {
                CAPTURE(shape);
                CAPTURE(m);
                CAPTURE(spoil);
                Scores v =
                    descending(rng, static_cast<std::size_t>(m + tw::kReach + 1), tau, shape);
                // A rise, a NaN at the first and the last scanned rank.
                if (spoil == 0 && m > 1) std::swap(v[m / 2], v[m / 2 + 1]);
                if (spoil == 1 && m > 0) v[0] = nan;
                if (spoil == 2 && m > 0) v[static_cast<std::size_t>(m - 1)] = nan;
                std::vector<std::int64_t> want(static_cast<std::size_t>(m) + 1);
                const bool want_descending = plain_scan(v, 0, m, tau, want);
                // The level chosen at load, then the baseline.
                for (int baseline = 0; baseline < 2; ++baseline) {
                    CAPTURE(baseline);
                    std::optional<kestrun::testing::BaselineKernels> level;
                    if (baseline == 1) level.emplace();
                    std::vector<std::int64_t> got(want.size());
                    CHECK(tw::scan_ranks<true>(v.data(), 0, m, tau, got.data()) == want_descending);
                    if (spoil < 1) CHECK(got == want);
                    CHECK(tw::scan_ranks<false>(v.data(), 0, m, tau, nullptr) == want_descending);
                }
            }
        }
    }
}

TEST_CASE("a descending walk gathers and writes the plain walk's windows") {
    std::mt19937_64 rng(6);
    // Lengths around kReach and around a block of counts, so both the counted ranks and the
    // walked tail are met, ending inside a block and at its edge.
    const std::size_t lengths[] = {0,  1,    2,    3,    4,    5,    6,    9,
                                   17, 2047, 2048, 2049, 2052, 2053, 4100, 6000};
    for (const double tau : {0.0, 0.5, 1e9}) {
        for (int shape = 0; shape < 3; ++shape) {
            for (const std::size_t n : lengths) {
                CAPTURE(tau);
                CAPTURE(shape);
                CAPTURE(n);
                const Scores v = descending(rng, n, tau == 0.0 ? 1.0 : tau, shape);
                const std::span<const double> s(v);
                const Windows want = plain_cliques(v, tau);
                tw::Tally counted;
                std::vector<std::uint8_t> kept(n);
                CHECK(tw::gather_descending<tw::Gather::count>(s, tau, counted, kept.data()));
                CHECK(counted.count == want.size());
                std::vector<std::int32_t> flat(2 * counted.count + 2);
                flat.resize(tw::write_cliques(s, tau, kept.data(), flat.data()));
                Windows got;
                for (std::size_t i = 0; i + 1 < flat.size(); i += 2)
                    got.emplace_back(flat[i], flat[i + 1]);
                CHECK(got == want);
                tw::Tally widest;
                CHECK(tw::gather_descending<tw::Gather::widest>(s, tau, widest));
                std::int32_t largest = 0;
                for (const auto& [lo, hi] : want) largest = std::max(largest, hi - lo);
                CHECK(widest.widest == largest);
            }
        }
    }
}

TEST_CASE("a list that does not descend, or holds a non-finite score, is sent back") {
    std::mt19937_64 rng(7);
    for (const std::size_t n : {std::size_t{2}, std::size_t{7}, std::size_t{3000}}) {
        for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            CAPTURE(n);
            CAPTURE(at);
            Scores rising = descending(rng, n, 0.5, 2);
            rising[at] = 2000.0 + static_cast<double>(at);  // above its upper neighbour
            Scores infinite = descending(rng, n, 0.5, 0);
            infinite[at] = -std::numeric_limits<double>::infinity();
            for (const Scores* v : {&rising, &infinite}) {
                tw::Tally t;
                std::vector<std::uint8_t> kept(n);
                const bool first_rank_rising = v == &rising && at == 0;
                // A rise at rank 0 only makes rank 0 the highest: the list still descends.
                CHECK(tw::gather_descending<tw::Gather::count>(std::span<const double>(*v), 0.5, t,
                                                               kept.data()) == first_rank_rising);
            }
        }
    }
}

TEST_CASE("the longest chain is the plain walk's") {
    std::mt19937_64 rng(8);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{999}}) {
        for (int shape = 0; shape < 3; ++shape) {
            CAPTURE(n);
            CAPTURE(shape);
            const Scores v = descending(rng, n, 0.5, shape);
            std::int32_t longest = 0;
            std::int32_t start = 0;
            for (std::int32_t i = 1; i <= static_cast<std::int32_t>(n); ++i) {
                if (i == static_cast<std::int32_t>(n) || v[i - 1] - v[i] > 0.5) {
                    longest = std::max(longest, i - start);
                    start = i;
                }
            }
            CHECK(tw::longest_chain(std::span<const double>(v), 0.5) == longest);
        }
    }
}
