/*
 * Turns register texts and raw numbers into dates, date-times, years and plain numbers, giving no
 * value, or an error for decimal-comma text, when the input does not fit. The text parsers share
 * three building blocks: a float parser that checks the grammar before it converts, a matcher for
 * %-style formats, and a filter that keeps digits only. Calendar checks are left to make_date and
 * to the SAS day conversions, which the text and the numeric paths both end in. No state is kept
 * between calls.
 */
#include "registers/conversions.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "registers/text.h"
#include "runtime/number_format.h"

namespace korvane::registers {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads d[pos, pos + len) as a number without any checks: the caller must have tested the length
// and passed digits only.
unsigned digits_value(std::string_view d, std::size_t pos, std::size_t len) {
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + static_cast<unsigned>(d[i] - '0');
  return v;
}

// Checks the decimal floating-point grammar: sign, digits with an optional
// point (at least one digit), optional exponent; or inf/infinity/nan in any
// letter case, with an optional sign.
bool is_float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string rest = ascii_lower(s.substr(i));
  if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // A point, sign or exponent alone is no number, while "5." and ".5" both pass.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Parses `s` (already trimmed) as a decimal float; nullopt when the grammar
// does not match.
std::optional<double> parse_float(std::string_view s) {
  if (!is_float_syntax(s)) return std::nullopt;
  bool negative = false;
  std::string_view body = s;
  // The sign is taken off here and put back at the end because from_chars does not accept a
  // leading plus.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string lower = ascii_lower(body);
  double value = 0;
  if (lower == "inf" || lower == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    const auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports overflow and underflow alike; tell them apart.
      const std::string digits = digits_only(body.substr(0, body.find_first_of("eE")));
      const bool all_zero = digits.find_first_not_of('0') == std::string::npos;
      const auto epos = body.find_first_of("eE");
      const bool tiny = epos != std::string_view::npos && body.substr(epos + 1).starts_with('-');
      value = (all_zero || tiny) ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// ---- strftime-like format matching ---------------------------------------

struct Parsed {
  // Fields that a format does not mention stay 0, so a date-only format yields midnight.
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Takes as many digits as it can up to max_digits, which is what splits "20240305" into 2024, 03
// and 05. Fewer digits are accepted, and with none at all both s and out stay untouched.
bool take_number(std::string_view& s, std::size_t max_digits, std::int64_t& out) {
  std::size_t n = 0;
  std::int64_t v = 0;
  while (n < s.size() && n < max_digits && is_digit(s[n])) v = v * 10 + (s[n] - '0'), ++n;
  if (n == 0) return false;
  out = v;
  s.remove_prefix(n);
  return true;
}

bool take_month_name(std::string_view& s, unsigned& month) {
  static constexpr std::array<std::string_view, 12> kNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() < 3) return false;
  const std::string head = ascii_lower(s.substr(0, 3));
  for (unsigned i = 0; i < 12; ++i) {
    if (head == kNames[i]) {
      month = i + 1;
      s.remove_prefix(3);
      return true;
    }
  }
  return false;
}

// Matches the whole text against the format, where characters outside % codes must be equal one by
// one. Each '%' needs a code letter after it, since that character is read unchecked. The result
// is written to out only after everything has matched.
bool match_format(std::string_view text, std::string_view format, Parsed& out) {
  Parsed p;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      if (text.empty() || text.front() != format[i]) return false;
      text.remove_prefix(1);
      continue;
    }
    const char f = format[++i];
    std::int64_t v = 0;
    switch (f) {
      case 'Y':
        if (!take_number(text, 4, v)) return false;
        p.year = v;
        break;
      case 'm':
      case 'd':
      case 'H':
      case 'M':
      case 'S':
        // One digit is enough, so "2024-3-5" matches "%Y-%m-%d".
        if (!take_number(text, 2, v)) return false;
        (f == 'm' ? p.month : f == 'd' ? p.day : f == 'H' ? p.hour : f == 'M' ? p.minute : p.second) =
            static_cast<unsigned>(v);
        break;
      case 'b':
        if (!take_month_name(text, p.month)) return false;
        break;
      default:
        return false;
    }
  }
  // Leftover text is a mismatch; this makes "2024-03-05 10:00:00" fail "%Y-%m-%d" and move on to a
  // format with a time.
  if (!text.empty()) return false;
  if (p.hour > 23 || p.minute > 59 || p.second > 59) return false;
  out = p;
  return true;
}

}  // namespace

