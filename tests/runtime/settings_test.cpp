#include "runtime/settings.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace korvane;

namespace {

// Sets (or, with nullptr, unsets) a variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(Settings, EnvironmentValueKeepsTheTextAsSet) {
  {
    ScopedEnv v("KORVANE_SETTINGS_PROBE", "  a b ");
    EXPECT_EQ(settings::environment_value("KORVANE_SETTINGS_PROBE"), std::optional<std::string>("  a b "));
  }
  EXPECT_EQ(settings::environment_value("KORVANE_SETTINGS_PROBE"), std::nullopt);
}

TEST(Settings, SasReaderSizesArePositiveDecimals) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint64_t page_chunk;
  };
  const Case cases[] = {{nullptr, 8}, {"3", 3}, {"+12", 12}, {"0", 8}, {" 4", 8}, {"4x", 8}, {"+", 8}, {"", 8},
                        {"99999999999999999999999", 8}};
  for (const auto& c : cases) {
    ScopedEnv chunk("SAS7BDAT_PARSE_PAGE_CHUNK", c.value);
    ScopedEnv batch("SAS7BDAT_PARSE_ROW_BATCH_SIZE", c.value);
    const auto s = settings::sas_reader_settings();
    EXPECT_EQ(s.page_chunk, c.page_chunk) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(s.row_batch_size, c.page_chunk == 8 ? 1024u : c.page_chunk) << (c.value ? c.value : "(unset)");
  }
}

TEST(Settings, LegacyDecodePlanAndNoColor) {
  struct Case {
    const char* value;
    bool legacy;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"legacy", true}, Case{"LeGaCy", true}, Case{"legacy ", false},
                        Case{"compiled", false}}) {
    ScopedEnv plan("SAS7BDAT_FULLROW_DECODE_PLAN", c.value);
    EXPECT_EQ(settings::sas_reader_settings().legacy_decode_plan, c.legacy) << (c.value ? c.value : "(unset)");
  }
  {
    ScopedEnv unset("NO_COLOR", nullptr);
    EXPECT_FALSE(settings::console_settings().no_color_set);
    EXPECT_FALSE(settings::console_settings().no_color_nonempty);
  }
  {
    // An empty NO_COLOR is set but empty: the console turns colours off, the
    // log fields keep them.
    ScopedEnv empty("NO_COLOR", "");
    EXPECT_TRUE(settings::console_settings().no_color_set);
    EXPECT_FALSE(settings::console_settings().no_color_nonempty);
  }
  {
    ScopedEnv one("NO_COLOR", "1");
    EXPECT_TRUE(settings::console_settings().no_color_set);
    EXPECT_TRUE(settings::console_settings().no_color_nonempty);
  }
}

TEST(Settings, FlagsAndCatalogFiles) {
  for (const char* on : {"1", "on", " YES ", "True"}) {
    ScopedEnv f("TAMSEL_VERBOSE_PATHS", on);
    EXPECT_TRUE(settings::flag("TAMSEL_VERBOSE_PATHS")) << on;
  }
  for (const char* off : {"0", "off", "", "y"}) {
    ScopedEnv f("TAMSEL_VERBOSE_PATHS", off);
    EXPECT_FALSE(settings::flag("TAMSEL_VERBOSE_PATHS")) << off;
  }
  ScopedEnv files("TAMSEL_CATALOG_FILES", " a.txt ;; b.txt;");
  EXPECT_EQ(settings::catalog_files(),
            (std::vector<std::string>{"quarn_sas.txt", "eksterne_sas.txt", "a.txt", "b.txt"}));
}
