/*
 * Feeds short texts to the JSON parser and checks the number kind it picks, the compact text
 * written back, and the wording and position of its errors. Both tables go through json::parse,
 * the first also through write_compact.
 */
#include <gtest/gtest.h>

#include "stage/json_text.h"

using namespace korvane;

TEST(JsonText, ReadsNumbersByKindAndStringsWithEscapes) {
  // An integer that fits 64 bits keeps its digits; one step outside turns into a double. So
  // 18446744073709551615 stays unsigned and 18446744073709551616 becomes 1.8446744073709552e19. -0
  // is a double because integers have no negative zero, and -1e-400 underflows to -0.0 without an
  // error.
  struct Case {
    const char* text;
    json::Kind kind;
    const char* compact;
  } cases[] = {
      {"0", json::Kind::Unsigned, "0"},
      {"18446744073709551615", json::Kind::Unsigned, "18446744073709551615"},
      {"18446744073709551616", json::Kind::Double, "1.8446744073709552e19"},
      {"-9223372036854775808", json::Kind::Negative, "-9223372036854775808"},
      {"-9223372036854775809", json::Kind::Double, "-9.223372036854776e18"},
      {"-0", json::Kind::Double, "-0.0"},
      {"1.0", json::Kind::Double, "1.0"},
      {"2E3", json::Kind::Double, "2000.0"},
      {"1e-7", json::Kind::Double, "1e-7"},
      {"-1e-400", json::Kind::Double, "-0.0"},
      {" \"\\u00e6\\ud83d\\ude00\\/\\\"\\u001F\" ", json::Kind::String, "\"\u00e6\U0001F600/\\\"\\u001f\""},
      {"[true,false,null]", json::Kind::Array, "[true,false,null]"},
      {"{\"b\":{},\"a\":[]}", json::Kind::Object, "{\"b\":{},\"a\":[]}"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->kind, c.kind) << c.text;
    EXPECT_EQ(json::write_compact(*v), c.compact) << c.text;
  }
}

TEST(JsonText, RejectsWhatIsNotOneJsonDocument) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape"},
      {"\"a\nb\"", "control character"},
      {"{}\n  x", "trailing characters at line 2 column 3"},
      {"\"\xc3\x28\"", "invalid UTF-8 at line 1 column 2"},
      {"1e999", "number out of range"},
      {"nul", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    // Matches a part of the message, so a case may leave out the position.
    EXPECT_NE(v.error().to_string().find(c.error), std::string::npos) << c.text << ": " << v.error().to_string();
  }
  // The brackets balance, so it is the nesting depth of 200 that gets refused.
  std::string deep(200, '[');
  EXPECT_FALSE(json::parse(deep + std::string(200, ']')));
}