// The order of the formats matters: the first one that both matches and names an existing date
// wins. A match on an impossible date does not stop the search, and a time of day is range-checked
// but then dropped.
std::optional<Date> parse_with_formats(std::string_view text, std::initializer_list<std::string_view> formats) {
  for (std::string_view f : formats) {
    Parsed p;
    if (match_format(text, f, p)) {
      if (auto d = make_date(p.year, p.month, p.day)) return d;
    }
  }
  return std::nullopt;
}

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_digit(c)) out.push_back(c);
  return out;
}

// Separators are ignored and only the first eight digits count, so "2024-03-05 10:30" gives
// 2024-03-05. Months and days need their leading zeros: "2024-3-15" has seven digits and gives
// nothing.
std::optional<Date> parse_yyyymmdd(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return std::nullopt;
  const std::string d = digits_only(t);
  if (d.size() < 8) return std::nullopt;
  return make_date(digits_value(d, 0, 4), digits_value(d, 4, 2), digits_value(d, 6, 2));
}

std::optional<DateTime> parse_datetime_text(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return std::nullopt;
  const std::string d = digits_only(t);
  // Twelve digits hold a date with hour and minute, fourteen add the seconds. "2024-03-05 10:30"
  // gives 10 * 3600 + 30 * 60 = 37800 seconds. An invalid time discards the whole value instead of
  // falling back to midnight; that fallback is for texts of 8 to 11 digits.
  if (d.size() >= 12) {
    const auto date = make_date(digits_value(d, 0, 4), digits_value(d, 4, 2), digits_value(d, 6, 2));
    const unsigned h = digits_value(d, 8, 2);
    const unsigned m = digits_value(d, 10, 2);
    const unsigned s = d.size() >= 14 ? digits_value(d, 12, 2) : 0;
    if (!date || h > 23 || m > 59 || s > 59) return std::nullopt;
    return DateTime{*date, static_cast<std::int32_t>(h * 3600 + m * 60 + s)};
  }
  if (auto date = parse_yyyymmdd(t)) return DateTime{*date, 0};
  return std::nullopt;
}

std::string DecimalParseError::to_string() const {
  // An empty text field is what marks empty input, so parse_decimal_comma stores the offending
  // text for the other case.
  return text.empty() ? "cannot parse float from empty string" : "invalid float literal";
}

std::expected<double, DecimalParseError> parse_decimal_comma(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return std::unexpected(DecimalParseError{});
  std::string s(t);
  // "1,5" becomes "1.5", but "1.234,5" becomes "1.234.5" and is refused, so thousands separators
  // are not supported.
  for (char& c : s)
    if (c == ',') c = '.';
  if (auto v = parse_float(s)) return *v;
  return std::unexpected(DecimalParseError{std::string(t)});
}

std::optional<Date> parse_date_text(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return std::nullopt;
  return parse_with_formats(t, {"%Y-%m-%d", "%Y/%m/%d", "%Y%m%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S"});
}

std::optional<std::int32_t> parse_flexible_date(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return std::nullopt;
  // Four digits from 1900 to 2100 are a year and must be tested before the day counts: "1980" is
  // the year 1980, while "1899" goes on as SAS day 1899, which lies in 1965.
  if (t.size() == 4) {
    if (auto y = parse_strict_i32(t); y && *y >= 1900 && *y <= 2100) return *y;
  }
  if (auto days = parse_strict_i64(t)) return sas_days_to_year(*days);
  // A fractional day count loses its fraction: "7305.5" is day 7305, 1980-01-01, and gives 1980.
  if (auto v = parse_float(t)) return sas_days_to_year(saturating_trunc_i64(*v));
  if (auto d = parse_with_formats(t, {"%Y-%m-%d", "%d-%m-%Y", "%d/%m/%Y", "%Y%m%d", "%d%b%Y"})) {
    return static_cast<std::int32_t>(year_of(*d));
  }
  return std::nullopt;
}

std::optional<std::int32_t> birth_date_text_year(std::string_view text) {
  // The eight-digit reading comes first because parse_flexible_date would take "19800101" for a
  // SAS day count. Day-first text still gets through: "01-02-1980" reads here as month 19, is
  // rejected, and then matches "%d-%m-%Y".
  if (auto d = parse_yyyymmdd(text)) return static_cast<std::int32_t>(year_of(*d));
  return parse_flexible_date(text);
}

