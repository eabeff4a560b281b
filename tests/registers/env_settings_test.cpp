/*
 * Checks how settings are read from environment variables and what a bad value reports. The first
 * two tests set one process-wide variable, call the reader and inspect the result, so they must
 * not run at the same time in threads of one process. The clamping test passes its text in
 * directly and needs no environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "registers/env_settings.h"

namespace korvane::registers {
namespace {

constexpr const char* kVar = "KORVANE_REGISTERS_TEST_SETTING";
constexpr const char* kLabel = "ReportParquetTunablesLayer::parquet_chunk_rows";

// A null value stands for an unset variable. Unset and empty both mean no setting, but blanks
// alone are an error, because the text is trimmed first and then has nothing to parse. The last
// row is the largest 64-bit value; one more overflows.
TEST(EnvSettings, UnsignedSetting) {
  struct Case { const char* value; std::optional<std::uint64_t> want; const char* error; };
  const Case cases[] = {
      {nullptr, std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {" +42 ", 42, nullptr},
      {"0", 0, nullptr},
      {"   ", std::nullopt, "invalid value '' for type u64: cannot parse integer from empty string"},
      {"-1", std::nullopt, "invalid value '-1' for type u64: invalid digit found in string"},
      {"+", std::nullopt, "invalid value '+' for type u64: invalid digit found in string"},
      {"12a", std::nullopt, "invalid value '12a' for type u64: invalid digit found in string"},
      {"18446744073709551616", std::nullopt,
       "invalid value '18446744073709551616' for type u64: number too large to fit in target type"},
      {"18446744073709551615", 18446744073709551615ull, nullptr},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(kVar, c.value, 1);
    } else {
      ::unsetenv(kVar);
    }
    const auto got = env_usize_setting(kVar, kLabel);
    if (c.error) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().label, kLabel);
      EXPECT_EQ(got.error().variable, kVar);
    } else {
      ASSERT_TRUE(got) << (c.value ? c.value : "unset");
      EXPECT_EQ(*got, c.want);
    }
  }
  ::setenv(kVar, "\xff", 1);
  // The byte 0xFF cannot occur in UTF-8, so the failure is of its own kind, before any number is
  // parsed.
  const auto bad = env_usize_setting(kVar, kLabel);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, TunableEnvError::Kind::NotUnicode);
  ::unsetenv(kVar);
}

TEST(EnvSettings, StringSettingIsUntrimmed) {
  ::setenv(kVar, "  zstd  ", 1);
  // The first star unwraps the result and the second the optional. Unlike the unsigned reader, a
  // variable set to empty counts as present here.
  EXPECT_EQ(**env_string_setting(kVar, kLabel), "  zstd  ");
  ::setenv(kVar, "", 1);
  EXPECT_EQ(**env_string_setting(kVar, kLabel), "");
  ::unsetenv(kVar);
  EXPECT_FALSE(env_string_setting(kVar, kLabel)->has_value());
}

// Zero and unreadable text give the default, while a small number such as 10 is raised to the
// minimum.
TEST(EnvSettings, ClampedSetting) {
  struct Case { std::optional<std::string_view> text; std::uint64_t want; };
  const Case cases[] = {{std::nullopt, 250000}, {"10", 25000}, {"5000000", 1000000}, {"0", 250000},
                        {"abc", 250000},        {" +300000 ", 300000}};
  for (const auto& c : cases) EXPECT_EQ(clamped_usize_setting(c.text, 250000, 25000, 1000000), c.want);
  EXPECT_EQ(clamped_usize_setting(std::nullopt, 5, 10, 20), 10u);  // the default is clamped too
}

}  // namespace
}  // namespace korvane::registers
