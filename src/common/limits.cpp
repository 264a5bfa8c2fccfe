#include "common/limits.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvex {

const OptionLimit& limitOf(const char* name) {
  for (const OptionLimit& l : kLimits)
    if (std::string_view(l.name) == name) return l;
  throw std::logic_error(std::string("no limit named ") + name);
}

bool withinLimit(const OptionLimit& l, double value) {
  if (l.choices != nullptr) {
    for (size_t i = 0; i < l.choiceCount; ++i)
      if (value == l.choices[i]) return true;
    return false;
  }
  return value >= l.min && value <= l.max && (!l.integer || std::floor(value) == value);
}

namespace {

// Whole numbers in full (8388608, not 8.38861e+06), others as %g.
std::string number(double v) {
  char text[64];
  if (std::floor(v) == v && std::abs(v) < 1e15)
    std::snprintf(text, sizeof text, "%.0f", v);
  else
    std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

void checkLimit(const char* name, double value, const char* option) {
  const OptionLimit& l = limitOf(name);
  if (withinLimit(l, value)) return;
  std::string text = std::string(option ? option : name) + " must be ";
  if (l.choices != nullptr) {
    for (size_t i = 0; i < l.choiceCount; ++i)
      text += (i == 0 ? "" : i + 1 == l.choiceCount ? " or " : ", ") + number(l.choices[i]);
  } else {
    text += std::string(l.kind) + " from " + number(l.min) + " to " + number(l.max);
  }
  throw std::invalid_argument(text + ", not " + number(value));
}

}  // namespace quorvex
