#include "ranking/ranker.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>

#include "common/count_limit.hpp"
#include "common/interrupt.hpp"
#include "common/scope_exit.hpp"
#include "common/zero_share.hpp"
#include "numeric/cpu_features.hpp"
#include "numeric/finite.hpp"
#include "numeric/lanes.hpp"
#include "ranking/sample_threshold.hpp"
#include "ranking/selection.hpp"

namespace kestrun {

namespace {

// Writes records: score image, the priority's slots (unfilled slots 0), identity word. Record c
// belongs to document docs[c], or to document c when docs is null.
template <std::size_t PriorityLength>
void fill_keys(std::span<SortKey<attr_words_for(PriorityLength)>> keys,
               std::span<const double> scores, const std::int32_t* const* rows,
               const std::int32_t* id_ranks, const std::int32_t* docs) {
    constexpr std::size_t kWords = attr_words_for(PriorityLength);
    in_blocks(std::size_t{0}, keys.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t c = lo; c < hi; ++c) {
            const std::size_t d = docs == nullptr ? c : static_cast<std::size_t>(docs[c]);
            SortKey<kWords>& key = keys[c];
            key.word[0] = encode_neg_score(scores[d]);
            for (std::size_t w = 0; w < kWords; ++w) {
                const std::int32_t first = rows[2 * w][d];
                const std::int32_t second = (2 * w + 1 < PriorityLength) ? rows[2 * w + 1][d] : 0;
                key.word[1 + w] = encode_slot_pair(first, second);
            }
            key.word[kWords + 1] = encode_identity(id_ranks[d], static_cast<std::int32_t>(d));
        }
    });
}

// The streaming top_k pays when m is a small part of a long list.
constexpr std::size_t kStreamMinDocs = std::size_t{1} << 14;

bool is_finite(double s) { return !lanes::not_finite<bool>(s); }

constexpr std::size_t kBlock = 16;

// The start of the first block of kBlock scores in [lo, hi) (whole blocks) that holds a score at
// or above the threshold or a non-finite one, or hi when none does. A block is tested as a whole,
// a register of lanes at a time with no branch per score. A zero threshold admits both zeros
// (-0.0 >= 0.0).
template <class L>
__attribute__((always_inline)) inline std::size_t first_flagged_block(const double* scores,
                                                                      std::size_t lo,
                                                                      std::size_t hi,
                                                                      double threshold) {
    using V = typename L::V;
    using VI = typename L::VI;
    constexpr int kWidth = lanes::kWidth<V>;
    for (; lo < hi; lo += kBlock) {
        VI flagged = {};
        for (std::size_t i = 0; i < kBlock; i += kWidth) {
            const V a = lanes::load<V>(scores + lo + i);
            flagged |= (a >= threshold) | lanes::not_finite<VI>(a);
        }
        long long any = 0;
        for (int k = 0; k < kWidth; ++k) any |= flagged[k];
        if (any != 0) return lo;
    }
    return hi;
}

KESTRUN_KERNEL_LEVELS(first_flagged, first_flagged_block)

}  // namespace

namespace {

// Whether the identifier ranks are a permutation of 0..n-1.
bool form_bijection(std::span<const std::int32_t> id_ranks) {
    const auto n = static_cast<std::int32_t>(id_ranks.size());
    std::vector<unsigned char> seen(id_ranks.size(), 0);
    bool bijection = true;
    in_blocks(std::size_t{0}, id_ranks.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; bijection && i < hi; ++i) {
            const std::int32_t r = id_ranks[i];
            bijection = r >= 0 && r < n && !seen[static_cast<std::size_t>(r)];
            if (bijection) seen[static_cast<std::size_t>(r)] = 1;
        }
    });
    return bijection;
}

}  // namespace

