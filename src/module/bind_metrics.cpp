// Ranking agreement: inversions, Kendall tau, FKS and the top-k comparison.
#include <nanobind/nanobind.h>

#include <cstdint>

#include "metrics/fks.hpp"
#include "metrics/inversions.hpp"
#include "metrics/topk.hpp"
#include "module/arrays.hpp"
#include "module/bindings.hpp"

namespace kestrun::py {

using namespace nb::literals;

void bind_metrics(nb::module_& m) {
    m.def(
        "inversion_count",
        [](I32Array sequence) {
            check_forms("sequence", sequence);
            return kestrun::inversion_count(as_span(sequence));
        },
        "sequence"_a, "Pairs i < j with sequence[i] > sequence[j], by merge sort.");
    m.def(
        "kendall_tau_distance",
        [](I32Array a, I32Array b) {
            check_forms("a", a, "b", b);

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
            check_forms("a", a, "b", b);

            return kestrun::kendall_fks(as_span(a), as_span(b), penalty, normalise);
        },
        "a"_a, "b"_a, "penalty"_a = kestrun::kFksPenalty, "normalise"_a = true,
        "Generalised Kendall distance between two top-k lists that may rank\n"
        "different sets. A near-metric, not a metric (spec_addenda G2).");
    m.def(
        "top_k_disagreement",
        [](I32Array a, I32Array b) {
            check_forms("a", a, "b", b);
            return kestrun::top_k_disagreement(as_span(a), as_span(b));
        },
        "a"_a, "b"_a);
    m.def(
        "jaccard_distance",
        [](I32Array a, I32Array b) {
            check_forms("a", a, "b", b);
            return kestrun::jaccard_distance(as_span(a), as_span(b));
        },
        "a"_a, "b"_a);
    m.def(
        "compare_top_k",
        [](I32Array a, I32Array b, std::int32_t k) {
            check_forms("a", a, "b", b);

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
