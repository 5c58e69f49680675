// Every entry that runs a dispatched kernel, at each level this machine has, in one process: the
// AVX2 kernels (where the processor has them) and the baseline ones (BaselineKernels), held to
// the same bits, or the same error, on inputs at register and block edges. The scalar level is
// its own build (KESTRUN_PORTABLE_ONLY), which `make cross` holds to the same digest.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "index/native_index.hpp"
#include "margins/margins.hpp"
#include "margins/ties.hpp"
#include "numeric/cpu_features.hpp"
#include "numeric/finite.hpp"
#include "numeric/reduction.hpp"
#include "ranking/ranker.hpp"

namespace {

using Bits = std::vector<std::uint64_t>;

template <class T>
Bits bits_of(const T& values) {
    Bits out;
    for (const auto v : values) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) {
            out.push_back(std::bit_cast<std::uint64_t>(v));
        } else {
            out.push_back(static_cast<std::uint64_t>(v));
        }
    }
    return out;
}

// What a call gives, as bits, or the message it throws.
struct Outcome {
    Bits bits;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome(const std::function<Bits()>& call) {
    try {
        return {call(), ""};
    } catch (const std::exception& e) {
        return {{}, e.what()};
    }
}

// The call at the level chosen at load and at the baseline; the same outcome at both.
void same_at_every_level(const std::function<Bits()>& call) {
    const Outcome chosen = outcome(call);
    Outcome baseline;
    {
        const kestrun::testing::BaselineKernels only_baseline;
        CHECK(!kestrun::cpu_has_avx2());
        baseline = outcome(call);
    }
    CHECK(chosen == baseline);
    CHECK(outcome(call) == chosen);  // and the level chosen at load is back
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lengths around registers of 2 and 4 lanes, blocks of 16, groups and poll blocks.
const std::size_t kLengths[] = {0,    1,    2,    3,    4,    5,    7,    8,    9,    15,  16,
                                17,   31,   33,   63,   64,   65,   127,  129,  255,  256, 257,
                                1023, 1024, 1025, 4095, 4096, 4097, 8191, 8193, 65537};

std::vector<double> mixed(std::mt19937_64& rng, std::size_t n, int shape) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-60, 60);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (shape) {
            case 0:
                v[i] = unit(rng);
                break;
            case 1:
                v[i] = std::ldexp(unit(rng), exponent(rng));  // many binades: rounding at every add
                break;
            case 2:
                v[i] = (i % 3 == 0) ? 1e16 : (i % 3 == 1 ? 1.0 : -1e16);  // cancellation
                break;
            default:
                v[i] = std::numeric_limits<double>::max() / 3 * (i % 2 ? 1 : -1);  // overflow
                break;
        }
    }
    return v;
}

}  // namespace

TEST_CASE("the levels this machine has") {
    // Without AVX2 each comparison below holds the baseline to itself: said, not hidden.
    if (!kestrun::cpu_has_avx2())
        std::cout << "note: no AVX2 kernels here; the level tests compare the baseline alone\n";
    CHECK(true);
}

TEST_CASE("every reduction policy gives the same bits at every level") {
    std::mt19937_64 rng(11);
    for (const std::size_t n : kLengths) {
        for (int shape = 0; shape < 4; ++shape) {
            for (int spoil = -1; spoil < 3; ++spoil) {
                std::vector<double> v = mixed(rng, n, shape);
                if (spoil >= 0 && n > 0)
                    v[spoil == 0 ? 0 : (spoil == 1 ? n / 2 : n - 1)] = spoil == 1 ? kNaN : kInf;
                for (std::int32_t policy = 0; policy < 4; ++policy) {
                    CAPTURE(n);
                    CAPTURE(shape);
                    CAPTURE(spoil);
                    CAPTURE(policy);
                    same_at_every_level([&] {
                        return bits_of(
                            std::vector<double>{kestrun::reduce_sum(v.data(), v.size(), policy)});
                    });
                }
            }
        }
    }
}

TEST_CASE("the finite check refuses the same lists at every level") {
    std::mt19937_64 rng(12);
    for (const std::size_t n : kLengths) {
        for (const std::size_t at : {std::size_t{0}, n / 3, n - 1, n}) {
            for (const double bad : {kNaN, kInf, -kInf}) {
                if (n == 0 && at != n) continue;
                CAPTURE(n);
                CAPTURE(at);
                std::vector<double> v = mixed(rng, n, 0);
                if (at < n) v[at] = bad;
                same_at_every_level([&] {
                    kestrun::check_finite_scores(v);
                    return Bits{};
                });
            }
        }
    }
}

