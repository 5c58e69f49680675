// Run-time choice between the baseline kernels and the ones compiled for wider vector units.
//
// Both give the same bits: each kernel keeps the order of every sum it makes, only the number of
// independent sums advanced per instruction changes. Setting KESTRUN_DISABLE_CPU_FEATURES to any
// non-empty value before the library loads forces the baseline kernels (read once).
#pragma once

#include <type_traits>
#include <utility>

namespace kestrun {

// True when the AVX2 kernels may run: the processor has AVX2 and the variable above is unset.
bool cpu_has_avx2() noexcept;

namespace testing {

// For the C++ tests alone: while one of these lives, every dispatch takes the baseline kernels,
// so one test process can hold each kernel's two levels to the same bits. Nothing else makes one;
// the module's level stays the one chosen at load.
class BaselineKernels {
public:
    BaselineKernels() noexcept;
    ~BaselineKernels();
    BaselineKernels(const BaselineKernels&) = delete;
    BaselineKernels& operator=(const BaselineKernels&) = delete;

private:
    bool saved_;
};

}  // namespace testing

}  // namespace kestrun

// KESTRUN_PORTABLE_ONLY (a compile definition) builds every kernel with one lane a register and
// without the AVX2 ones, as the scalar level: the code a processor without vector registers runs,
// compiled and tested here too.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && \
    !defined(KESTRUN_PORTABLE_ONLY)
#define KESTRUN_X86_DISPATCH 1
#define KESTRUN_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define KESTRUN_X86_DISPATCH 0
#endif

// The one place a kernel is chosen: the AVX2 expression where those kernels may run, the baseline
// one otherwise. The AVX2 expression is not compiled at all where there is no such target.
#if KESTRUN_X86_DISPATCH
#define KESTRUN_DISPATCH(avx2, portable) (::kestrun::cpu_has_avx2() ? (avx2) : (portable))
#else
#define KESTRUN_DISPATCH(avx2, portable) (portable)
#endif

namespace kestrun {

// Registers of lanes for the kernels (GCC vector extensions: every operation is the lane-wise IEEE
// operation, so a kernel on them gives the bits of its scalar steps). Each kernel is a template
// over the register and is compiled for three levels: one lane (scalar), two (the baseline: SSE2,
// which every x86-64 processor has, or NEON or VSX elsewhere; scalar code where there is none) and
// four (AVX2, chosen at load). numeric/lanes.hpp has the moves between lanes that kernels share.
using V1 = double __attribute__((vector_size(8)));
using V1i = long long __attribute__((vector_size(8)));
using V2 = double __attribute__((vector_size(16)));
using V2i = long long __attribute__((vector_size(16)));
#if KESTRUN_X86_DISPATCH
using V4 = double __attribute__((vector_size(32)));
using V4i = long long __attribute__((vector_size(32)));
#endif

// The register of the baseline kernels.
#if defined(KESTRUN_PORTABLE_ONLY)
using VBase = V1;
using VBasei = V1i;
#else
using VBase = V2;
using VBasei = V2i;
#endif

// The levels, each a tag naming its registers: a kernel is a function template whose first
// template argument is the level.
struct BaselineLevel {
    using V = VBase;
    using VI = VBasei;
};
#if KESTRUN_X86_DISPATCH
struct Avx2Level {
    using V = V4;
    using VI = V4i;
};
#endif

}  // namespace kestrun

// KESTRUN_KERNEL_LEVELS(name, kernel) declares a kernel's levels, in the file that writes it:
// - name_baseline and, where the target exists, name_avx2: `kernel` at that level, compiled for
//   that level's instructions (the kernel is inlined into them);
// - name_at<Level>: the one of them for a level known when compiling;
// - name: the level chosen at load (the baseline while a testing::BaselineKernels lives).
// Each takes the kernel's further template arguments (values) and its arguments: name<true>(v, n)
// runs kernel<Level, true>(v, n). A new level is one more tag above and one more case here.
#if KESTRUN_X86_DISPATCH
#define KESTRUN_KERNEL_LEVELS(NAME, KERNEL)                                    \
    template <auto... P, class... A>                                           \
    decltype(auto) NAME##_baseline(A&&... a) {                                 \
        return KERNEL<::kestrun::BaselineLevel, P...>(std::forward<A>(a)...);  \
    }                                                                          \
    template <auto... P, class... A>                                           \
    KESTRUN_TARGET_AVX2 decltype(auto) NAME##_avx2(A&&... a) {                 \
        return KERNEL<::kestrun::Avx2Level, P...>(std::forward<A>(a)...);      \
    }                                                                          \
    template <class Level, auto... P, class... A>                              \
    decltype(auto) NAME##_at(A&&... a) {                                       \
        if constexpr (std::is_same_v<Level, ::kestrun::Avx2Level>) {           \
            return NAME##_avx2<P...>(std::forward<A>(a)...);                   \
        } else {                                                               \
            return NAME##_baseline<P...>(std::forward<A>(a)...);               \
        }                                                                      \
    }                                                                          \
    template <auto... P, class... A>                                           \
    decltype(auto) NAME(A&&... a) {                                            \
        return KESTRUN_DISPATCH(NAME##_avx2<P...>(std::forward<A>(a)...),      \
                                NAME##_baseline<P...>(std::forward<A>(a)...)); \
    }
#else
#define KESTRUN_KERNEL_LEVELS(NAME, KERNEL)                                   \
    template <auto... P, class... A>                                          \
    decltype(auto) NAME##_baseline(A&&... a) {                                \
        return KERNEL<::kestrun::BaselineLevel, P...>(std::forward<A>(a)...); \
    }                                                                         \
    template <class Level, auto... P, class... A>                             \
    decltype(auto) NAME##_at(A&&... a) {                                      \
        return NAME##_baseline<P...>(std::forward<A>(a)...);                  \
    }                                                                         \
    template <auto... P, class... A>                                          \
    decltype(auto) NAME(A&&... a) {                                           \
        return NAME##_baseline<P...>(std::forward<A>(a)...);                  \
    }
#endif
