// _kestrun_shard: a private module for kestrun_native.sharded, built from the same sources as
// _kestrun_native. A sharded corpus must convert and check its arguments exactly as one NativeIndex
// and one NativeRanker would, without building either over the whole corpus; these entries give
// the sharded layer the core's own conversions and checks instead of copies of them.
//
// PolicyIndex is kestrun::NativeIndex bound here as well, with a way to build the index of
// another policy over the same matrix: a run of several policies then holds one matrix and its
// postings, and each policy's norms, instead of one whole copy per policy.
//
// ListingRanker is kestrun::NativeRanker bound here as well, with a way to rank a few listed
// documents among themselves: a query's analysis then sorts the documents its terms reach and
// accounts for the block of zeros, the same in every ranking, without sorting it.
//
// It also carries the test suite's poll counter: a way to stop a call of _kestrun_native at its
// n-th interrupt poll exactly, whatever the machine's speed (see call_at_poll).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "index/native_index.hpp"
#include "module/arrays.hpp"
#include "module/index_members.hpp"
#include "module/interrupts.hpp"
#include "module/ranker_members.hpp"
#include "numeric/finite.hpp"
#include "ranking/ranker.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace kestrun::py;

namespace {

// A new array with the values the module's own parameters would read from `a` (the conversion
// rules of I32Array, I64Array and F64Array), owned by the caller.
template <class T>
NumpyArray<T> converted_copy(const CheckedArray<T>& a) {
    check_forms("a", a);
    const std::span<const T> values = as_span(a);
    return to_numpy_array(std::vector<T>(values.begin(), values.end()));
}

// ---- The poll counter ---------------------------------------------------------------------------
// A call polls for interrupts through PyErr_CheckSignals, which runs the Python handler of any
// signal marked pending. call_at_poll marks SIGALRM pending and enters the call with no Python
// code in between (so no other check of the interpreter's can take the mark); at each poll the
// handler below counts one and marks the signal pending again from C, which runs no Python code
// either, until the n-th poll, where it runs the action. Polls therefore pass one at a time and
// the action runs inside the call at the n-th, on any machine.
struct PollCountdown {
    long long remaining = 0;  // 0: disarmed, the handler does nothing
    long long polls = 0;
    nb::object action;                     // None: raise KeyboardInterrupt
    std::vector<double>* times = nullptr;  // when each poll came, if wanted
};

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

PollCountdown& countdown() {
    static PollCountdown state;
    return state;
}

nb::object on_poll(nb::handle, nb::handle) {
    PollCountdown& c = countdown();
    if (c.remaining <= 0) return nb::none();
    ++c.polls;
    if (c.times != nullptr) c.times->push_back(seconds_now());
    if (--c.remaining > 0) {
        PyErr_SetInterruptEx(SIGALRM);
        return nb::none();
    }
    nb::object action = std::exchange(c.action, nb::none());
    if (action.is_none()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw nb::python_error();
    }
    return action();
}

// Calls fn(*args) with the action set for its n-th poll; returns (result, polls seen). With n
// larger than the polls the call makes, the action never runs and `polls` counts them all.
nb::tuple run_counted(long long n, nb::object action, std::vector<double>* times, nb::callable fn,
                      nb::args args);

nb::tuple call_at_poll(long long n, nb::object action, nb::callable fn, nb::args args) {
    if (n < 1) throw nb::value_error("n must be at least 1");
    return run_counted(n, std::move(action), nullptr, std::move(fn), std::move(args));
}

// The seconds from the start of fn(*args) to its first poll, between its polls, and from its last
// poll to its end: the longest is the longest a pending Ctrl-C waits.
nb::list poll_gaps(nb::callable fn, nb::args args) {
    std::vector<double> times;
    times.reserve(1 << 16);
    const double start = seconds_now();
    // The result is kept until the end is taken: freeing it is not the call's work.
    const nb::tuple outcome = run_counted(std::numeric_limits<long long>::max(), nb::none(), &times,
                                          std::move(fn), std::move(args));
    const double end = seconds_now();
    nb::list gaps;
    double last = start;
    for (const double t : times) {
        gaps.append(t - last);
        last = t;
    }
    gaps.append(end - last);
    return gaps;
}

nb::tuple run_counted(long long n, nb::object action, std::vector<double>* times, nb::callable fn,
                      nb::args args) {
    nb::module_ signal = nb::module_::import_("signal");
    const nb::object handler = nb::cpp_function(&on_poll);
    const nb::object saved = signal.attr("signal")(int{SIGALRM}, handler);
    PollCountdown& c = countdown();
    c = PollCountdown{n, 0, std::move(action), times};
    const auto disarm = [&] {
        c.remaining = 0;
        c.times = nullptr;
        c.action = nb::none();
        // A mark the call left unused goes to the disarmed handler, not to the one restored.
        if (PyErr_CheckSignals() != 0) PyErr_Clear();
        signal.attr("signal")(int{SIGALRM}, saved);
    };
    PyErr_SetInterruptEx(SIGALRM);
    nb::object result;
    try {
        result = fn(*args);
    } catch (...) {
        disarm();  // the call's exception is held by the one in flight, not set in the interpreter
        throw;
    }
    const long long polls = c.polls;
    disarm();
    return nb::make_tuple(result, polls);
}

}  // namespace

