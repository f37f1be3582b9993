// The console's number format for doubles (integers are std::to_string).
#ifndef BRINDLEWAGONER_OUTPUT_NUMBER_FORMAT_H_
#define BRINDLEWAGONER_OUTPUT_NUMBER_FORMAT_H_

#include <string>

// Six significant digits as %g, the exponent widened to at least three digits
// (2.5e+006, 1e-005); "inf", "-inf" or "nan" when not finite.
std::string FormatDouble(double value);

#endif  // BRINDLEWAGONER_OUTPUT_NUMBER_FORMAT_H_
