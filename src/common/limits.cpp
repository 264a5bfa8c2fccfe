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

void checkLimit(const char* name, double value, const char* option) {
  const OptionLimit& l = limitOf(name);
  if (withinLimit(l, value)) return;
  std::string text = std::string(option ? option : name) + " must be ";
  char number[256];
  if (l.choices != nullptr) {
    for (size_t i = 0; i < l.choiceCount; ++i) {
      std::snprintf(number, sizeof number, "%g", l.choices[i]);
      text += (i == 0 ? "" : i + 1 == l.choiceCount ? " or " : ", ") + std::string(number);
    }
  } else {
    std::snprintf(number, sizeof number, "%s from %g to %g", l.kind, l.min, l.max);
    text += number;
  }
  std::snprintf(number, sizeof number, ", not %g", value);
  throw std::invalid_argument(text + number);
}

}  // namespace quorvex
