#include "module/bindings.hpp"

namespace kestrun::py {

void bind_ranking(nb::module_&) {}

}  // namespace kestrun::py
