// The build's proof of its own arithmetic: compiled by the module's compiler with every option the
// module's sources get, linked to the module's core and run while the module is built (under the
// emulator when cross-compiling). It puts hard cases through the real kernels and writes what it
// found to a header that the build record is compiled from.
//
//     kestrun_probe HEADER
//
// Reading the flags cannot be enough: a compiler's own arguments (CXX="g++ -mfpmath=387"), an
// option the reader does not know (-fsingle-precision-constant) or a default that differs between
// processors all change results without showing on the line the reader sees. Every expected value
// below is written as the bits of the double, so no option of this build can change the
// expectation along with the result.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "index/native_index.hpp"
#include "numeric/exact_sum.hpp"
#include "numeric/reduction.hpp"
#include "numeric/sparse.hpp"

namespace {

using kestrun::NativeIndex;

std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double from_bits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

struct Probe {
    std::vector<std::string> failures;

    void expect(const std::string& what, double got, std::uint64_t want) {
        if (bits(got) == want) return;
        char line[300];
        std::snprintf(line, sizeof line, "%s: 0x%016llx, expected 0x%016llx", what.c_str(),
                      static_cast<unsigned long long>(bits(got)),
                      static_cast<unsigned long long>(want));
        failures.emplace_back(line);
    }
};

constexpr std::uint64_t kOne = 0x3ff0000000000000;
constexpr std::uint64_t kInf = 0x7ff0000000000000;
constexpr std::uint64_t kNaN = 0x7ff8000000000000;
constexpr std::uint64_t kOnePlus27 = 0x3ff0000002000000;  // 1 + 2^-27

void run(Probe& p) {
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
    p.failures.emplace_back(
        "FLT_EVAL_METHOD is not 0: intermediate results are kept wider than "
        "double (x87 arithmetic)");
#endif
    // The core's own constants, as its sources spell them.
    p.expect("the exact sum's magnitude limit 0x1p1019", kestrun::detail::kMagnitudeLimit,
             0x7fa0000000000000);
    p.expect("the unit roundoff 0x1p-53", kestrun::detail::kUnitRoundoff, 0x3ca0000000000000);

    // Cancellation: [1e16, 1, -1e16] under the four policies.
    const double big = from_bits(0x4341c37937e08000);  // 1e16
    const double cancel[] = {big, 1.0, -big};
    const std::uint64_t cancel_sums[] = {0, kOne, 0, kOne};
    for (std::int32_t policy = 0; policy < 4; ++policy) {
        const std::string under = " under policy " + std::to_string(policy);
        p.expect("reduce_sum of [1e16, 1, -1e16]" + under, kestrun::reduce_sum(cancel, 3, policy),
                 cancel_sums[policy]);
    }

    // Contraction: -1 * 1 + (1 + 2^-27)^2 is 2^-26 when each product is rounded, 2^-26 + 2^-54
    // when the second product is fused into the addition.
    const double e = from_bits(kOnePlus27);
    const std::int32_t ids[] = {0, 1};
    const double a[] = {-1.0, e};
    const double b[] = {1.0, e};
    for (std::int32_t policy = 0; policy < 4; ++policy) {
        const std::string under = " under policy " + std::to_string(policy);
        p.expect("dot of [-1, 1 + 2^-27] and [1, 1 + 2^-27]" + under,
                 kestrun::dot(ids, a, ids, b, 2, policy), 0x3e50000000000000);
        p.expect("l2_norm of [1, 1 + 2^-27]" + under, kestrun::l2_norm(ids, b, 2, policy),
                 0x3ff6a09e67e945b3);
        // The same products through the index kernels, both algorithms.
        const std::int64_t indptr[] = {0, 2};
        NativeIndex index(indptr, ids, a, 1, 2, policy);
        for (std::int32_t algorithm = 0; algorithm < 2; ++algorithm) {
            p.expect("the cosine of [-1, 1 + 2^-27] and [1, 1 + 2^-27]" + under +
                         (algorithm == 0 ? " (TAAT)" : " (DAAT)"),
                     index.score(ids, b, algorithm)[0], 0x3e3ffffffc000000);
        }
    }

    // Overflow: 60 copies of DBL_MAX / 3, then 60 of their negation.
    std::vector<double> huge(120, std::numeric_limits<double>::max() / 3.0);
    for (std::size_t i = 60; i < huge.size(); ++i) huge[i] = -huge[i];
    const std::uint64_t huge_sums[] = {kInf, kNaN, kInf, kNaN};
    for (std::int32_t policy = 0; policy < 4; ++policy) {
        p.expect("reduce_sum of 60 x DBL_MAX/3 and 60 x -DBL_MAX/3 under policy " +
                     std::to_string(policy),
                 kestrun::reduce_sum(huge.data(), huge.size(), policy), huge_sums[policy]);
    }

    // Subnormals, as inputs and as products: flush-to-zero or denormals-are-zero lose them.
    const double tiny[] = {from_bits(1), from_bits(1)};
    const double half_way[] = {from_bits(0x1e60000000000000)};  // 2^-537
    const std::int32_t id0[] = {0};
    for (std::int32_t policy = 0; policy < 4; ++policy) {
        const std::string under = " under policy " + std::to_string(policy);
        p.expect("reduce_sum of [2^-1074, 2^-1074]" + under, kestrun::reduce_sum(tiny, 2, policy),
                 2);
        p.expect("dot of [2^-537] and [2^-537]" + under,
                 kestrun::dot(id0, half_way, id0, half_way, 1, policy), 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s HEADER\n", argv[0]);
        return 2;
    }
    Probe p;
    try {
        run(p);
    } catch (const std::exception& e) {
        p.failures.emplace_back(std::string("a probe call failed: ") + e.what());
    }
    std::string summary;
    for (const std::string& f : p.failures) summary += (summary.empty() ? "" : "; ") + f;
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Written by kestrun_probe while the module was built.\n#pragma once\n");
    std::fprintf(out, "#define KESTRUN_PROBE_PASSED %d\n", p.failures.empty() ? 1 : 0);
    std::fprintf(out, "#define KESTRUN_PROBE_FAILURES \"");
    for (const char c : summary) std::fprintf(out, c == '"' || c == '\\' ? "\\%c" : "%c", c);
    std::fprintf(out, "\"\n");
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    if (p.failures.empty()) {
        std::printf("kestrun: the floating-point probe passed\n");
    } else {
        std::printf(
            "kestrun: the floating-point probe FAILED, this build is recorded as not "
            "reproducible: %s\n",
            summary.c_str());
    }
    return 0;
}
