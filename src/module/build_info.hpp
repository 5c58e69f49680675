// The build record and the probes of the live floating-point environment.
#pragma once

#include <cstdint>

#include "common/name_table.hpp"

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
inline constexpr NameTable<FpFailure, 7> kFpFailureNames{
    {{{"ok", FpFailure::ok},
      {"constant_folding", FpFailure::constant_folding},
      {"reassociation", FpFailure::reassociation},
      {"fma_contraction", FpFailure::fma_contraction},
      {"rounding_mode", FpFailure::rounding_mode},
      {"flush_to_zero", FpFailure::flush_to_zero},
      {"denormals_are_zero", FpFailure::denormals_are_zero}}}};

std::uint32_t fp_selftest();
const char* fp_describe(std::uint32_t flags);
bool fp_restore_subnormals();

}  // namespace kestrun
