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

TEST(NumberFormat, CountsBytesAndDurations) {
  EXPECT_EQ(format_grouped(0), "0");
  EXPECT_EQ(format_grouped(999), "999");
  EXPECT_EQ(format_grouped(1000), "1,000");
  EXPECT_EQ(format_grouped(1234567), "1,234,567");
  EXPECT_EQ(format_u128(~u128(0)), "340282366920938463463374607431768211455");
  EXPECT_EQ(parse_u128_decimal("340282366920938463463374607431768211455"), ~u128(0));
  EXPECT_EQ(parse_u128_decimal("340282366920938463463374607431768211456"), std::nullopt);
  EXPECT_EQ(parse_u128_decimal("+"), std::nullopt);
  EXPECT_EQ(parse_u128_decimal(" 1"), std::nullopt);
  EXPECT_EQ(parse_u64_decimal("18446744073709551616"), std::nullopt);
  struct Bytes {
    std::uint64_t bytes;
    const char* text;
  };
  const Bytes bytes[] = {{0, "0 B"},          {512, "512 B"},          {1023, "1023 B"},
                         {1024, "1.0 KB"},    {1536, "1.5 KB"},        {1048576, "1.0 MB"},
                         {1073741824, "1.0 GB"}, {1125899906842624ull, "1024.0 TB"}};
  for (const auto& b : bytes) EXPECT_EQ(format_bytes_human(b.bytes), b.text);
  EXPECT_EQ(format_duration_ms(59999), "59s 999ms");
}