void check_ranker_arguments(std::span<const std::int32_t> ranks,
                            std::span<const std::int32_t> id_ranks,
                            std::span<const std::int32_t> priority, std::int32_t n_attrs) {
    // A longer list could not be a bijection onto int32 ranks, and its count would not fit.
    check_count(id_ranks.size(), kTooManyDocuments);
    const auto docs = static_cast<std::uint64_t>(id_ranks.size());
    if (docs == 0) throw std::invalid_argument(kEmptyCorpus);
    if (n_attrs < 0) throw std::invalid_argument(kRankMatrixShape);
    if (n_attrs > 0) {
        const auto attrs = static_cast<std::uint64_t>(n_attrs);
        const auto length = static_cast<std::uint64_t>(ranks.size());
        if (length % attrs != 0) throw std::invalid_argument(kRankMatrixShape);
        if (length != attrs * docs) throw std::invalid_argument(kRankMatrixSize);
    }
    if (priority.size() > kMaxPriority) throw std::invalid_argument(kPriorityTooLong);
    if (!form_bijection(id_ranks)) throw std::invalid_argument(kIdRanksNotBijection);
    for (const std::int32_t p : priority) {
        if (p < 0 || p >= n_attrs) throw std::invalid_argument(kUnknownPriorityAttribute);
    }
}

void check_top_k_arguments(std::int32_t n_docs, std::int32_t m, std::int32_t selection) {
    if (m < 0) throw std::invalid_argument(kNegativeM);
    if (m > n_docs) throw std::invalid_argument(kMExceedsDocuments);
    checked_selection(selection);
}

NativeRanker::NativeRanker(std::span<const std::int32_t> ranks_in,
                           std::span<const std::int32_t> id_ranks_in,
                           std::span<const std::int32_t> priority_in, std::int32_t n_attrs_in) {
    check_ranker_arguments(ranks_in, id_ranks_in, priority_in, n_attrs_in);
    InterruptPoller poller;
    ranks = copy_in_blocks(ranks_in, poller);
    id_ranks = copy_in_blocks(id_ranks_in, poller);
    priority.assign(priority_in.begin(), priority_in.end());
    n_docs = static_cast<std::int32_t>(id_ranks.size());
    n_attrs = n_attrs_in;

    switch (attr_words_for(priority.size())) {
        case 0:
            keys.emplace<0>();
            radix_scratch.emplace<0>();
            break;
        case 1:
            keys.emplace<1>();
            radix_scratch.emplace<1>();
            break;
        default:
            keys.emplace<2>();
            radix_scratch.emplace<2>();
            break;
    }
}

void NativeRanker::prepare_keys(std::span<const double> scores) {
    // Compared at full width: a count beyond int32 can never match.
    if (scores.size() != static_cast<std::size_t>(n_docs))
        throw std::invalid_argument(kScoreCountMismatch);
    check_finite_scores(scores);
    InterruptPoller poller;
    std::visit(
        [&](auto& buffer) { grow_in_blocks(buffer, static_cast<std::size_t>(n_docs), poller); },
        keys);
    build_keys(scores);
}

void NativeRanker::build_keys(std::span<const double> scores) {
    fill_records(scores, nullptr, static_cast<std::size_t>(n_docs));
}

void NativeRanker::build_candidate_keys(std::span<const double> scores,
                                        std::span<const std::int32_t> docs) {
    fill_records(scores, docs.data(), docs.size());  // an empty list fills no record
}

void NativeRanker::fill_records(std::span<const double> scores, const std::int32_t* listed,
                                std::size_t count) {
    const std::int32_t* rows[kMaxPriority] = {};
    for (std::size_t s = 0; s < priority.size(); ++s) {
        const auto offset =
            static_cast<std::int64_t>(priority[s]) * static_cast<std::int64_t>(n_docs);
        rows[s] = ranks.data() + offset;
    }
    const std::int32_t* ids = id_ranks.data();
    auto first = [count](auto& buffer) { return std::span(buffer).first(count); };
    switch (priority.size()) {
        case 0:
            fill_keys<0>(first(std::get<0>(keys)), scores, rows, ids, listed);
            break;
        case 1:
            fill_keys<1>(first(std::get<1>(keys)), scores, rows, ids, listed);
            break;
        case 2:
            fill_keys<2>(first(std::get<1>(keys)), scores, rows, ids, listed);
            break;
        case 3:
            fill_keys<3>(first(std::get<2>(keys)), scores, rows, ids, listed);
            break;
        default:
            fill_keys<4>(first(std::get<2>(keys)), scores, rows, ids, listed);
            break;
    }
}

