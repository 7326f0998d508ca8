// The route pattern's regex compilation, built once for every program that links
// Vantor::vantor_compiled; route_pattern.hpp only declares it there.
#define VANTOR_ROUTE_PATTERN_SOURCE
#include <vantor/route_pattern.hpp>
