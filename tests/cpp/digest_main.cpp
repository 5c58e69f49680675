// The digest program: every call of the case file that tests/digest.py writes, evaluated on the
// core alone (no Python), its results written in the encoding that `digest.py --results` uses. On
// any processor, a build that computes what the module computes on x86-64 writes the same bytes.
//
//     kestrun_digest CASES RESULTS
//
// Every number is read and written by its value, least significant byte first, never by copying
// memory, so a big-endian machine reads and writes the same file.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "index/native_index.hpp"
#include "margins/margins.hpp"
#include "margins/ties.hpp"
#include "metrics/fks.hpp"
#include "metrics/inversions.hpp"
#include "metrics/topk.hpp"
#include "numeric/reduction.hpp"
#include "numeric/sparse.hpp"
#include "ranking/ranker.hpp"

namespace {

using F64s = std::vector<double>;
using I32s = std::vector<std::int32_t>;
using I64s = std::vector<std::int64_t>;
using Arg = std::variant<double, std::int64_t, bool, std::string, F64s, I32s, I64s>;

// ---- reading the case file
// ------------------------------------------------------------------------

class Reader {
public:
    // Takes the whole file by value and moves it in, so the reader owns its bytes and nothing it
    // returns points back into them: strings and arrays come out as copies.
    explicit Reader(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

    // Exact equality is enough, because uint() checks the remaining length before it advances, so
    // pos_ can reach the size but never pass it.
    bool done() const { return pos_ == bytes_.size(); }

    // Reads n bytes as an unsigned number, lowest byte first: with n = 2, the bytes 02 01 give 2 +
    // 1 * 256 = 258. Everything else in the class reads through here, so this one length check
    // covers the whole format. It throws before consuming anything. n may be at most 8, the width
    // of the result.
    std::uint64_t uint(int n) {
        if (bytes_.size() - pos_ < static_cast<std::size_t>(n))
            throw std::runtime_error("case file ends early");
        std::uint64_t v = 0;
        // The byte is widened to 64 bits before the shift; as a plain int it could not be shifted
        // by the 32 to 56 bits that the upper half of an eight-byte value needs.
        for (int i = 0; i < n; ++i) v |= std::uint64_t{bytes_[pos_ + i]} << (8 * i);
        pos_ += static_cast<std::size_t>(n);
        return v;
    }

    char tag() { return static_cast<char>(uint(1)); }

    // Reads a four-byte length and then that many bytes. The tag has to be consumed already, by
    // value() or by the main loop. The string grows as bytes arrive, so a length beyond the end of
    // the file fails in uint().
    std::string string() {
        const std::uint64_t n = uint(4);
        std::string s;
        for (std::uint64_t i = 0; i < n; ++i) s.push_back(static_cast<char>(uint(1)));
        return s;
    }

    // One tag byte picks both the decoding and the variant alternative. The alternative matters
    // later, because Args::next asks for an exact type: a scalar integer is always held as int64,
    // even where the entry wants an int32.
    Arg value() {
        switch (tag()) {
            case 'd':
                return std::bit_cast<double>(uint(8));
            case 'i':
                return static_cast<std::int64_t>(uint(8));
            case 'b':
                // Any non-zero byte reads as true.
                return uint(1) != 0;
            case 's':
                return string();
            case 'D':
                return array<double>(8);
            case 'I':
                return array<std::int32_t>(4);
            case 'L':
                return array<std::int64_t>(8);
            default:
                throw std::runtime_error("unknown tag in the case file");
        }
    }

    // Reads a call's argument list: the tag, a four-byte count, then that many tagged values.
    // Tuples do not nest, since value() has no case for 'T' and would throw on one.
    std::vector<Arg> tuple() {
        if (tag() != 'T') throw std::runtime_error("arguments are not a tuple");
        const std::uint64_t n = uint(4);
        std::vector<Arg> out;
        for (std::uint64_t i = 0; i < n; ++i) out.push_back(value());
        return out;
    }

private:
    // Reads an eight-byte count and then the elements, which carry no tags of their own. `width`
    // must equal sizeof(T), as it does in value(); a different width would misplace every element
    // after the first.
    template <class T>
    std::vector<T> array(int width) {
        const std::uint64_t n = uint(8);
        std::vector<T> out(n);
        for (auto& x : out) {
            // For a four-byte element the upper half of `bits` is zero, so FF FF FF FF arrives as
            // 4294967295; narrowing it to uint32 and then to int32 gives -1.
            const std::uint64_t bits = uint(width);
            if constexpr (std::is_same_v<T, double>) {
                x = std::bit_cast<double>(bits);
            } else {
                // Two's complement: the low `width` bytes, sign-extended.
                x = static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
            }
        }
        return out;
    }

    std::vector<unsigned char> bytes_;
    // Index of the next unread byte, between 0 and bytes_.size() inclusive.
    std::size_t pos_ = 0;
};

// ---- writing results ----------------------------------------------------------------------------

class Writer {
public:
    // The inverse of Reader::uint: appends the low n bytes, lowest first, and drops the rest. 258
    // with n = 2 becomes 02 01.
    void uint(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    void tag(char t) { out.push_back(static_cast<unsigned char>(t)); }

    // Writes the bit pattern and not a decimal text, so -0.0 and +0.0 stay distinct in the
    // results. The comma operator guarantees that the tag goes out before the payload, here and in
    // the overloads below.
    void put(double x) { tag('d'), uint(std::bit_cast<std::uint64_t>(x), 8); }
    void put(std::int64_t x) { tag('i'), uint(static_cast<std::uint64_t>(x), 8); }
    // Widened so that both integer widths share one encoding, tag 'i' and eight bytes; -1 is
    // sign-extended and comes out as eight FF bytes.
    void put(std::int32_t x) { put(std::int64_t{x}); }
    void put(bool x) { tag('b'), uint(x ? 1 : 0, 1); }
    void put(const std::string& s) {
        tag('s');
        // A string's length takes four bytes while the array overloads write an eight-byte count,
        // matching what Reader expects for each.
        uint(s.size(), 4);
        for (const char c : s) uint(static_cast<unsigned char>(c), 1);
    }
    void put(std::span<const double> v) {
        tag('D'), uint(v.size(), 8);
        for (const double x : v) uint(std::bit_cast<std::uint64_t>(x), 8);
    }
    void put(std::span<const std::int32_t> v) {
        tag('I'), uint(v.size(), 8);
        for (const std::int32_t x : v) uint(static_cast<std::uint32_t>(x), 4);
    }
    void put(std::span<const std::int64_t> v) {
        tag('L'), uint(v.size(), 8);
        for (const std::int64_t x : v) uint(static_cast<std::uint64_t>(x), 8);
    }
    // Writes the count and then each value through the overload for its type. The fold over the
    // comma runs left to right, so the values appear in argument order. Each type needs one best
    // overload: a std::size_t, for instance, would be ambiguous among the numeric ones.
    template <class... T>
    void tuple(const T&... values) {
        tag('T'), uint(sizeof...(T), 4);
        (put(values), ...);
    }

    // Public because the main loop clears it after a rejected call and appends it to the full
    // output.
    std::vector<unsigned char> out;
};

// ---- the entries
// ----------------------------------------------------------------------------------

// Typed access to a call's arguments, in order.
class Args {
public:
    explicit Args(std::vector<Arg> a) : args_(std::move(a)) {}