bool NativeRanker::collect_candidates(std::span<const double> scores, std::size_t m) {
    const std::size_t n = scores.size();
    // The threshold: a sample score that, by the sample's estimate, well over m documents reach.
    // Whatever it turns out to be, the result is exact: at least m passing documents hold the m
    // first-ranked ones (the score leads the key), and fewer send the caller to the full ranking.
    double sample[kThresholdSample];
    const std::size_t stride = n / kThresholdSample;
    for (std::size_t i = 0; i < kThresholdSample; ++i) sample[i] = scores[i * stride];
    // A non-finite score in the sample ends the call with the finite check's message.
    if (!std::all_of(sample, sample + kThresholdSample, is_finite)) check_finite_scores(scores);
    const std::size_t rank = threshold_sample_rank(m, n);
    std::nth_element(sample, sample + rank, sample + kThresholdSample, std::greater<double>());
    double threshold = sample[rank];

    // Cut back to the documents scoring at least the m-th best score among them (all its ties
    // kept), whenever the list reaches its capacity; the threshold rises with each cut.
    std::size_t capacity = std::max<std::size_t>(4 * m, 4096);
    candidates.clear();
    auto cut_back = [&] {
        candidate_scores.resize(candidates.size());
        for (std::size_t c = 0; c < candidates.size(); ++c)
            candidate_scores[c] = scores[static_cast<std::size_t>(candidates[c])];
        const auto nth = candidate_scores.begin() + static_cast<std::ptrdiff_t>(m - 1);
        std::nth_element(candidate_scores.begin(), nth, candidate_scores.end(),
                         std::greater<double>());
        threshold = std::max(threshold, *nth);
        std::size_t kept = 0;
        for (const std::int32_t d : candidates) {
            if (scores[static_cast<std::size_t>(d)] >= threshold) candidates[kept++] = d;
        }
        candidates.resize(kept);
        if (kept > capacity / 2) capacity *= 2;
    };

    // Blocks of scores are first tested whole, a poll's worth of blocks to a kernel call; only a
    // block holding a passing or non-finite score, and the short last block, are looked at score
    // by score.
    InterruptPoller poller;
    const double* data = scores.data();
    const std::size_t whole = n - n % kBlock;
    for (std::size_t lo = 0; lo < n;) {
        std::size_t hi = n;
        if (lo < whole) {
            const std::size_t end = std::min(whole, lo + kPollWork);
            const std::size_t at = first_flagged(data, lo, end, threshold);
            poller.advance(at - lo);
            lo = at;
            if (at == end) continue;
            hi = at + kBlock;
        }
        for (std::size_t i = lo; i < hi; ++i) {
            const double s = data[i];
            if (!is_finite(s)) throw std::invalid_argument(kScoresMustBeFinite);
            if (s >= threshold) candidates.push_back(static_cast<std::int32_t>(i));
        }
        if (candidates.size() >= capacity && m > 0) cut_back();
        poller.advance(hi - lo);
        lo = hi;
    }
    return candidates.size() >= m;
}

// Documents scoring exactly zero (either sign) all share the score part of their keys, so among
// themselves they fall in the order of the rest of the key: the tie-break order, the same for every
// call. When they are many (split_zeros), rank sorts only the others and lays the zeros out in the
// tie-break order, kept from the first such call.

void NativeRanker::ensure_tie_order() {
    if (!tie_order.empty() || n_docs == 0) return;
    InterruptPoller poller;
    std::visit(
        [&](auto& buffer) { grow_in_blocks(buffer, static_cast<std::size_t>(n_docs), poller); },
        keys);
    const std::vector<double> zeros(static_cast<std::size_t>(n_docs), 0.0);
    build_keys(zeros);
    std::vector<std::int32_t> order(static_cast<std::size_t>(n_docs));
    std::visit(
        [&](auto& buffer) {
            using Scratch = RadixScratch<std::decay_t<decltype(buffer)>::value_type::kAttrWords>;
            sort_all_keys(std::span(buffer), std::get<Scratch>(radix_scratch), std::span(order),
                          Selection::full_sort);
        },
        keys);
    tie_order = std::move(order);  // only a finished order is kept
}

