// FKS distance between top-k lists.
#pragma once

namespace kestrun {

// The default case-4 penalty, exposed as FKS_PENALTY.
inline constexpr double kFksPenalty = 0.5;

}  // namespace kestrun
