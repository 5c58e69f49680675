// The build record and the probes of the live floating-point environment.
#pragma once

#include <cstdint>

namespace kestrun {

enum class FpFailure : std::uint32_t {
    ok = 0,
    constant_folding = 1,
    reassociation = 2,
    fma_contraction = 4,
    rounding_mode = 8,
    flush_to_zero = 16,
    denormals_are_zero = 32,
};

std::uint32_t fp_selftest();
const char* fp_describe(std::uint32_t flags);
bool fp_restore_subnormals();

}  // namespace kestrun