bool NativeRanker::rank_around_zeros(std::span<const double> scores, std::span<std::int32_t> out,
                                     Selection strategy) {
    const auto n = static_cast<std::size_t>(n_docs);
    InterruptPoller poller;
    if (!may_split_zeros(n)) return false;
    // One pass lists the non-zero documents and counts the positive ones; each document is written
    // and only the listed ones advance, so the pass has no branch.
    candidates.resize(n);  // an OutputVector: growing it writes nothing
    std::int32_t* listed = candidates.data();
    std::size_t others = 0;
    std::size_t positive = 0;
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            listed[others] = static_cast<std::int32_t>(i);
            others += scores[i] != 0.0 ? 1 : 0;
            positive += scores[i] > 0.0 ? 1 : 0;
        }
    });
    if (!split_zeros(n - others, n)) return false;
    candidates.resize(others);
    std::visit([&](auto& buffer) { grow_in_blocks(buffer, n, poller); }, keys);
    ensure_tie_order();
    // The others in key order: the positive scores rank before the zeros, the negative after.
    build_candidate_keys(scores, candidates);
    std::visit(
        [&](auto& buffer) {
            using Scratch = RadixScratch<std::decay_t<decltype(buffer)>::value_type::kAttrWords>;
            sort_all_keys(std::span(buffer).first(others), std::get<Scratch>(radix_scratch),
                          out.first(others), strategy);
        },
        keys);
    std::copy_backward(out.begin() + static_cast<std::ptrdiff_t>(positive),
                       out.begin() + static_cast<std::ptrdiff_t>(others), out.end());
    // The zeros in tie order, found through a bit per document rather than its score: the bits
    // stay in cache where the scores, read in tie order, would each be a miss.
    nonzero_bits.resize((n + 63) / 64);
    std::uint64_t* bits = nonzero_bits.data();
    // The next call expects the bits clear; a poll in the layout below may end this one.
    const ScopeExit clear_bits([bits, this]() noexcept {
        for (const std::int32_t d : candidates) bits[static_cast<std::size_t>(d) >> 6] = 0;
    });
    for (const std::int32_t d : candidates) {
        bits[static_cast<std::size_t>(d) >> 6] |= std::uint64_t{1} << (d & 63);
    }
    // Each document is written at the next zero's place and only a zero advances it, so the
    // pass has no branch on the bits to mispredict: a non-zero document written there is
    // overwritten by a zero that comes later in tie order. The pass ends with the last zero.
    std::size_t at = positive;
    const std::size_t zeros_end = n - (others - positive);
    in_blocks(std::size_t{0}, n, poller, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi && at < zeros_end; ++i) {
            const auto d = static_cast<std::uint32_t>(tie_order[i]);
            out[at] = static_cast<std::int32_t>(d);
            at += 1U - ((bits[d >> 6] >> (d & 63)) & 1U);
        }
    });
    return true;
}

OutputVector<std::int32_t> NativeRanker::rank(std::span<const double> scores,
                                              std::int32_t selection) {
    if (scores.size() != static_cast<std::size_t>(n_docs))
        throw std::invalid_argument(kScoreCountMismatch);
    check_finite_scores(scores);
    OutputVector<std::int32_t> result(static_cast<std::size_t>(n_docs));
    const Selection strategy = checked_selection(selection);
    if (rank_around_zeros(scores, result, strategy)) return result;
    InterruptPoller poller;
    std::visit(
        [&](auto& buffer) { grow_in_blocks(buffer, static_cast<std::size_t>(n_docs), poller); },
        keys);
    build_keys(scores);
    std::visit(
        [&](auto& buffer) {
            using Scratch = RadixScratch<std::decay_t<decltype(buffer)>::value_type::kAttrWords>;
            sort_all_keys(std::span(buffer), std::get<Scratch>(radix_scratch), std::span(result),
                          strategy);
        },
        keys);
    return result;
}

