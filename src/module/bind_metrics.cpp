#include "module/bindings.hpp"

namespace kestrun::py {

void bind_metrics(nb::module_&) {}

}  // namespace kestrun::py