    // Returns the next argument and advances. A wrong type throws std::bad_variant_access and a
    // missing argument std::out_of_range. Neither is a std::invalid_argument, so a case that does
    // not fit its entry ends the program instead of being recorded as an 'E' result.
    template <class T>
    const T& next() {
        return std::get<T>(args_.at(i_++));
    }
    double f64() { return next<double>(); }
    // The case file holds scalar integers as 64 bits; this keeps the low 32, so a value must fit
    // in an int32 to survive unchanged.
    std::int32_t i32() { return static_cast<std::int32_t>(next<std::int64_t>()); }
    bool flag() { return next<bool>(); }
    // The spans view vectors inside args_, which is not modified after construction, so they stay
    // valid for as long as this Args lives, including across later reads.
    std::span<const double> f64s() { return next<F64s>(); }
    std::span<const std::int32_t> i32s() { return next<I32s>(); }
    std::span<const std::int64_t> i64s() { return next<I64s>(); }

private:
    std::vector<Arg> args_;
    std::size_t i_ = 0;
};

// Consumes the six leading arguments that build an index and leaves the cursor on the entry's own.
// Each read is a separate statement because the evaluation order of call arguments is unspecified:
// two reads inside one call could swap values. One read may stay in the final call, as the other
// arguments are already fixed. The entries below follow the same pattern.
kestrun::NativeIndex make_index(Args& a) {
    const auto indptr = a.i64s();
    const auto indices = a.i32s();
    const auto values = a.f64s();
    const std::int32_t n_docs = a.i32();
    const std::int32_t n_terms = a.i32();
    return kestrun::NativeIndex(indptr, indices, values, n_docs, n_terms, a.i32());
}

// Consumes four arguments, the last being the attribute count, before the entry reads its scores.
kestrun::NativeRanker make_ranker(Args& a) {
    const auto ranks = a.i32s();
    const auto id_ranks = a.i32s();
    const auto priority = a.i32s();
    return kestrun::NativeRanker(ranks, id_ranks, priority, a.i32());
}

// All three fields are written in every case, so `value` is part of the compared bytes even when
// `defined` is false.
void margin(Writer& w, const kestrun::MarginResult& r) {
    w.tuple(r.value, r.defined, r.k_effective);
}

using Entry = std::function<void(Args&, Writer&)>;

// Maps a call's name in the case file to the code that reads its arguments, runs the core function
// and writes one result. The table is built on the first call and then shared. The order of reads
// in each entry is the argument order of the case file, so changing it changes the format.
const std::map<std::string, Entry>& entries() {
    using namespace kestrun;
    static const std::map<std::string, Entry> table = {
        {"reduce_sum",
         [](Args& a, Writer& w) {
             const auto v = a.f64s();
             w.put(reduce_sum(v.data(), v.size(), a.i32()));
         }},
        {"dot",
         [](Args& a, Writer& w) {
             const auto ai = a.i32s();
             const auto av = a.f64s();
             const auto bi = a.i32s();
             const auto bv = a.f64s();
             const std::int32_t dim = a.i32();
             w.put(dot(ai, av, bi, bv, dim, a.i32()));
         }},
        {"l2_norm",
         [](Args& a, Writer& w) {
             const auto i = a.i32s();
             const auto v = a.f64s();
             const std::int32_t dim = a.i32();
             w.put(l2_norm(i, v, dim, a.i32()));
         }},
        {"NativeIndex.norms",
         [](Args& a, Writer& w) {
             const auto norms = make_index(a).norms();
             w.put(std::span<const double>(norms));
         }},
        {"NativeIndex.df",
         [](Args& a, Writer& w) {
             const NativeIndex index = make_index(a);
             I64s dfs;
             // One count per listed term, in the order given, with repeated terms repeated in the
             // result.
             for (const std::int32_t t : a.i32s()) dfs.push_back(index.df(t));
             w.put(std::span<const std::int64_t>(dfs));
         }},
        {"NativeIndex.score",
         [](Args& a, Writer& w) {
             NativeIndex index = make_index(a);
             const auto q = a.i32s();
             const auto v = a.f64s();
             const auto scores = index.score(q, v, a.i32());
             w.put(std::span<const double>(scores));
         }},
        {"NativeRanker.rank",
         [](Args& a, Writer& w) {
             NativeRanker r = make_ranker(a);
             const auto scores = a.f64s();
             const auto order = r.rank(scores, a.i32());
             w.put(std::span<const std::int32_t>(order));
         }},
        {"NativeRanker.top_k",
         [](Args& a, Writer& w) {
             NativeRanker r = make_ranker(a);
             const auto scores = a.f64s();
             const std::int32_t m = a.i32();
             const auto top = r.top_k(scores, m, a.i32());
             w.put(std::span<const std::int32_t>(top));
         }},
        {"sorted_scores_desc",
         [](Args& a, Writer& w) {
             const auto sorted = sorted_scores_desc(a.f64s());
             w.put(std::span<const double>(sorted));
         }},
        {"boundary_margin",
         [](Args& a, Writer& w) {
             const auto s = a.f64s();
             margin(w, boundary_margin(s, a.i32()));
         }},
        {"min_adjacent_margin_top",
         [](Args& a, Writer& w) {
             const auto s = a.f64s();
             margin(w, min_adjacent_margin_top(s, a.i32()));
         }},
        {"tie_ball_interval",
         [](Args& a, Writer& w) {
             const auto s = a.f64s();
             const std::int32_t j = a.i32();
             const auto [lo, hi] = tie_ball_interval(s, j, a.f64());
             w.tuple(lo, hi);
         }},
        {"tie_chains",
         [](Args& a, Writer& w) {
             const auto s = a.f64s();
             const auto chains = tie_chains(s, a.f64());
             w.put(std::span<const std::int32_t>(chains));
         }},
        {"tie_cliques",
         [](Args& a, Writer& w) {
             const auto s = a.f64s();
             const auto cliques = tie_cliques(s, a.f64());
             w.put(std::span<const std::int32_t>(cliques));
         }},
        {"chain_inflation_ratio",
         [](Args& a, Writer& w) {
             const auto s = a.f64s();
             w.put(chain_inflation_ratio(s, a.f64()));
         }},
        {"inversion_count", [](Args& a, Writer& w) { w.put(inversion_count(a.i32s())); }},
        {"kendall_tau_distance",
         [](Args& a, Writer& w) {
             const auto x = a.i32s();
             w.put(kendall_tau_distance(x, a.i32s()));
         }},
        {"fks_max",
         [](Args& a, Writer& w) {
             const std::int32_t k = a.i32();
             w.put(fks_max(k, a.f64()));
         }},
        {"kendall_fks",
         [](Args& a, Writer& w) {
             const auto x = a.i32s();
             const auto y = a.i32s();
             const double p = a.f64();
             w.put(kendall_fks(x, y, p, a.flag()));
         }},
        {"top_k_disagreement",
         [](Args& a, Writer& w) {
             const auto x = a.i32s();
             w.put(top_k_disagreement(x, a.i32s()));
         }},
        {"jaccard_distance",
         [](Args& a, Writer& w) {
             const auto x = a.i32s();
             w.put(jaccard_distance(x, a.i32s()));
         }},
        {"compare_top_k",
         [](Args& a, Writer& w) {
             const auto x = a.i32s();
             const auto y = a.i32s();
             const TopKComparison r = compare_top_k(x, y, a.i32());
             // The order of these fields is the order in the results file.
             w.tuple(r.k, r.sets_differ, r.fks, r.kendall_intersection, r.intersection_size,
                     r.jaccard, r.swapped);
         }},
    };
    return table;
}

std::vector<unsigned char> read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error(std::string("cannot read ") + path);
    // Stream-buffer iterators deliver raw bytes, where formatted extraction would skip whitespace.
    // An empty file gives an empty vector, and so zero calls.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

// Returns 2 for wrong usage, 1 for any exception that ends the run and 0 otherwise. Results
// collect in memory and the output file is opened after the last call, so a run that stops at a
// bad case leaves an existing results file untouched.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CASES RESULTS\n", argv[0]);
        return 2;
    }
    try {
        Reader cases(read_file(argv[1]));
        Writer w;
        std::size_t n = 0;
        // Each call is a tagged string, its name, followed by a tuple. The end is tested between
        // calls only, so a file that stops inside a call throws from uint().
        while (!cases.done()) {
            if (cases.tag() != 's') throw std::runtime_error("a call does not start with its name");
            const std::string name = cases.string();
            const auto entry = entries().find(name);
            if (entry == entries().end()) throw std::runtime_error("no entry named " + name);
            // The arguments are decoded in full before the entry runs, so the reader already
            // stands at the next call if the entry throws. Being outside the inner try, a
            // malformed tuple ends the run.
            Args args(cases.tuple());
            // A writer per call lets a rejected call drop whatever it had written without touching
            // earlier results.
            Writer result;
            try {
                entry->second(args, result);
            } catch (const std::invalid_argument& e) {  // the module's ValueError
                result.out.clear();
                result.tag('E');
                // The explicit std::string matters: a bare const char* would convert to bool in
                // preference to std::string, and the message would be written as a flag.
                result.put(std::string(e.what()));
            }
            w.out.insert(w.out.end(), result.out.begin(), result.out.end());
            ++n;
        }
        std::ofstream out(argv[2], std::ios::binary);
        out.write(reinterpret_cast<const char*>(w.out.data()),
                  static_cast<std::streamsize>(w.out.size()));
        // A failed open also leaves the stream in a failed state, so this test covers it as well.
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[2]);
        // The count includes calls whose result is an error record.
        std::printf("%zu calls evaluated\n", n);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrun_digest: %s\n", e.what());
        return 1;
    }
    return 0;
}
