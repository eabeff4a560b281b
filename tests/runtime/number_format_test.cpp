#include "runtime/number_format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace korvane;

TEST(NumberFormat, Layouts) {
  struct Case {
    double value;
    const char* positional;
    const char* with_fraction;
    const char* json;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, "0", "0.0", "0.0"},
      {123.0, "123", "123.0", "123.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {1e-5, "0.00001", "0.00001", "0.00001"},
      {1e-7, "0.0000001", "0.0000001", "1e-7"},
      {2.5e16, "25000000000000000", "25000000000000000.0", "2.5e16"},
      {1e16, "10000000000000000", "10000000000000000.0", "1e16"},
      {-1.5e-10, "-0.00000000015", "-0.00000000015", "-1.5e-10"},
      {1e300, nullptr, nullptr, "1e300"},
      {nan, "NaN", "NaN", "NaN"},
      {inf, "inf", "inf", "inf"},
      {-inf, "-inf", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.positional) {
      EXPECT_EQ(format_shortest_positional(c.value), c.positional);
    }
    if (c.with_fraction) {
      EXPECT_EQ(format_shortest_with_fraction(c.value), c.with_fraction);
    }
    EXPECT_EQ(format_shortest_json(c.value), c.json);
  }
  EXPECT_EQ(format_shortest_with_fraction(0.1f), "0.1");
  EXPECT_EQ(format_shortest_json(1e-6f), "1e-6");
}

TEST(NumberFormat, FixedRoundsTheBinaryValue) {
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");   // exact tie goes to even
  EXPECT_EQ(format_fixed(0.375, 2), "0.38");
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");   // 2.67499999... in binary
  EXPECT_EQ(format_fixed(1.0, 6), "1.000000");
  EXPECT_EQ(format_fixed(-0.00004, 4), "-0.0000");
}
