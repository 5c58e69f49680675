#include "module/bindings.hpp"

namespace kestrun::py {

void bind_index(nb::module_&) {}

}  // namespace kestrun::py
