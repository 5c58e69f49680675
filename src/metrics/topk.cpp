#include "metrics/topk.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/interrupt.hpp"
#include "common/quiet_nan.hpp"
#include "metrics/fks.hpp"
#include "metrics/inversions.hpp"

namespace kestrun {

namespace {

bool sets_differ(const ListUnion& u) {
    return u.distinct_a != u.shared || u.distinct_b != u.shared;
}

double jaccard(const ListUnion& u) {
    const std::size_t union_size = u.values.size();
    if (union_size == 0) return 0.0;
    return 1.0 - static_cast<double>(u.shared) / static_cast<double>(union_size);
}

// The entries of list that the other list also holds, in list's order with repeats kept.
std::vector<std::int32_t> shared_entries(const ListUnion& u, std::span<const std::int32_t> list) {
    std::vector<std::int32_t> kept;
    kept.reserve(list.size());
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i + kAhead < list.size()) u.slots.prefetch(list[i + kAhead]);
        const std::int32_t x = list[i];
        if (u.in_both(static_cast<std::size_t>(u.slots.find(x)))) kept.push_back(x);
    }
    return kept;
}

// What `measure` reads from the union of the two lists, the union let go of in polled steps.
template <class Measure>
auto over_union(std::span<const std::int32_t> a, std::span<const std::int32_t> b, Measure measure) {
    check_list_counts(a.size(), b.size());
    ListUnion u = list_union(a, b);
    const auto value = measure(u);
    InterruptPoller poller;
    u.release(poller);
    return value;
}

}  // namespace

bool top_k_disagreement(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    return over_union(a, b, sets_differ);
}

double jaccard_distance(std::span<const std::int32_t> a, std::span<const std::int32_t> b) {
    return over_union(a, b, jaccard);
}

TopKComparison compare_top_k(std::span<const std::int32_t> a, std::span<const std::int32_t> b,
                             std::int32_t k) {
    if (k < 0) throw std::invalid_argument(kKMustBeNonNegative);
    // Only the first k of each list take part.
    const auto limit = static_cast<std::size_t>(k);
    const std::span<const std::int32_t> top_a = a.first(std::min(limit, a.size()));
    const std::span<const std::int32_t> top_b = b.first(std::min(limit, b.size()));
    check_list_counts(top_a.size(), top_b.size());
    ListUnion u = list_union(top_a, top_b);

    TopKComparison r{};
    r.k = k;
    r.sets_differ = sets_differ(u);
    // kendall_fks(top_a, top_b, kFksPenalty, true) on the union already built; the ceiling
    // follows the truncated lengths, not k.
    const double ceiling =
        fks_max(static_cast<std::int32_t>(std::max(top_a.size(), top_b.size())), kFksPenalty);
    const FksCounts counts = fks_counts(u);
    const double sum = fks_pair_sum(u, counts, kFksPenalty);
    r.fks = ceiling > 0.0 ? sum / ceiling : 0.0;
    r.jaccard = jaccard(u);
    r.intersection_size = static_cast<std::int32_t>(u.shared);
    r.swapped = static_cast<std::int32_t>(std::max(u.distinct_a, u.distinct_b) - u.shared);
    if (u.shared < 2) {
        r.kendall_intersection = kQuietNaN;
    } else if (u.distinct_a == top_a.size() && u.distinct_b == top_b.size()) {
        // Without repeats the shared entries of each list are the shared values once each, in
        // that list's order, so their discordant pairs are the case-1 pairs already counted: the
        // same count and the same division as kendall_tau_distance.
        const auto n = static_cast<std::int64_t>(u.shared);
        const std::int64_t pairs = n * (n - 1) / 2;
        r.kendall_intersection =
            static_cast<double>(static_cast<std::int64_t>(counts.shared_discordant)) /
            static_cast<double>(pairs);
    } else {
        r.kendall_intersection =
            kendall_tau_distance(shared_entries(u, top_a), shared_entries(u, top_b));
    }
    InterruptPoller poller;
    u.release(poller);
    return r;
}

}  // namespace kestrun
