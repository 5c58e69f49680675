#include "numeric/exact_sum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "common/interrupt.hpp"
#include "common/quiet_nan.hpp"
#include "numeric/cpu_features.hpp"
#include "numeric/fixed_point.hpp"
#include "numeric/lanes.hpp"

namespace kestrun {

namespace {

inline std::uint64_t to_bits(double x) { return std::bit_cast<std::uint64_t>(x); }

using detail::kMagnitudeLimit;
using detail::kUnitRoundoff;

// ---- the partials steps (stage 3, and every short input) ---------------------------------------

// One grow step on p[0..len); p must have room for one more entry. Returns true when a NaN
// partial was stored, after which the rounded result is NaN whatever is added later.
inline bool partials_add(double* p, std::size_t& len, double x) {
    std::size_t i = 0;
    bool nan = false;
    for (std::size_t k = 0; k < len; ++k) {
        double y = p[k];
        if (std::fabs(y) > std::fabs(x)) {
            const double tmp = x;
            x = y;
            y = tmp;
        }
        const double hi = x + y;
        const double lo = y - (hi - x);
        if (lo != 0.0) {  // NaN compares unequal, so it is kept
            p[i++] = lo;
            nan |= lo != lo;
        }
        x = hi;
    }
    len = i;
    if (x != 0.0) {
        p[len++] = x;
        nan |= x != x;
    }
    return nan;
}

// The rounding of the partials, with the half-even correction across them.
inline double partials_result(const double* p, std::size_t n) {
    if (n == 0) return 0.0;
    std::size_t j = n - 1;
    double hi = p[j];
    double lo = 0.0;
    while (j > 0) {
        --j;
        const double x = hi;
        const double y = p[j];
        hi = x + y;
        const double yr = hi - x;
        lo = y - yr;
        if (lo != 0.0) break;
    }
    if (j > 0 && ((lo < 0.0 && p[j - 1] < 0.0) || (lo > 0.0 && p[j - 1] > 0.0))) {
        const double y = lo * 2.0;
        const double x = hi + y;
        const double yr = x - hi;
        if (y == yr) hi = x;
    }
    return hi;
}

// ---- stage 2: exact fixed-point digits (numeric/fixed_point.hpp), fed through bins ----------

using Digits = FixedPointDigits<>;

// Values binned by sign and exponent field (the top 12 bits of a double, so a bin's key costs one
// shift): each bin holds an exact integer sum of 53-bit mantissas. At most 2048 values go in
// between flushes into the digits (2048 * (2^53 - 1) < 2^64), and a mask of the groups of 64 bins
// that were touched keeps the flush to those groups.
class Bins {
public:
    static constexpr std::uint64_t kWindow = 2048;

    Bins() : sums_(new std::uint64_t[kBins]()) {}