std::vector<std::int32_t> NativeRanker::top_k(std::span<const double> scores, std::int32_t m,
                                              std::int32_t selection) {
    const auto n = static_cast<std::size_t>(n_docs);
    const bool m_valid = m >= 0 && m <= n_docs;
    const bool strategy_valid = kSelectionNames.holds(selection);
    if (scores.size() != n || !m_valid || !strategy_valid) {
        // The tests in their fixed order: score count, finite scores, m, then the strategy.
        prepare_keys(scores);
        check_top_k_arguments(n_docs, m, selection);
    }
    const Selection strategy = static_cast<Selection>(selection);
    const auto count = static_cast<std::size_t>(m);
    std::vector<std::int32_t> result(count);

    // Every strategy's first m are the same m documents in the same order, so each of them is
    // applied to the streamed candidates alone.
    if (n >= kStreamMinDocs && count > 0 && count <= n / 64 && collect_candidates(scores, count)) {
        std::visit(
            [&](auto& buffer) {
                constexpr std::size_t kWords =
                    std::decay_t<decltype(buffer)>::value_type::kAttrWords;
                if (buffer.size() < candidates.size()) buffer.resize(candidates.size());
                build_candidate_keys(scores, candidates);
                auto selected = std::span(buffer).first(candidates.size());
                select_top_keys<kWords>(selected, std::get<RadixScratch<kWords>>(radix_scratch),
                                        count, std::span(result), strategy);
            },
            keys);
        return result;
    }
    prepare_keys(scores);
    std::visit(
        [&](auto& buffer) {
            using Scratch = RadixScratch<std::decay_t<decltype(buffer)>::value_type::kAttrWords>;
            select_top_keys(std::span(buffer), std::get<Scratch>(radix_scratch), count,
                            std::span(result), strategy);
        },
        keys);
    return result;
}

std::vector<std::int32_t> NativeRanker::rank_listed(std::span<const double> scores,
                                                    std::span<const std::int32_t> docs,
                                                    std::int32_t m) {
    if (scores.size() != static_cast<std::size_t>(n_docs))
        throw std::invalid_argument(kScoreCountMismatch);
    for (const std::int32_t d : docs) {
        if (d < 0 || d >= n_docs) throw std::invalid_argument(kDocumentOutOfRange);
        if (!is_finite(scores[static_cast<std::size_t>(d)]))
            throw std::invalid_argument(kScoresMustBeFinite);
    }
    if (m < 0) throw std::invalid_argument(kNegativeM);
    if (static_cast<std::size_t>(m) > docs.size()) throw std::invalid_argument(kMExceedsDocuments);
    const auto count = static_cast<std::size_t>(m);
    std::vector<std::int32_t> result(count);
    InterruptPoller poller;
    std::visit(
        [&](auto& buffer) {
            constexpr std::size_t kWords = std::decay_t<decltype(buffer)>::value_type::kAttrWords;
            if (buffer.size() < docs.size()) grow_in_blocks(buffer, docs.size(), poller);
            build_candidate_keys(scores, docs);
            auto listed = std::span(buffer).first(docs.size());
            auto& scratch = std::get<RadixScratch<kWords>>(radix_scratch);
            if (count == docs.size()) {
                sort_all_keys<kWords>(listed, scratch, std::span(result), Selection::full_sort);
            } else {
                select_top_keys<kWords>(listed, scratch, count, std::span(result),
                                        Selection::nth_element);
            }
        },
        keys);
    return result;
}

std::vector<std::int32_t> NativeRanker::tie_places(std::span<const std::int32_t> docs) {
    for (const std::int32_t d : docs) {
        if (d < 0 || d >= n_docs) throw std::invalid_argument(kDocumentOutOfRange);
    }
    if (tie_place.empty()) {
        ensure_tie_order();
        std::vector<std::int32_t> place(static_cast<std::size_t>(n_docs));
        for (std::size_t i = 0; i < place.size(); ++i)
            place[static_cast<std::size_t>(tie_order[i])] = static_cast<std::int32_t>(i);
        tie_place = std::move(place);
    }
    std::vector<std::int32_t> result(docs.size());
    for (std::size_t c = 0; c < docs.size(); ++c)
        result[c] = tie_place[static_cast<std::size_t>(docs[c])];
    return result;
}

}  // namespace kestrun
