// Score margins and tie structure: sorted scores, the two margins, balls, chains, cliques.
#include <nanobind/nanobind.h>

#include "margins/margins.hpp"
#include "margins/ties.hpp"
#include "module/arrays.hpp"
#include "module/bindings.hpp"

namespace kestrun::py {

using namespace nb::literals;

namespace {

// Python sees (value, defined, k_effective); the requested k stays on the native side.
nb::tuple margin_tuple(const MarginResult& r) {
    return nb::make_tuple(r.value, r.defined, r.k_effective);
}

}  // namespace

void bind_margins(nb::module_& m) {
    m.def(
        "sorted_scores_desc",
        [](F64Array scores) {
            check_forms("scores", scores);

            return to_numpy_array(kestrun::sorted_scores_desc(as_span(scores)));
        },
        "scores"_a);
    m.def(
        "boundary_margin",
        [](F64Array sorted_scores, std::int32_t k) {
            check_forms("sorted_scores", sorted_scores);

            return margin_tuple(kestrun::boundary_margin(as_span(sorted_scores), k));
        },
        "sorted_scores"_a, "k"_a,
        "Returns (value, defined, k_effective); value is NaN when undefined.");
    m.def(
        "min_adjacent_margin_top",
        [](F64Array sorted_scores, std::int32_t k) {
            check_forms("sorted_scores", sorted_scores);

            return margin_tuple(kestrun::min_adjacent_margin_top(as_span(sorted_scores), k));
        },
        "sorted_scores"_a, "k"_a);
    m.def(
        "tie_ball_interval",
        [](F64Array sorted_scores, std::int32_t j, double tau) {
            check_forms("sorted_scores", sorted_scores);

            const auto [lo, hi] = kestrun::tie_ball_interval(as_span(sorted_scores), j, tau);
            return nb::make_tuple(lo, hi);
        },
        "sorted_scores"_a, "j"_a, "tau"_a);
    m.def(
        "tie_chains",
        [](F64Array sorted_scores, double tau) {
            check_forms("sorted_scores", sorted_scores);

            return to_numpy_array(kestrun::tie_chains(as_span(sorted_scores), tau));
        },
        "sorted_scores"_a, "tau"_a, "Flattened [lo, hi) pairs.");
    m.def(
        "tie_cliques",
        [](F64Array sorted_scores, double tau) {
            check_forms("sorted_scores", sorted_scores);

            return to_numpy_array(kestrun::tie_cliques(as_span(sorted_scores), tau));
        },
        "sorted_scores"_a, "tau"_a);
    m.def(
        "chain_inflation_ratio",
        [](F64Array sorted_scores, double tau) {
            check_forms("sorted_scores", sorted_scores);

            return kestrun::chain_inflation_ratio(as_span(sorted_scores), tau);
        },
        "sorted_scores"_a, "tau"_a);
}

}  // namespace kestrun::py