    // At most kWindow values. Returns false, having added them, when they may hold a non-finite
    // value or when the magnitudes added so far may sum above 2^1019: this accumulator is exact
    // only below that, and the caller must then look at the whole input.
    bool add_window(const double* v, std::uint64_t n) {
        std::uint64_t* sums = sums_.get();
        // Every value gets the hidden bit here, and two masks of touched groups take turns, so
        // that no value waits on the previous one's mask.
        std::uint64_t used_even = 0;
        std::uint64_t used_odd = 0;
        std::uint64_t i = 0;
        for (; i + 2 <= n; i += 2) {
            const std::uint64_t b0 = to_bits(v[i]);
            const std::uint64_t b1 = to_bits(v[i + 1]);
            sums[b0 >> 52] += (b0 & kFraction) | kHidden;
            used_even |= std::uint64_t{1} << (b0 >> 58);
            sums[b1 >> 52] += (b1 & kFraction) | kHidden;
            used_odd |= std::uint64_t{1} << (b1 >> 58);
        }
        if (i < n) {
            const std::uint64_t b = to_bits(v[i]);
            sums[b >> 52] += (b & kFraction) | kHidden;
            used_even |= std::uint64_t{1} << (b >> 58);
        }
        std::uint64_t used = used_even | used_odd;
        // Zeros and subnormals (exponent field 0, groups 0 and 32) have no hidden bit: count them
        // and take it back.
        if ((used & kZeroFieldGroups) != 0) {
            std::uint64_t count[2] = {};
            for (std::uint64_t k = 0; k < n; ++k) {
                const std::uint64_t b = to_bits(v[k]);
                count[b >> 63] += ((b >> 52) & 0x7ffu) == 0;
            }
            sums[0] -= count[0] << 52;
            sums[kSignKey] -= count[1] << 52;
        }
        // Group g holds exponent fields 64 (g mod 32) .. 64 (g mod 32) + 63.
        const std::uint64_t fields = (used | (used >> 32)) & 0xffffffffu;
        const int top_group = 63 - std::countl_zero(fields | 1u);
        magnitude_bound_ += std::ldexp(static_cast<double>(n), 64 * top_group + 64 - 1023);
        const bool safe = top_group < 31 && magnitude_bound_ <= kMagnitudeLimit;
        while (used != 0) {
            const std::uint32_t group = static_cast<std::uint32_t>(std::countr_zero(used));
            used &= used - 1;
            for (std::uint32_t key = group * 64; key < group * 64 + 64; ++key) {
                if (sums[key] != 0) flush(key);
            }
        }
        return safe;
    }

    double round() { return digits_.round(); }

private:
    static constexpr std::uint32_t kBins = 4096;
    static constexpr std::uint32_t kSignKey = 2048;  // the sign bit of a key
    static constexpr std::uint64_t kZeroFieldGroups = (std::uint64_t{1} << 32) | 1u;
    static constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
    static constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;

    void flush(std::uint32_t key) {
        const std::uint32_t e = key & 0x7ffu;
        digits_.add_scaled(sums_[key], (e != 0 ? e : 1u) - 1u, key >= kSignKey);
        sums_[key] = 0;
    }

