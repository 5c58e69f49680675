// Term at a time in blocks of documents: Neumaier, exact for queries that reach few documents, and
// pairwise for long queries.
#include <cstring>

#include "index/scoring_kernels.hpp"
#include "numeric/exact_sum.hpp"
#include "numeric/reduction.hpp"

namespace kestrun::kernels {

// The walk the Neumaier and the few-documents exact kernels share: the documents in blocks of
// `block_docs`, each reached document of a block given a fresh Lane on first contact and then its
// products in query term order. After each block, `finish(walk, lo, reached, lanes)` decides the
// block's reached documents (block-local identifiers, in order of first contact).
template <class Lane, class Finish>
void walk_lanes_in_blocks(const SparseVectorView& query, const InvertedIndex& inv,
                          std::int64_t block_docs, Finish&& finish) {
    const std::int64_t n_docs = inv.n_docs;
    const std::size_t block = static_cast<std::size_t>(std::min(block_docs, n_docs));
    std::vector<Lane> lanes(block);
    std::vector<std::uint8_t> seen(block, 0);
    std::vector<std::int32_t> reached;
    reached.reserve(block);
    BlockWalk walk(query, inv);
    for (std::int64_t lo = 0; lo < n_docs; lo += block_docs) {
        const std::int64_t hi = std::min(lo + block_docs, n_docs);
        walk.advance<true>(hi, [&](std::int32_t d, double product) {
            const std::int32_t l = d - static_cast<std::int32_t>(lo);
            if (!seen[l]) {
                seen[l] = 1;
                lanes[l] = {};
                reached.push_back(l);
            }
            lanes[l].add(product);
        });
        for (const std::int32_t l : reached) seen[l] = 0;
        finish(walk, lo, std::span<const std::int32_t>(reached), lanes);
        reached.clear();
    }
}

// Neumaier: one compensated accumulator per document of the block. 4096 accumulators of 16 bytes
// (64 KiB) with their flags stay in L2 while every term's postings of the block are applied; a
// larger block would spill them to memory.
void taat_blocked_neumaier(const SparseVectorView& query, const InvertedIndex& inv,
                           std::span<const double> norms, double query_norm,
                           std::span<double> result) {
    walk_lanes_in_blocks<NeumaierAccumulator>(
        query, inv, 4096,
        [&](BlockWalk&, std::int64_t lo, std::span<const std::int32_t> reached,
            std::vector<NeumaierAccumulator>& accs) {
            for (const std::int32_t l : reached) {
                const std::int64_t d = lo + l;
                result[d] = cosine(accs[l].result(), norms[d], query_norm);
            }
        });
}

void taat_exact_refused(BlockWalk& walk, std::int64_t lo, std::span<const double> norms,
                        double query_norm, std::span<double> result,
                        std::vector<std::int32_t>& refused, RefusedScratch& scratch) {
    std::vector<double>& products = scratch.products;
    if (refused.size() * walk.terms() <= walk.passed()) {
        walk.rewind();
        for (const std::int32_t l : refused) {
            const std::int64_t d = lo + l;
            products.clear();
            walk.find(static_cast<std::int32_t>(d),
                      [&](double product) { products.push_back(product); });
            result[d] = cosine(exact_sum(products.data(), products.size()), norms[d], query_norm);
        }
        refused.clear();
        return;
    }
    std::vector<std::int64_t>& at = scratch.at;
    for (const std::int32_t l : refused) at[l] = 0;
    walk.revisit([&](std::int32_t d, double) {
        const std::int32_t l = d - static_cast<std::int32_t>(lo);
        if (at[l] >= 0) ++at[l];
    });
    std::int64_t total = 0;
    for (const std::int32_t l : refused) {
        const std::int64_t count = at[l];
        at[l] = total;
        total += count;
    }
    products.resize(static_cast<std::size_t>(total));
    double* out = products.data();
    walk.revisit([&](std::int32_t d, double product) {
        const std::int32_t l = d - static_cast<std::int32_t>(lo);
        if (at[l] >= 0) out[at[l]++] = product;
    });
    std::int64_t begin = 0;
    for (const std::int32_t l : refused) {
        const std::int64_t d = lo + l;
        const std::int64_t end = at[l];
        result[d] = cosine(exact_sum(out + begin, static_cast<std::uint64_t>(end - begin)),
                           norms[d], query_norm);
        begin = end;
        at[l] = -1;
    }
    refused.clear();
}

// Exact for queries that reach few documents: the Neumaier walk with one two-sum lane per document
// reached. A document receives at most one product per query term, so the lane's error bound knows
// its count; the documents whose lanes cannot prove their result (heavy cancellation, a zero sum of
// non-zero products, an exact tie at the rounding point, non-finite or huge products) are summed
// again by exact_sum. Lanes are 24 bytes: 2048 of them (48 KiB) stay in L2 with the block's flags,
// and this walk reaches few documents per block, so a smaller block wastes nothing.
void taat_blocked_exact(const SparseVectorView& query, const InvertedIndex& inv,
                        std::span<const double> norms, double query_norm,
                        std::span<double> result) {
    constexpr std::int64_t kBlockDocs = 2048;
    const std::size_t block =
        static_cast<std::size_t>(std::min<std::int64_t>(kBlockDocs, inv.n_docs));
    std::vector<std::int32_t> refused;
    RefusedScratch scratch{std::vector<std::int64_t>(block, -1), {}};
    walk_lanes_in_blocks<ShortExactLane>(
        query, inv, kBlockDocs,
        [&](BlockWalk& walk, std::int64_t lo, std::span<const std::int32_t> reached,
            std::vector<ShortExactLane>& lanes) {
            for (const std::int32_t l : reached) {
                const std::int64_t d = lo + l;
                double s;
                if (lanes[l].result(query.length, s)) {
                    result[d] = cosine(s, norms[d], query_norm);
                } else {
                    refused.push_back(l);
                }
            }
            if (!refused.empty()) {
                std::sort(refused.begin(), refused.end());
                taat_exact_refused(walk, lo, norms, query_norm, result, refused, scratch);
            }
        });
}

// Pairwise for long queries: the block's products are gathered per document (a counting
// pass, then a filling pass, both in posting order), then each document's run of products is
// summed by `sum`. The block shrinks as the query grows, so the gathered products stay bounded.
template <class SumFn>
void taat_blocked_gather(const SparseVectorView& query, const InvertedIndex& inv,
                         std::span<const double> norms, double query_norm, std::span<double> result,
                         SumFn&& sum) {
    constexpr std::uint64_t kProductsPerBlock = std::uint64_t{1} << 16;
    const std::int64_t block_docs = static_cast<std::int64_t>(
        std::clamp<std::uint64_t>(std::bit_floor(kProductsPerBlock / query.length + 1), 256, 4096));
    const std::int64_t n_docs = inv.n_docs;
    const std::size_t block = static_cast<std::size_t>(std::min(block_docs, n_docs));
    std::vector<std::int32_t> count(block, 0);
    std::vector<std::int64_t> at(block);
    std::vector<std::int32_t> reached;
    reached.reserve(block);
    std::vector<double> products;
    BlockWalk walk(query, inv);
    for (std::int64_t lo = 0; lo < n_docs; lo += block_docs) {
        const std::int64_t hi = std::min(lo + block_docs, n_docs);
        walk.advance<false>(hi, [&](std::int32_t d) {
            const std::int32_t l = d - static_cast<std::int32_t>(lo);
            if (count[l]++ == 0) reached.push_back(l);
        });
        if (reached.empty()) continue;
        std::int64_t total = 0;
        for (const std::int32_t l : reached) {
            at[l] = total;
            total += count[l];
        }
        products.resize(static_cast<std::size_t>(total));
        double* out = products.data();
        walk.revisit([&](std::int32_t d, double product) {
            out[at[d - static_cast<std::int32_t>(lo)]++] = product;
        });
        std::int64_t begin = 0;
        for (const std::int32_t l : reached) {
            count[l] = 0;
            const std::int64_t d = lo + l;
            const std::int64_t end = at[l];
            if (norms[d] != 0.0) {  // a zero norm scores +0.0, which the result already holds
                result[d] = cosine(sum(out + begin, static_cast<std::uint64_t>(end - begin)),
                                   norms[d], query_norm);
            }
            begin = end;
        }
        reached.clear();
    }
}

void taat_blocked_pairwise(const SparseVectorView& query, const InvertedIndex& inv,
                           std::span<const double> norms, double query_norm,
                           std::span<double> result) {
    taat_blocked_gather(
        query, inv, norms, query_norm, result,
        [](const double* v, std::uint64_t n) { return policy_sum(v, n, Reduction::pairwise); });
}

}  // namespace kestrun::kernels
