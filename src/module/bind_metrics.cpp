// Ranking agreement: inversions, Kendall tau, FKS and the top-k comparison.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "metrics/fks.hpp"
#include "metrics/inversions.hpp"
#include "metrics/topk.hpp"
#include "module/arrays.hpp"
#include "module/bindings.hpp"

namespace kestrun::py {

using namespace nb::literals;

namespace {

// Positions in these lists, and the slots of their union, are int32: a longer input is refused
// before any other check instead of being counted short.
constexpr const char* kTooManyElements = "more elements than a 32-bit count can hold";
constexpr std::size_t kMaxCount =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

void check_count(std::size_t count) {
    if (count > kMaxCount) throw std::invalid_argument(kTooManyElements);
}

// Each list on its own, and the two together, which bounds their union.
void check_counts(std::size_t a, std::size_t b) {
    check_count(a);
    check_count(b);
    check_count(a + b);
}

}  // namespace

void bind_metrics(nb::module_& m) {
    m.def(
        "inversion_count",
        [](I32Array sequence) { return kestrun::inversion_count(as_span(sequence)); }, "sequence"_a,
        "Pairs i < j with sequence[i] > sequence[j], by merge sort.");
    m.def(
        "kendall_tau_distance",
        [](I32Array a, I32Array b) {
            check_count(a.shape(0));
            check_count(b.shape(0));
            return kestrun::kendall_tau_distance(as_span(a), as_span(b));
        },
        "a"_a, "b"_a,
        "Normalised Kendall tau between two orderings of the same set.\n"
        "Raises ValueError when the sets differ -- that is the signal that\n"
        "kendall_fks is the function wanted (spec_addenda G2).");
    m.def(
        "fks_max", [](std::int32_t k, double penalty) { return kestrun::fks_max(k, penalty); },
        "k"_a, "penalty"_a = kestrun::kFksPenalty,
        "The FKS ceiling k^2 + p*k*(k-1), attained by disjoint lists. 1.0 at k = 1.");
    // bool takes only True and False: nanobind's bool caster converts no other object.
    m.def(
        "kendall_fks",
        [](I32Array a, I32Array b, double penalty, bool normalise) {
            check_counts(a.shape(0), b.shape(0));
            return kestrun::kendall_fks(as_span(a), as_span(b), penalty, normalise);
        },
        "a"_a, "b"_a, "penalty"_a = kestrun::kFksPenalty, "normalise"_a = true,
        "Generalised Kendall distance between two top-k lists that may rank\n"
        "different sets. A near-metric, not a metric (spec_addenda G2).");
    m.def(
        "top_k_disagreement",
        [](I32Array a, I32Array b) {
            check_counts(a.shape(0), b.shape(0));
            return kestrun::top_k_disagreement(as_span(a), as_span(b));
        },
        "a"_a, "b"_a);
    m.def(
        "jaccard_distance",
        [](I32Array a, I32Array b) {
            check_counts(a.shape(0), b.shape(0));
            return kestrun::jaccard_distance(as_span(a), as_span(b));
        },
        "a"_a, "b"_a);
    m.def(
        "compare_top_k",
        [](I32Array a, I32Array b, std::int32_t k) {
            if (k < 0) throw std::invalid_argument(kestrun::kKMustBeNonNegative);
            // Only the first k of each list take part.
            const auto limit = static_cast<std::size_t>(k);
            check_counts(std::min<std::size_t>(a.shape(0), limit),
                         std::min<std::size_t>(b.shape(0), limit));
            const kestrun::TopKComparison r = kestrun::compare_top_k(as_span(a), as_span(b), k);
            return nb::make_tuple(r.k, r.sets_differ, r.fks, r.kendall_intersection,
                                  r.intersection_size, r.jaccard, r.swapped);
        },
        "a"_a, "b"_a, "k"_a,
        "Returns (k, sets_differ, fks, kendall_intersection, intersection_size,\n"
        "jaccard, swapped). kendall_intersection is NaN -- undefined, never a\n"
        "value -- when fewer than two elements are shared.");
}

}  // namespace kestrun::py
