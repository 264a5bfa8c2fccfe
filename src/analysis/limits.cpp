/*
 * Looks up a limit by name and throws unless the value fits it.
 */
#include "analysis/limits.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvex {

void checkLimit(const char* name, double value, const char* option) {
  for (const OptionLimit& l : kMeasureLimits) {
    if (std::string_view(l.name) != name) continue;
    // NaN fails both comparisons and so is refused; 2.5 passes lies within 1 to 32 but differs
    // from its floor, 2.
    if (value >= l.min && value <= l.max && (!l.integer || std::floor(value) == value)) return;
    char text[256];
    std::snprintf(text, sizeof text, "%s must be %s from %g to %g, not %g", option ? option : name,
                  l.kind, l.min, l.max, value);
    throw std::invalid_argument(text);
  }
  throw std::logic_error(std::string("no limit named ") + name);
}

}  // namespace quorvex
