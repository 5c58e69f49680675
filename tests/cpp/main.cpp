// Runs every test case of the core's C++ tests; options (such as --no-intro) are accepted and
// ignored, so that the test command stays the same for every harness.
#include "check.hpp"

int main() { return check::run_all(); }
