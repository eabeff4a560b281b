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

// Expected texts from Python: numpy.format_float_positional(x, unique=True)
// for the positional form, repr/json.dumps (exponent without "+" and leading
// zeros) for the JSON form outside 1e-5..1e16.
TEST(NumberFormat, AgreesWithPythonLayouts) {
  struct D {
    double value;
    const char* positional;
    const char* json;
  };
  const D doubles[] = {
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333"},
      {2.0 / 3.0, "0.6666666666666666", "0.6666666666666666"},
      {0.0001, "0.0001", "0.0001"},
      {123456.789, "123456.789", "123456.789"},
      {9007199254740993.0, "9007199254740992", "9007199254740992.0"},
      {1e15 + 0.3, "1000000000000000.2", "1000000000000000.2"},
      {5e-324, nullptr, "5e-324"},
      {1.7976931348623157e308, nullptr, "1.7976931348623157e308"},
      {1e-05, "0.00001", "0.00001"},
      {1.234e-05, "0.00001234", "0.00001234"},
      {1.2345678901234567e19, "12345678901234567000", "1.2345678901234567e19"},
      {-0.0, "-0", "-0.0"},
  };
  for (const auto& d : doubles) {
    if (d.positional) {
      EXPECT_EQ(format_shortest_positional(d.value), d.positional);
    }
    EXPECT_EQ(format_shortest_json(d.value), d.json);
  }
  struct F {
    float value;
    const char* positional;
  };
  const F floats[] = {
      {0.1f, "0.1"},
      {0.33333334f, "0.33333334"},
      {16777217.0f, "16777216"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
      {1e-7f, "0.0000001"},
      {2.5e16f, "25000000000000000"},
      {123.456f, "123.456"},
      {0.3f, "0.3"},
  };
  for (const auto& f : floats) EXPECT_EQ(format_shortest_positional(f.value), f.positional);
  EXPECT_EQ(format_shortest_json(1e-7f), "1e-7");
  EXPECT_EQ(format_shortest_json(2.5e16f), "2.5e16");
  EXPECT_EQ(format_shortest_json(0.0f), "0.0");
  EXPECT_EQ(format_shortest_json(123.456f), "123.456");
}
