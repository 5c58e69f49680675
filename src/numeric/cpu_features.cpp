#include "numeric/cpu_features.hpp"

#include <cstdlib>

namespace kestrun {

namespace {

bool detect_avx2() noexcept {
    const char* off = std::getenv("KESTRUN_DISABLE_CPU_FEATURES");
    if (off != nullptr && off[0] != '\0') return false;
#if KESTRUN_X86_DISPATCH
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

// Decided once while the library initialises, so one process never mixes the two paths (only the
// C++ tests' BaselineKernels changes it, between calls).
bool g_avx2 = detect_avx2();

}  // namespace

bool cpu_has_avx2() noexcept { return g_avx2; }

testing::BaselineKernels::BaselineKernels() noexcept : saved_(g_avx2) { g_avx2 = false; }

testing::BaselineKernels::~BaselineKernels() { g_avx2 = saved_; }

}  // namespace kestrun
