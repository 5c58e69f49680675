#include "module/build_info.hpp"

#include <nanobind/nanobind.h>

#include <cfenv>

#include "kestrun_probe.h"     // generated at build time: KESTRUN_PROBE_PASSED
#include "kestrun_revision.h"  // generated at build time: KESTRUN_GIT_SHA
#include "module/bindings.hpp"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <xmmintrin.h>
#define KESTRUN_HAS_MXCSR 1
#endif

namespace kestrun {

namespace {

constexpr std::uint32_t bit(FpFailure f) { return static_cast<std::uint32_t>(f); }

#if defined(KESTRUN_HAS_MXCSR)
constexpr std::uint32_t kMxcsrFtz = 0x8000;
constexpr std::uint32_t kMxcsrDaz = 0x0040;
constexpr std::uint32_t kMxcsrRounding = 0x6000;  // 00 is round-to-nearest-even
#endif

// Written as any other code of the module would write it: if the build contracts this into a
// fused multiply-add, the 2^-54 term survives and the probe notices.
std::uint32_t probe_fma() {
    volatile double a = 1.0 + 0x1p-27;
    volatile double b = 1.0 + 0x1p-27;
    volatile double c = -1.0;
    const double x = a;
    const double y = b;
    const double z = c;
    const double r = x * y + z;
    return r == 0x1p-26 ? 0u : bit(FpFailure::fma_contraction);
}

}  // namespace

std::uint32_t fp_selftest() {
    std::uint32_t flags = probe_fma();
    if (std::fegetround() != FE_TONEAREST) flags |= bit(FpFailure::rounding_mode);
#if defined(KESTRUN_HAS_MXCSR)
    const std::uint32_t csr = _mm_getcsr();  // one reading serves every bit
    // fegetround() may read only the x87 control word, while the module's doubles round by
    // MXCSR: a rounding mode changed there alone must not pass as sound.
    if (csr & kMxcsrRounding) flags |= bit(FpFailure::rounding_mode);
    if (csr & kMxcsrFtz) flags |= bit(FpFailure::flush_to_zero);
    if (csr & kMxcsrDaz) flags |= bit(FpFailure::denormals_are_zero);
#endif
    return flags;
}

const char* fp_describe(std::uint32_t flags) {
    // The most important failure wins; several failures still give one sentence.
    if (flags == 0) return "ok";
    if (flags & bit(FpFailure::fma_contraction))
        return "FMA contraction is active (need -ffp-contract=off, or /fp:strict on MSVC)";
    if (flags & bit(FpFailure::flush_to_zero))
        return "flush-to-zero is set (a BLAS may have set MXCSR.FTZ)";
    if (flags & bit(FpFailure::denormals_are_zero))
        return "denormals-are-zero is set (a BLAS may have set MXCSR.DAZ)";
    if (flags & bit(FpFailure::reassociation))
        return "the compiler is reassociating floating-point sums";
    if (flags & bit(FpFailure::constant_folding))
        return "constants are folded at extended precision";
    if (flags & bit(FpFailure::rounding_mode))
        return "the rounding mode is not round-to-nearest-even";
    return "unknown floating-point environment failure";
}

bool fp_restore_subnormals() {
#if defined(KESTRUN_HAS_MXCSR)
    const std::uint32_t old_csr = _mm_getcsr();
    const std::uint32_t new_csr = old_csr & ~(kMxcsrFtz | kMxcsrDaz);
    if (new_csr == old_csr) return false;  // leave the register untouched
    _mm_setcsr(new_csr);
    return true;
#else
    return false;
#endif
}

}  // namespace kestrun

namespace kestrun::py {

namespace {

// Value-changing when the flags say so or when the build's own probe found a changed result; a
// build tuned to one processor model is not the reproducible configuration either.
constexpr bool kFastMath = KESTRUN_FLAGS_FAST_MATH || !KESTRUN_PROBE_PASSED;
constexpr bool kReproducible = !KESTRUN_ARCH_TUNE && !kFastMath;

nb::dict build_info() {
    nb::dict d;
    d["version"] = KESTRUN_VERSION;
    d["git_sha"] = KESTRUN_GIT_SHA;
    d["compiler_id"] = KESTRUN_COMPILER_ID;
    d["compiler_ver"] = KESTRUN_COMPILER_VER;
    d["build_type"] = KESTRUN_BUILD_TYPE;
    d["numeric_flags"] = KESTRUN_NUMERIC_FLAGS;
    d["system"] = KESTRUN_SYSTEM;
    d["processor"] = KESTRUN_PROCESSOR;
    d["arch_tune"] = static_cast<bool>(KESTRUN_ARCH_TUNE);
    d["fast_math"] = kFastMath;
    d["reproducible"] = kReproducible;
    return d;
}

}  // namespace

void bind_build_info(nb::module_& m) {
    using namespace nb::literals;
    m.def("build_info", &build_info,
          "Compiler, flags and revision that produced this binary. Embedded verbatim\n"
          "into every run manifest so any published number is traceable to its build.");
    m.def("fp_selftest", &kestrun::fp_selftest,
          "Probe the live floating-point environment. Returns a bitmask; 0 means ok.");
    m.def(
        "fp_describe", [](std::uint32_t flags) { return kestrun::fp_describe(flags); }, "flags"_a,
        "Human-readable rendering of an fp_selftest() bitmask.");
    m.def("fp_restore_subnormals", &kestrun::fp_restore_subnormals,
          "Clear MXCSR FTZ/DAZ if a third-party BLAS has set them. True if changed.");
}

}  // namespace kestrun::py