    std::unique_ptr<std::uint64_t[]> sums_;
    Digits digits_;
    double magnitude_bound_ = 0.0;
};

// Inputs below this length add straight into the digits; longer ones pay for the bins once.
constexpr std::uint64_t kBinnedFrom = 8192;

// Whether the input is finite with magnitudes summing to at most 2^1019.
bool within_limit(const double* v, std::uint64_t n) {
    double a = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) a = a + std::fabs(v[i]);
    return a <= kMagnitudeLimit;
}

// Stage 2 over the whole input. `checked` says the caller has seen every value (finite, within
// the limit); otherwise a window that may break those conditions sends the input to a full check.
bool fixed_point_sum(const double* v, std::uint64_t n, bool checked, double& out) {
    InterruptPoller poller;
    if (n < kBinnedFrom && checked) {
        Digits digits;
        for (std::uint64_t i = 0; i < n; ++i) digits.add(v[i]);
        out = digits.round();
        return true;
    }
    Bins bins;
    for (std::uint64_t i = 0; i < n; i += Bins::kWindow) {
        const std::uint64_t k = std::min(Bins::kWindow, n - i);
        if (!bins.add_window(v + i, k) && !checked) {
            if (!within_limit(v, n)) return false;
            checked = true;
        }
        poller.advance(k);
    }
    out = bins.round();
    return true;
}

// ---- stage 1: two-sum lanes ---------------------------------------------------------------------

// Lane l takes the values at positions l, l + W, l + 2W, ...: s its running sum, c the rounded sum
// of its exact two-sum errors, e the sum of the magnitudes of c after each step (each addition to
// c errs by at most u |c|, so u e bounds what c misses) and a the sum of the values' magnitudes
// (non-finite once a value is, and the overflow guard).
template <int W>
struct Lanes {
    double s[W];
    double c[W];
    double e[W];
    double a[W];
};

// The lanes' steps, V a double (one lane a step) or a register of lanes: W / width(V) registers
// advance side by side, each lane by lane_add's steps and then e.
template <class V, class VI, int W>
__attribute__((always_inline)) inline void lanes_steps(Lanes<W>& st, const double* v,
                                                       std::uint64_t groups) {
    constexpr int kWidth = lanes::kWidth<V>;
    constexpr int kRegisters = W / kWidth;
    static_assert(kRegisters * kWidth == W);
    V s[kRegisters], c[kRegisters], e[kRegisters], a[kRegisters];
    for (int j = 0; j < kRegisters; ++j) {
        s[j] = lanes::load<V>(st.s + j * kWidth);
        c[j] = lanes::load<V>(st.c + j * kWidth);
        e[j] = lanes::load<V>(st.e + j * kWidth);
        a[j] = lanes::load<V>(st.a + j * kWidth);
    }
    for (std::uint64_t g = 0; g < groups; ++g) {
        const double* p = v + g * W;
#pragma GCC unroll 8
        for (int j = 0; j < kRegisters; ++j) {
            const V x = lanes::load<V>(p + j * kWidth);
            detail::lane_add(s[j], c[j], a[j], x, detail::magnitude<V, VI>(x));
            e[j] = e[j] + detail::magnitude<V, VI>(c[j]);
        }
    }
    for (int j = 0; j < kRegisters; ++j) {
        lanes::store(st.s + j * kWidth, s[j]);
        lanes::store(st.c + j * kWidth, c[j]);
        lanes::store(st.e + j * kWidth, e[j]);
        lanes::store(st.a + j * kWidth, a[j]);
    }
}

// Eight lanes where registers hold four, four below.
template <class L>
constexpr int kLevelLanes = lanes::kWidth<typename L::V> == 4 ? 8 : 4;

template <class L>
__attribute__((always_inline)) inline void level_steps(Lanes<kLevelLanes<L>>& st, const double* v,
                                                       std::uint64_t groups) {
    lanes_steps<typename L::V, typename L::VI, kLevelLanes<L>>(st, v, groups);
}

KESTRUN_KERNEL_LEVELS(lanes_pass, level_steps)

// Where the input goes next: fixed_point_checked once every value was seen finite and within the
// magnitude limit, fixed_point when the lanes stopped early.
enum class Stage { done, fixed_point_checked, fixed_point, partials };

using detail::two_sum;

// The lanes combined: exact sum = S + (every two-sum error). C approximates the errors; the
// lanes' own roundings miss at most u * sum(e), the 2W combining additions at most u * 2W * E.
// `bound` is twice that first-order bound, which covers the neglected higher-order terms and the
// roundings of the bound itself, plus a constant that keeps it safe where its products would
// underflow (tiny sums then always take the exact accumulator).
struct Combined {
    double r;      // the candidate result, rounded S + C
    double t;      // exactly S + C - r
    double bound;  // on |exact sum - (S + C)|
};

template <int W>
Combined combine(const Lanes<W>& st) {
    double S = st.s[0];
    double C = st.c[0];
    double lane_drift = st.e[0];
    double E = std::fabs(st.c[0]);
    for (int l = 1; l < W; ++l) {
        double err;
        two_sum(S, st.s[l], S, err);
        C = C + st.c[l];
        C = C + err;
        lane_drift = lane_drift + st.e[l];
        E = E + std::fabs(st.c[l]) + std::fabs(err);
    }
    Combined out;
    two_sum(S, C, out.r, out.t);
    out.bound = 2.0 * kUnitRoundoff * (lane_drift + static_cast<double>(2 * W + 2) * E) + 0x1p-1000;
    return out;
}

// Accepts the candidate when the bound proves it is the correctly rounded exact sum and not a tie.
template <int W>
Stage lanes_finish(const Lanes<W>& st, double& out) {
    double total_magnitude = 0.0;
    for (int l = 0; l < W; ++l) total_magnitude = total_magnitude + st.a[l];
    if (!(total_magnitude <= kMagnitudeLimit)) return Stage::partials;
    const Combined k = combine(st);
    if (k.r == 0.0) return Stage::fixed_point_checked;
    if (detail::rounding_proven<double, std::int64_t>(k.r, k.t, k.bound)) {
        out = k.r;
        return Stage::done;
    }
    return Stage::fixed_point_checked;
}

// Heavy cancellation shows early: when the bound on a prefix is far above its candidate, the
// whole input will almost surely need the exact accumulator, so the lanes stop there. Only speed
// depends on this guess.
template <int W>
bool hopeless(const Lanes<W>& st) {
    const Combined k = combine(st);
    return k.bound > std::fabs(k.r) * 0x1p-52;
}

template <int W, class Pass>
Stage run_lanes(const double* v, std::uint64_t n, double& out, Pass pass) {
    Lanes<W> st{};
    const std::uint64_t groups = n / W;
    constexpr std::uint64_t kChunkGroups = 8192 / W;
    InterruptPoller poller;
    for (std::uint64_t g = 0; g < groups; g += kChunkGroups) {
        const std::uint64_t k = std::min(kChunkGroups, groups - g);
        pass(st, v + g * W, k);
        // A non-finite value or a large total leaves at once for the partials steps.
        double mag = 0.0;
        for (int l = 0; l < W; ++l) mag = mag + st.a[l];
        if (!(mag <= kMagnitudeLimit)) return Stage::partials;
        if (hopeless(st)) return Stage::fixed_point;
        poller.advance(k * W);
    }
    const std::uint64_t rest = n - groups * W;
    for (std::uint64_t i = 0; i < rest; ++i) {
        // The tail values join lanes 0 .. rest-1, one each, by the same steps.
        Lanes<1> one{{st.s[i]}, {st.c[i]}, {st.e[i]}, {st.a[i]}};
        lanes_steps<double, std::int64_t, 1>(one, v + groups * W + i, 1);
        st.s[i] = one.s[0];
        st.c[i] = one.c[0];
        st.e[i] = one.e[0];
        st.a[i] = one.a[0];
    }
    return lanes_finish<W>(st, out);
}

// The lanes' pass at a level.
template <class L>
Stage run_level(const double* v, std::uint64_t n, double& out) {
    return run_lanes<kLevelLanes<L>>(
        v, n, out, [](Lanes<kLevelLanes<L>>& st, const double* p, std::uint64_t groups) {
            lanes_pass_at<L>(st, p, groups);
        });
}

void scalar_lane(Lanes<1>& st, const double* v, std::uint64_t n) {
    lanes_steps<double, std::int64_t, 1>(st, v, n);
}

// Short inputs: one lane, then the partials steps on the stack (at most n + 1 partials).
constexpr std::uint64_t kShort = 64;

double short_exact_sum(const double* v, std::uint64_t n) {
    double out;
    if (run_lanes<1>(v, n, out, scalar_lane) == Stage::done) return out;
    double p[kShort + 1];
    std::size_t len = 0;
    for (std::uint64_t i = 0; i < n; ++i) partials_add(p, len, v[i]);
    return partials_result(p, len);
}

}  // namespace

double exact_partials_sum(const double* v, std::uint64_t n, std::size_t capacity) {
    std::vector<double> p(std::max<std::size_t>(capacity, 1));
    std::size_t len = 0;
    InterruptPoller poller;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (len == p.size()) p.resize(2 * len);
        if (partials_add(p.data(), len, v[i])) return kQuietNaN;
        poller.step();
    }
    return partials_result(p.data(), len);
}

double exact_sum(const double* v, std::uint64_t n) {
    if (n <= kShort) return short_exact_sum(v, n);
    double out = 0.0;
    const Stage stage =
        KESTRUN_DISPATCH(run_level<Avx2Level>(v, n, out), run_level<BaselineLevel>(v, n, out));
    switch (stage) {
        case Stage::done:
            return out;
        case Stage::fixed_point_checked:
        case Stage::fixed_point:
            if (fixed_point_sum(v, n, stage == Stage::fixed_point_checked, out)) return out;
            break;
        case Stage::partials:
            break;
    }
    return exact_partials_sum(v, n);
}

}  // namespace kestrun
