/*
 * Exercises the macros that unwrap a result or return its error early, through small helpers that
 * parse digits. Each helper uses a macro in a different setting: inside a loop, as a bare loop
 * body, twice on one line, with a move-only value, or with the error mapped to another type. The
 * tests then check both the value on success and the exact error that came out. The last test
 * covers how a CohortBuilderError keeps and prints the error that caused it.
 */
#include "runtime/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "registers/register_error.h"

using namespace korvane;

namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

// Sums the digits of `text`; stops at the first error. `visited` counts the
// digits read, so a test sees that nothing after the error ran.
Result<int> digit_sum(const std::string& text, int& visited) {
  int sum = 0;
  for (char c : text) {
    // On a bad character this returns from digit_sum itself, so neither the counter nor the sum
    // below is touched for it.
    KORVANE_ASSIGN_OR_RETURN(const int d, parse_digit(c));
    ++visited;
    sum += d;
  }
  return sum;
}

Status check_all_digits(const std::string& text) {
  // The macro is the whole loop body without braces, so it has to expand to a single statement;
  // otherwise part of it would run after the loop.
  for (char c : text) KORVANE_RETURN_IF_ERROR(parse_digit(c));
  return {};
}

// A move-only value passes through the assignment unchanged.
Result<std::unique_ptr<std::string>> boxed(std::string s) { return std::make_unique<std::string>(std::move(s)); }

Result<std::size_t> boxed_length(std::string s) {
  KORVANE_ASSIGN_OR_RETURN(auto box, boxed(std::move(s)));
  return box->size();
}

// Assigning to an existing object and converting the error type.
std::expected<std::vector<int>, CohortBuilderError> digits_or_io(const std::string& text) {
  std::vector<int> out;
  for (char c : text) {
    int d = -1;
    // The mapper turns the Error into the CohortBuilderError this function returns; without it the
    // two error types would not match.
    KORVANE_ASSIGN_OR_RETURN_WITH(d, parse_digit(c), CohortBuilderError::io);
    out.push_back(d);
  }
  return out;
}

std::expected<void, std::string> check_with_context(const std::string& text) {
  // The mapper may yield any type the function can return as its error, here a plain string that
  // adds the text being checked.
  KORVANE_RETURN_IF_ERROR_WITH(check_all_digits(text),
                               [&](const Error& e) { return "checking '" + text + "': " + e.to_string(); });
  return {};
}

// A field macro that reads two digits: its whole expansion is one source
// line, so both hidden temporaries share it.
#define KV_TWO_DIGITS(a, b, out)                  \
  KORVANE_ASSIGN_OR_RETURN(const int a##_d, parse_digit(a)); \
  KORVANE_ASSIGN_OR_RETURN(const int b##_d, parse_digit(b)); \
  out = a##_d * 10 + b##_d

Result<int> two_digit_number(char tens, char ones) {
  int n = 0;
  // The macro pastes the argument names into the variables tens_d and ones_d, so it needs plain
  // identifiers; '4' and '2' give 4 * 10 + 2 = 42.
  KV_TWO_DIGITS(tens, ones, n);
  return n;
}

}  // namespace

// A failure in either position must surface with its own character, which shows that the two
// temporaries on the shared line do not get mixed up.
TEST(ErrorMacros, SeveralOnOneLine) {
  const auto n = two_digit_number('4', '2');
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 42);
  const auto first = two_digit_number('x', '2');
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "not a digit: x");
  const auto second = two_digit_number('4', 'y');
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "not a digit: y");
}

TEST(ErrorMacros, AssignOrReturnStopsAtTheFirstError) {
  struct Case {
    std::string text;
    bool ok;
    // Holds the digit sum when the row succeeds and the number of digits read when it fails: "123"
    // expects 6, "12x4" expects 2.
    int sum_or_visited;
    std::string error;
  };
  const Case cases[] = {
      {"123", true, 6, ""},
      {"", true, 0, ""},
      {"12x4", false, 2, "not a digit: x"},
      {"y", false, 0, "not a digit: y"},
  };
  for (const auto& c : cases) {
    int visited = 0;
    auto got = digit_sum(c.text, visited);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.sum_or_visited) << c.text;
    } else {
      EXPECT_EQ(visited, c.sum_or_visited) << c.text;
      EXPECT_EQ(got.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(ErrorMacros, ReturnIfErrorInsideALoopBody) {
  EXPECT_TRUE(check_all_digits("0189"));
  auto bad = check_all_digits("01-9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "not a digit: -");
}

TEST(ErrorMacros, MoveOnlyValues) {
  auto n = boxed_length("four");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
}

TEST(ErrorMacros, MappedErrorsKeepTheirCauseAndText) {
  auto ok = digits_or_io("42");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<int>{4, 2}));

  auto bad = digits_or_io("4z");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CohortBuilderErrorKind::Io);
  EXPECT_EQ(bad.error().to_string(), "failed to read config file: not a digit: z");
  // The mapped error prints its own prefix, while the cause keeps the original message without it.
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->message(), "not a digit: z");

  auto text = check_with_context("1a");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "checking '1a': not a digit: a");
}

// Context goes in front, so the cause reads "outer: inner" on one line, and its chain lists the
// outermost message first.
TEST(CohortBuilderErrorCause, TextIsTheCausesOneLineText) {
  const Error cause = Error("inner").context("outer");
  const CohortBuilderError io = CohortBuilderError::io(cause);
  EXPECT_EQ(io.to_string(), CohortBuilderError::io("outer: inner").to_string());
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->chain(), (std::vector<std::string>{"outer", "inner"}));
  // The converted error is the display text alone, as for every variant.
  EXPECT_EQ(io.to_error().report(), "Error: failed to read config file: outer: inner\n");

  const CohortBuilderError path = CohortBuilderError::invalid_path("k", cause);
  EXPECT_EQ(path.to_string(), "invalid path for k: outer: inner");
  // message() is the cause's text alone; the prefix with the key "k" appears only in to_string().
  // An error built from plain text has no cause at all.
  EXPECT_EQ(path.message(), "outer: inner");
  ASSERT_NE(path.cause(), nullptr);
  EXPECT_EQ(CohortBuilderError::io("plain").cause(), nullptr);
}
