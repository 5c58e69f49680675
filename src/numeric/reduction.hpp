// Reproducible summation: four reduction policies as streaming accumulators.
//
// Every accumulator performs a fixed sequence of IEEE-754 double operations, each rounded on its
// own, so a given input order yields the same bits on every build. Nothing here may be rewritten
// in a way that changes the grouping of additions.
//
// Methods: Neumaier 1974 (compensated sum); Shewchuk 1997 (exact partials); Neal 2015, "xsum"
// (exact binned and fixed-point accumulation, see exact_sum.hpp).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/name_table.hpp"
#include "numeric/cpu_features.hpp"
#include "numeric/exact_sum.hpp"

namespace kestrun {

enum class Reduction : std::int32_t { naive = 0, neumaier = 1, pairwise = 2, exact = 3 };
inline constexpr NameTable<Reduction, 4> kReductionNames{{{{"naive", Reduction::naive},
                                                           {"neumaier", Reduction::neumaier},
                                                           {"pairwise", Reduction::pairwise},
                                                           {"exact", Reduction::exact}}}};

inline constexpr const char* kPolicyOutOfRange = "reduction policy out of range (expected 0..3)";

// Shared policy check: unsigned comparison so negative codes fail too.
Reduction checked_policy(std::int32_t code);

struct NaiveAccumulator {
    double sum = 0.0;

    void add(double x) { sum = sum + x; }
    double result() const { return sum; }
    void reset() { sum = 0.0; }
};

namespace detail {

// The correction of one Neumaier step, after = before + x: (big - after) + small, with big the
// operand of larger magnitude (`before` on equal magnitudes, x when either is NaN, where the
// ordered comparison is false). The operands are selected by mask rather than by a branch, which
// would mispredict whenever the comparison is a coin toss; the arithmetic is the same either way.
// Lane by lane, for a register of steps whose sums are already known.
template <class V, class VI>
__attribute__((always_inline)) inline V neumaier_correction(const V& before, const V& x,
                                                            const V& after) {
    const VI keep_before = magnitude<V, VI>(before) >= magnitude<V, VI>(x);
    const VI both = __builtin_bit_cast(VI, before) ^ __builtin_bit_cast(VI, x);
    const VI big = __builtin_bit_cast(VI, x) ^ (both & keep_before);
    const VI small = both ^ big;  // the other one
    return (__builtin_bit_cast(V, big) - after) + __builtin_bit_cast(V, small);
}

}  // namespace detail

struct NeumaierAccumulator {
    double sum = 0.0;
    double comp = 0.0;

    // One step in lane 0 of a baseline register: the mask and the selection stay in the vector
    // unit, where the sums are, instead of crossing to the integer one and back.
    void add(double x) {
        const double t = sum + x;
        const VBase y = detail::neumaier_correction<VBase, VBasei>(VBase{sum}, VBase{x}, VBase{t});
        comp = comp + y[0];
        sum = t;
    }
    double result() const { return comp + sum; }
    void reset() { sum = 0.0, comp = 0.0; }
};

// Naive sums over blocks of 128 values, merged like a binary counter over the block sequence.
// The stack is a fixed array: 64 levels hold far more blocks than a 64-bit count can address.
struct PairwiseAccumulator {
    static constexpr std::uint64_t kBlock = 128;
    static constexpr std::uint64_t kLevels = 64;

    double sums[kLevels] = {};
    std::uint64_t weights[kLevels] = {};
    std::uint64_t depth = 0;
    double partial = 0.0;
    std::uint64_t count = 0;

    void add(double x) {
        partial = partial + x;
        count = count + 1;
        if (count == kBlock) {
            push_block(partial);
            partial = 0.0;
            count = 0;
        }
    }

    // Merges one completed block sum into the stack. Callers that sum whole blocks themselves
    // (each from +0.0, left to right) call this directly; it is what add() does at a block end.
    void push_block(double block_sum) {
        std::uint64_t w = 1;
        double s = block_sum;
        while (depth > 0 && weights[depth - 1] == w) {
            depth = depth - 1;
            w = 2 * w;
            s = s + sums[depth];
        }
        if (depth < kLevels) {
            sums[depth] = s;
            weights[depth] = w;
            depth = depth + 1;
        }
    }

    double result() const {
        double total = 0.0;
        for (std::uint64_t d = depth; d > 0; --d) total = total + sums[d - 1];
        return partial + total;
    }

    // Entries above `depth` are never read, so only the live part returns to its start state.
    void reset() { depth = 0, partial = 0.0, count = 0; }
};

// A pairwise sum of at most one block of values is bit for bit the naive sum: the block is summed
// from +0.0 left to right, and closing it onto an empty stack only adds +0.0 to that sum, which
// changes no running sum started at +0.0 (such a sum is never -0.0). Every loop whose sequences
// are known to be that short takes the cheaper naive path through this test.
inline constexpr bool pairwise_is_naive(std::uint64_t max_length) {
    return max_length <= PairwiseAccumulator::kBlock;
}

// The exact sum of a stream, rounded once. The values are kept (inline while few, then in a
// buffer whose capacity survives reset()) and summed by exact_sum at result(), which gives the
// bits of the partials method without paying its growing list per value.
struct ExactAccumulator {
    static constexpr std::uint32_t kInline = 32;

    double head[kInline] = {};  // zeroed once per accumulator, so a moved one copies no garbage
    std::uint32_t count = 0;
    std::vector<double> spill;  // every value once the inline room ran out

    void add(double x) {
        if (count < kInline) {
            head[count++] = x;
            return;
        }
        if (spill.empty()) spill.assign(head, head + kInline);
        spill.push_back(x);
    }
    double result() const {
        return spill.empty() ? exact_sum(head, count) : exact_sum(spill.data(), spill.size());
    }
    void reset() { count = 0, spill.clear(); }
    // Room for sequences of up to n values, taken at once: growing by doubling would copy a long
    // sequence in steps too long to interrupt. Only the pages written are ever touched.
    void reserve(std::uint64_t n) {
        if (n > kInline && n <= spill.max_size()) spill.reserve(static_cast<std::size_t>(n));
    }
};

// The policy sum of values[0..n) in index order.
double policy_sum(const double* values, std::uint64_t n, Reduction policy);

// Python entry behind reduce_sum: policy check, then the policy sum.
double reduce_sum(const double* values, std::uint64_t n, std::int32_t policy);

// The one policy dispatch: calls fn with a start-state accumulator of the policy. `max_length`
// bounds the length of every sequence the accumulator will sum (between resets); pairwise sums no
// longer than a block then run as the naive sums they are.
template <class Fn>
decltype(auto) with_accumulator(Reduction policy, std::uint64_t max_length, Fn&& fn) {
    switch (policy) {
        case Reduction::naive:
            return fn(NaiveAccumulator{});
        case Reduction::neumaier:
            return fn(NeumaierAccumulator{});
        case Reduction::pairwise:
            if (pairwise_is_naive(max_length)) return fn(NaiveAccumulator{});
            return fn(PairwiseAccumulator{});
        case Reduction::exact:
            break;
    }
    ExactAccumulator exact;
    exact.reserve(max_length);
    return fn(std::move(exact));
}

template <class Fn>
decltype(auto) with_accumulator(Reduction policy, Fn&& fn) {
    return with_accumulator(policy, std::numeric_limits<std::uint64_t>::max(),
                            static_cast<Fn&&>(fn));
}

}  // namespace kestrun
