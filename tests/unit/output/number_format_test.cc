#include "output/number_format.h"

#include <gtest/gtest.h>

#include <limits>

TEST(NumberFormatTest, DoublesHaveSixSignificantDigitsAndThreeExponentDigits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},
      {100, "100"},
      {1.0 / 3.0, "0.333333"},
      {2500000, "2.5e+006"},
      {0.00001, "1e-005"},
      {0.0001, "0.0001"},
      {123456, "123456"},
      {1234567, "1.23457e+006"},
      {1e100, "1e+100"},
      {-2.5e-7, "-2.5e-007"},
      {0, "0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, FormatDouble(c.value)) << c.value;
}