NB_MODULE(_kestrun_shard, m) {
    install_interrupts();
    m.doc() = "Private: the argument conversions and checks of _kestrun_native, for sharding.";
    m.def("int32_array", &converted_copy<std::int32_t>, "a"_a,
          "The int32 array a parameter of _kestrun_native reads from `a` (TypeError otherwise).");
    m.def("int64_array", &converted_copy<std::int64_t>, "a"_a,
          "The int64 array a parameter of _kestrun_native reads from `a` (TypeError otherwise).");
    m.def("float64_array", &converted_copy<double>, "a"_a,
          "The float64 array a parameter of _kestrun_native reads from `a` (TypeError otherwise).");
    m.def(
        "check_index",
        [](I64Array indptr, I32Array indices, F64Array values, std::int32_t n_docs,
           std::int32_t n_terms, std::int32_t reduction) {
            check_forms("indptr", indptr, "indices", indices, "values", values);

            const kestrun::CsrView csr{as_span(indptr), as_span(indices), as_span(values), n_docs,
                                       n_terms};
            kestrun::check_csr_layout(csr, reduction);
        },
        "indptr"_a, "indices"_a, "values"_a, "n_docs"_a, "n_terms"_a, "reduction"_a,
        "NativeIndex's checks of everything but the rows' contents, in its order.");
    m.def(
        "check_ranker",
        [](I32Array ranks, I32Array id_ranks, I32Array priority, std::int32_t n_attrs) {
            check_forms("ranks", ranks, "id_ranks", id_ranks, "priority", priority);

            kestrun::check_ranker_arguments(as_span(ranks), as_span(id_ranks), as_span(priority),
                                            n_attrs);
        },
        "ranks"_a, "id_ranks"_a, "priority"_a, "n_attrs"_a, "NativeRanker's checks, in its order.");
    m.def("check_top_k", &kestrun::check_top_k_arguments, "n_docs"_a, "m"_a, "selection"_a,
          "NativeRanker.top_k's checks of m and the strategy, in its order.");
    m.def(
        "check_finite_scores",
        [](F64Array scores) {
            check_forms("scores", scores);
            kestrun::check_finite_scores(as_span(scores));
        },
        "scores"_a, "The finite-scores check of the ranking and margin entries.");
    nb::class_<kestrun::NativeIndex> policy_index(
        m, "PolicyIndex",
        "NativeIndex, whose matrix and postings the indexes of other policies can share.");
    policy_index
        .def(
            "__init__",
            [](kestrun::NativeIndex* self, I64Array indptr, I32Array indices, F64Array values,
               std::int32_t n_docs, std::int32_t n_terms, std::int32_t reduction) {
                check_forms("indptr", indptr, "indices", indices, "values", values);

                new (self) kestrun::NativeIndex(as_span(indptr), as_span(indices), as_span(values),
                                                n_docs, n_terms, reduction);
            },
            "indptr"_a, "indices"_a, "values"_a, "n_docs"_a, "n_terms"_a, "reduction"_a,
            "NativeIndex's constructor: the same arguments, checks and messages.")
        .def_static(
            "taking",
            [](nb::list rows, std::int32_t n_docs, std::int32_t n_terms, std::int32_t reduction,
               nb::callable copied) {
                if (rows.size() != 3) throw nb::value_error("rows: [indptr, indices, values]");
                I64Array indptr = nb::cast<I64Array>(rows[0]);
                I32Array indices = nb::cast<I32Array>(rows[1]);
                F64Array values = nb::cast<F64Array>(rows[2]);
                check_forms("indptr", indptr, "indices", indices, "values", values);
                // Once the copies pass the checks, the list's arrays (and this call's hold on
                // them) go before the postings are built, then `copied` runs.
                const auto let_go = [&] {
                    indptr = I64Array();
                    indices = I32Array();
                    values = F64Array();
                    if (PyList_SetSlice(rows.ptr(), 0, PY_SSIZE_T_MAX, nullptr) != 0) {
                        throw nb::python_error();
                    }
                    copied();
                };
                return kestrun::NativeIndex(as_span(indptr), as_span(indices), as_span(values),
                                            n_docs, n_terms, reduction, let_go);
            },
            "rows"_a, "n_docs"_a, "n_terms"_a, "reduction"_a, "copied"_a,
            "NativeIndex(*rows, n_docs, n_terms, reduction), with the same checks and messages, "
            "that empties `rows` and calls copied() once its copy of them passes the checks, "
            "before the postings are built: where nothing else holds the arrays, they are freed "
            "then.")
        .def(
            "with_reduction",
            [](const kestrun::NativeIndex& self, std::int32_t reduction) {
                kestrun::ExclusiveCall call(self.call_flag());
                return kestrun::NativeIndex(self, reduction);
            },
            "reduction"_a,
            "A new index over this one's matrix, shared, that sums under `reduction`: it answers "
            "as NativeIndex(the same arrays, reduction) would.")
        .def(
            "shares_matrix",
            [](const kestrun::NativeIndex& self, const kestrun::NativeIndex& other) {
                return self.shares_matrix(other);
            },
            "other"_a, "Whether the two indexes hold one matrix between them.")
        .def(
            "matrix",
            [](const kestrun::NativeIndex& self) {
                kestrun::ExclusiveCall call(self.call_flag());
                const kestrun::CorpusMatrix& m = self.matrix();
                return nb::make_tuple(
                    to_numpy_array(std::vector<std::int64_t>(m.indptr.begin(), m.indptr.end())),
                    to_numpy_array(std::vector<std::int32_t>(m.indices.begin(), m.indices.end())),
                    to_numpy_array(std::vector<double>(m.values.begin(), m.values.end())));
            },
            "A copy of the matrix the index was built from, as (indptr, indices, values): the "
            "arrays that build it again, wherever the index is to be sent.");
    add_index_members(policy_index);
    nb::class_<kestrun::NativeRanker> listing_ranker(
        m, "ListingRanker",
        "NativeRanker, which can also rank a list of documents among themselves.");
    add_ranker_members(listing_ranker);
    listing_ranker
        .def(
            "rank_listed",
            [](kestrun::NativeRanker& self, F64Array scores, I32Array docs, std::int32_t m) {
                check_forms("scores", scores, "docs", docs);

                kestrun::ExclusiveCall call(self.call_flag());
                return to_numpy_array(self.rank_listed(as_span(scores), as_span(docs), m));
            },
            "scores"_a, "docs"_a, "m"_a,
            "The first m of the listed documents in the order rank(scores) puts them in; only "
            "their scores are read.")
        .def(
            "tie_places",
            [](kestrun::NativeRanker& self, I32Array docs) {
                check_forms("docs", docs);

                kestrun::ExclusiveCall call(self.call_flag());
                return to_numpy_array(self.tie_places(as_span(docs)));
            },
            "docs"_a,
            "Each listed document's place in rank(zeros): the order of the documents that score "
            "alike.");
    m.def("call_at_poll", &call_at_poll, "n"_a, "action"_a.none(), "fn"_a, "args"_a,
          "Test support: calls fn(*args) and, at its n-th interrupt poll, runs action() inside it "
          "(None: raises KeyboardInterrupt); returns (result, number of polls seen). fn must be a "
          "function of _kestrun_native itself, not Python code.");
    m.def("poll_gaps", &poll_gaps, "fn"_a, "args"_a,
          "Benchmark support: runs fn(*args) and returns the seconds from its start to its first "
          "interrupt poll, between its polls, and from its last poll to its end.");
}
