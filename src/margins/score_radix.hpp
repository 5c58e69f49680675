// The score sort's fallback for long lists that a spread by value cannot share out.
#pragma once

#include <span>

#include "common/interrupt.hpp"

namespace kestrun::score_sort {

// Stable radix sort of the scores into out[0, n) by descending_image; n at least 2^15.
void radix_sorted_desc(std::span<const double> scores, double* out, InterruptPoller& poller);

}  // namespace kestrun::score_sort