// "12.00" gives "12", "12.50" gives no value, and text without a point comes back whole. The
// result is a view into the argument and must not outlive its characters.
std::optional<std::string_view> without_zero_fraction(std::string_view text) {
  const auto point = text.find('.');
  if (point == std::string_view::npos) return text;
  if (text.find_first_not_of('0', point + 1) != std::string_view::npos) return std::nullopt;
  return text.substr(0, point);
}

std::optional<std::int64_t> parse_strict_i64(std::string_view text) {
  std::string_view t = trim_ws(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (!is_digit(c)) return std::nullopt;
  // Accumulate negatively so that the minimum value fits.
  std::int64_t v = 0;
  for (char c : t) {
    const int digit = c - '0';
    // Tested before the multiplication, which could overflow. The division rounds toward zero, so
    // the last step to the minimum passes with digit 8 and fails with digit 9.
    if (v < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart in 64 bits, so it is accepted only with a minus
    // sign.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<std::int32_t> parse_strict_i32(std::string_view text) {
  const auto v = parse_strict_i64(text);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

std::optional<std::int32_t> parse_lenient_i32(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return std::nullopt;
  if (auto v = parse_strict_i32(t)) return v;
  const auto f = parse_float(t);
  if (!f || !std::isfinite(*f)) return std::nullopt;
  // Halves round away from zero, "2.5" to 3 and "-2.5" to -3. The range is tested after rounding
  // because an out-of-range cast is undefined.
  const double r = std::round(*f);
  if (r < -2147483648.0 || r > 2147483647.0) return std::nullopt;
  return static_cast<std::int32_t>(r);
}

std::optional<Date> arrow_integer_date(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  // Only two forms are recognised: 1980 is a year and becomes 1 January, 19800229 splits into
  // 1980, 2 and 29. Other integers, day counts such as 7305 among them, give no value.
  if (value >= 1900 && value <= 2100) return make_date(value, 1, 1);
  if (value >= 19000101 && value <= 21001231) {
    return make_date(value / 10000, static_cast<unsigned>(value / 100 % 100), static_cast<unsigned>(value % 100));
  }
  return std::nullopt;
}

std::int64_t saturating_trunc_i64(double value) {
  if (std::isnan(value)) return 0;
  // The bound is 2^63 itself, since the largest 64-bit integer has no exact double.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::optional<Date> sas_days_to_date(std::int64_t days) {
  if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return date_from_sas_days(days);
}

std::optional<Date> sas_days_to_date(double days) {
  if (!std::isfinite(days)) return std::nullopt;
  // Truncation goes toward zero, so -0.5 is day 0, 1960-01-01.
  const double t = std::trunc(days);
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return sas_days_to_date(static_cast<std::int64_t>(t));
}

std::optional<std::int32_t> sas_days_to_year(std::int64_t days) {
  const auto d = sas_days_to_date(days);
  if (!d) return std::nullopt;
  return static_cast<std::int32_t>(year_of(*d));
}

std::optional<DateTime> sas_seconds_to_datetime(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so times before 1960 need a borrowed day: second -1 becomes
  // day -1 with 86399 seconds, 1959-12-31T23:59:59.
  if (rest < 0) rest += 86400, days -= 1;
  const auto date = date_from_sas_days(days);
  if (!date) return std::nullopt;
  return DateTime{*date, static_cast<std::int32_t>(rest)};
}

std::optional<DateTime> sas_seconds_to_datetime(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const double t = std::trunc(seconds);
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return sas_seconds_to_datetime(static_cast<std::int64_t>(t));
}

std::optional<std::int32_t> float_to_i32(double value) {
  // Both bounds lie one past the 32-bit range because the fraction is cut off: 2147483647.9 still
  // fits. The negated form also turns NaN away, as its comparisons are false.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return std::nullopt;
  return static_cast<std::int32_t>(std::trunc(value));
}

std::string shortest_decimal(double value) { return format_shortest_positional(value); }
// Kept separate from the double version, as a widened 0.1f would show digits that the float never
// carried.
std::string shortest_decimal(float value) { return format_shortest_positional(value); }

std::string key_text_from_float(double value) {
  // Whole numbers are written without decimals, 12.0 as "12", so they can equal integer keys.
  // Infinities and NaN skip this branch.
  if (std::isfinite(value) && std::fabs(value - std::trunc(value)) < 2.220446049250313e-16) {
    std::string s = format_fixed(value, 0);
    // Negative zero keeps its sign, so its key differs from that of plain zero.
    if (s == "0" && std::signbit(value)) s = "-0";
    return s;
  }
  return shortest_decimal(value);
}

}  // namespace korvane::registers
