#include "ranking/ranker.hpp"

#include <cstddef>
#include <limits>
#include <stdexcept>

#include "margins/finite.hpp"
#include "ranking/selection.hpp"

namespace kestrun {

namespace {

constexpr std::size_t kMaxCount = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Writes every record: score image, the priority's slots (unfilled slots 0), identity word.
template <std::size_t PriorityLength>
void fill_keys(std::span<SortKey<attr_words_for(PriorityLength)>> keys, std::span<const double> scores,
               const std::int32_t* const* rows, const std::int32_t* id_ranks) {
    constexpr std::size_t kWords = attr_words_for(PriorityLength);
    for (std::size_t d = 0; d < keys.size(); ++d) {
        SortKey<kWords>& key = keys[d];
        key.word[0] = encode_neg_score(scores[d]);
        for (std::size_t w = 0; w < kWords; ++w) {
            const std::int32_t first = rows[2 * w][d];
            const std::int32_t second = (2 * w + 1 < PriorityLength) ? rows[2 * w + 1][d] : 0;
            key.word[1 + w] = encode_slot_pair(first, second);
        }
        key.word[kWords + 1] = encode_identity(id_ranks[d], static_cast<std::int32_t>(d));
    }
}

}  // namespace

NativeRanker::NativeRanker(std::span<const std::int32_t> ranks_in, std::span<const std::int32_t> id_ranks_in,
                           std::span<const std::int32_t> priority_in, std::int32_t n_attrs_in) {
    // A longer list could not be a bijection onto int32 ranks, and its count would not fit.
    if (id_ranks_in.size() > kMaxCount) throw std::invalid_argument(kTooManyDocuments);
    const auto docs = static_cast<std::int32_t>(id_ranks_in.size());
    if (docs == 0) throw std::invalid_argument(kEmptyCorpus);
    if (n_attrs_in < 0) throw std::invalid_argument(kRankMatrixShape);
    if (n_attrs_in > 0) {
        const auto attrs = static_cast<std::uint64_t>(n_attrs_in);
        const auto length = static_cast<std::uint64_t>(ranks_in.size());
        if (length % attrs != 0) throw std::invalid_argument(kRankMatrixShape);
        if (length != attrs * static_cast<std::uint64_t>(docs)) throw std::invalid_argument(kRankMatrixSize);
    }
    if (priority_in.size() > kMaxPriority) throw std::invalid_argument(kPriorityTooLong);

    n_docs = docs;
    n_attrs = n_attrs_in;
    ranks.assign(ranks_in.begin(), ranks_in.end());
    id_ranks.assign(id_ranks_in.begin(), id_ranks_in.end());
    priority.assign(priority_in.begin(), priority_in.end());

    if (!ids_form_bijection()) throw std::invalid_argument(kIdRanksNotBijection);
    for (const std::int32_t p : priority) {
        if (p < 0 || p >= n_attrs) throw std::invalid_argument(kUnknownPriorityAttribute);
    }

    switch (attr_words_for(priority.size())) {
        case 0: keys.emplace<0>(); break;
        case 1: keys.emplace<1>(); break;
        default: keys.emplace<2>(); break;
    }
}

bool NativeRanker::ids_form_bijection() const {
    std::vector<unsigned char> seen(static_cast<std::size_t>(n_docs), 0);
    for (const std::int32_t r : id_ranks) {
        if (r < 0 || r >= n_docs || seen[static_cast<std::size_t>(r)]) return false;
        seen[static_cast<std::size_t>(r)] = 1;
    }
    return static_cast<std::int32_t>(id_ranks.size()) == n_docs;
}

void NativeRanker::prepare_keys(std::span<const double> scores) {
    // Compared at full width: a count beyond int32 can never match.
    if (scores.size() != static_cast<std::size_t>(n_docs)) throw std::invalid_argument(kScoreCountMismatch);
    check_finite_scores(scores);
    std::visit([&](auto& buffer) { buffer.resize(static_cast<std::size_t>(n_docs)); }, keys);
    build_keys(scores);
}

void NativeRanker::build_keys(std::span<const double> scores) {
    const std::int32_t* rows[kMaxPriority] = {};
    for (std::size_t s = 0; s < priority.size(); ++s) {
        const auto offset = static_cast<std::int64_t>(priority[s]) * static_cast<std::int64_t>(n_docs);
        rows[s] = ranks.data() + offset;
    }
    const std::int32_t* ids = id_ranks.data();
    switch (priority.size()) {
        case 0: fill_keys<0>(std::span(std::get<0>(keys)), scores, rows, ids); break;
        case 1: fill_keys<1>(std::span(std::get<1>(keys)), scores, rows, ids); break;
        case 2: fill_keys<2>(std::span(std::get<1>(keys)), scores, rows, ids); break;
        case 3: fill_keys<3>(std::span(std::get<2>(keys)), scores, rows, ids); break;
        default: fill_keys<4>(std::span(std::get<2>(keys)), scores, rows, ids); break;
    }
}

std::vector<std::int32_t> NativeRanker::rank(std::span<const double> scores, std::int32_t selection) {
    prepare_keys(scores);
    std::vector<std::int32_t> result(static_cast<std::size_t>(n_docs));
    const Selection strategy = checked_selection(selection);
    std::visit([&](auto& buffer) { sort_all_keys(std::span(buffer), std::span(result), strategy); }, keys);
    return result;
}

std::vector<std::int32_t> NativeRanker::top_k(std::span<const double> scores, std::int32_t m,
                                              std::int32_t selection) {
    prepare_keys(scores);
    if (m < 0) throw std::invalid_argument(kNegativeM);
    if (m > n_docs) throw std::invalid_argument(kMExceedsDocuments);
    std::vector<std::int32_t> result(static_cast<std::size_t>(m));
    const Selection strategy = checked_selection(selection);
    std::visit(
        [&](auto& buffer) {
            select_top_keys(std::span(buffer), static_cast<std::uint64_t>(m), std::span(result), strategy);
        },
        keys);
    return result;
}

}  // namespace kestrun
