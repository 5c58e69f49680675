// Reproducible summation: four reduction policies as streaming accumulators.
//
// Every accumulator performs a fixed sequence of IEEE-754 double operations, each rounded on its
// own, so a given input order yields the same bits on every build. Nothing here may be rewritten
// in a way that changes the grouping of additions.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrun {

enum class Reduction : std::int32_t { naive = 0, neumaier = 1, pairwise = 2, exact = 3 };

inline constexpr const char* kPolicyOutOfRange = "reduction policy out of range (expected 0..3)";

// Shared policy check: unsigned comparison so negative codes fail too.
Reduction checked_policy(std::int32_t code);

struct NaiveAccumulator {
    double sum = 0.0;

    void add(double x) { sum = sum + x; }
    double result() const { return sum; }
};

struct NeumaierAccumulator {
    double sum = 0.0;
    double comp = 0.0;

    void add(double x) {
        const double t = sum + x;
        // Both corrections are plain IEEE operations; selecting one keeps the order of each.
        // A NaN operand makes the comparison false and takes the second form.
        const double big_sum = (sum - t) + x;
        const double big_x = (x - t) + sum;
        comp = comp + ((std::fabs(sum) >= std::fabs(x)) ? big_sum : big_x);
        sum = t;
    }
    double result() const { return comp + sum; }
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
};

// Shewchuk's non-overlapping partials, rounded once with the half-even correction.
struct ExactAccumulator {
    std::vector<double> partials;

    void add(double x) {
        std::size_t i = 0;
        const std::size_t n = partials.size();
        double* p = partials.data();
        for (std::size_t k = 0; k < n; ++k) {
            double y = p[k];
            if (std::fabs(y) > std::fabs(x)) {
                const double tmp = x;
                x = y;
                y = tmp;
            }
            const double hi = x + y;
            const double lo = y - (hi - x);
            if (lo != 0.0) p[i++] = lo;  // NaN compares unequal, so it is kept
            x = hi;
        }
        partials.resize(i);
        if (x != 0.0) partials.push_back(x);
    }

    double result() const {
        const std::size_t n = partials.size();
        if (n == 0) return 0.0;
        std::size_t j = n - 1;
        double hi = partials[j];
        double lo = 0.0;
        while (j > 0) {
            --j;
            const double x = hi;
            const double y = partials[j];
            hi = x + y;
            const double yr = hi - x;
            lo = y - yr;
            if (lo != 0.0) break;
        }
        if (j > 0 && ((lo < 0.0 && partials[j - 1] < 0.0) || (lo > 0.0 && partials[j - 1] > 0.0))) {
            const double y = lo * 2.0;
            const double x = hi + y;
            const double yr = x - hi;
            if (y == yr) hi = x;
        }
        return hi;
    }
};

// The policy sum of values[0..n) in index order.
double policy_sum(const double* values, std::uint64_t n, Reduction policy);

// Python entry behind reduce_sum: policy check, then the policy sum.
double reduce_sum(const double* values, std::uint64_t n, std::int32_t policy);

// Calls fn with a default-constructed accumulator of the given policy.
template <class Fn>
decltype(auto) with_accumulator(Reduction policy, Fn&& fn) {
    switch (policy) {
        case Reduction::naive: return fn(NaiveAccumulator{});
        case Reduction::neumaier: return fn(NeumaierAccumulator{});
        case Reduction::pairwise: return fn(PairwiseAccumulator{});
        case Reduction::exact: break;
    }
    return fn(ExactAccumulator{});
}

}  // namespace kestrun