TEST_CASE("scoring gives the same bits at every level, each policy and algorithm") {
    std::mt19937_64 rng(13);
    const std::int32_t n_docs = 3001;
    const std::int32_t n_terms = 40;
    std::uniform_int_distribution<int> width(0, 9);
    std::uniform_int_distribution<std::int32_t> term(0, n_terms - 1);
    std::vector<std::int64_t> indptr{0};
    std::vector<std::int32_t> indices;
    std::vector<double> values;
    for (std::int32_t d = 0; d < n_docs; ++d) {
        std::vector<std::int32_t> row;
        for (int k = width(rng); k > 0; --k) row.push_back(term(rng));
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        for (const std::int32_t t : row) {
            indices.push_back(t);
            values.push_back(mixed(rng, 1, 1 + d % 2)[0] + 2.0);
        }
        indptr.push_back(static_cast<std::int64_t>(indices.size()));
    }
    for (std::int32_t policy = 0; policy < 4; ++policy) {
        kestrun::NativeIndex index(indptr, indices, values, n_docs, n_terms, policy);
        for (int terms = 1; terms <= 30; terms += 7) {
            std::vector<std::int32_t> q;
            for (std::int32_t t = 0; t < n_terms && static_cast<int>(q.size()) < terms;
                 t += 1 + t % 3)
                q.push_back(t);
            const std::vector<double> qv = mixed(rng, q.size(), 1);
            std::vector<double> q_values(qv.size());
            std::transform(qv.begin(), qv.end(), q_values.begin(),
                           [](double x) { return std::fabs(x) + 0.5; });
            for (std::int32_t algorithm = 0; algorithm < 2; ++algorithm) {
                CAPTURE(policy);
                CAPTURE(terms);
                CAPTURE(algorithm);
                same_at_every_level([&] { return bits_of(index.score(q, q_values, algorithm)); });
            }
        }
    }
}

TEST_CASE("rankings, top lists, sorted scores and ties are the same at every level") {
    std::mt19937_64 rng(14);
    const std::int32_t n = 20011;  // past the streaming top_k's least length
    std::vector<std::int32_t> ranks(static_cast<std::size_t>(n));
    std::vector<std::int32_t> id_ranks(static_cast<std::size_t>(n));
    for (std::int32_t d = 0; d < n; ++d) {
        ranks[static_cast<std::size_t>(d)] = d % 7;
        id_ranks[static_cast<std::size_t>(d)] = (d * 7919) % n;
    }
    const std::vector<std::int32_t> priority{0};
    kestrun::NativeRanker ranker(ranks, id_ranks, priority, 1);
    std::uniform_int_distribution<int> few(0, 50);
    for (int shape = 0; shape < 3; ++shape) {
        std::vector<double> scores(static_cast<std::size_t>(n));
        for (auto& s : scores) {
            const int f = few(rng);
            s = shape == 0 ? f * 0.125 : (shape == 1 ? (f < 45 ? 0.0 : f * 0.5) : f - 25.0);
        }
        CAPTURE(shape);
        same_at_every_level([&] { return bits_of(ranker.rank(scores, 0)); });
        for (const std::int32_t m : {1, 10, 100, 313}) {
            CAPTURE(m);
            same_at_every_level([&] { return bits_of(ranker.top_k(scores, m, 3)); });
        }
        const auto desc = kestrun::sorted_scores_desc(scores);
        same_at_every_level([&] { return bits_of(kestrun::sorted_scores_desc(scores)); });
        for (const double tau : {0.0, 0.125, 0.3, 1e9}) {
            for (const std::size_t length : {std::size_t{5}, std::size_t{2051}, desc.size()}) {
                CAPTURE(tau);
                CAPTURE(length);
                const std::span<const double> s(desc.data(), length);
                same_at_every_level([&] { return bits_of(kestrun::tie_chains(s, tau)); });
                same_at_every_level([&] { return bits_of(kestrun::tie_cliques(s, tau)); });
                same_at_every_level([&] {
                    return bits_of(std::vector<double>{kestrun::chain_inflation_ratio(s, tau)});
                });
            }
        }
        // A list that does not descend takes the plain walk at every level.
        same_at_every_level([&] { return bits_of(kestrun::tie_cliques(scores, 0.125)); });
    }
}
