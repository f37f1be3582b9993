#include "output/number_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

std::string FormatDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  std::string result = text;
  // Widen the exponent to at least three digits: 2.5e+06 becomes 2.5e+006.
  std::string::size_type e = result.find('e');
  if (e != std::string::npos) {
    std::string::size_type digits = e + 2;  // after the sign
    std::string::size_type count = result.size() - digits;
    if (count < 3) result.insert(digits, 3 - count, '0');
  }
  return result;
}
