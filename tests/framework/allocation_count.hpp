#pragma once

// The number of times the program has called operator new so far. Linking
// allocation_count.cpp replaces the global operator new to count; it lives in a file of its own
// so that the compiler never sees the replacement beside a call it would inline.

#include <cstddef>

namespace vantor_test {

std::size_t allocation_count();

}  // namespace vantor_test
