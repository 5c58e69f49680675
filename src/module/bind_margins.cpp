#include "module/bindings.hpp"

namespace kestrun::py {

void bind_margins(nb::module_&) {}

}  // namespace kestrun::py
