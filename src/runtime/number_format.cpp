#include "runtime/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <optional>
#include <cstdint>

namespace korvane {
namespace {

template <class F>
std::string special(F value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

// Shortest round-trip digits laid out without an exponent: the digits of the
// shortest scientific form, padded with zeros (1.2345678901234567e19 ->
// "12345678901234567000", not the exact binary value's digits).
template <class F>
std::string positional(F value) {
  if (!std::isfinite(value)) return special(value);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!s.empty() && s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (digits == "0") return out + "0";
  if (exponent >= 0) {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

template <class F>
std::string with_fraction(F value) {
  std::string s = positional(value);
  if (std::isfinite(value) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

template <class F>
std::string json_form(F value) {
  if (!std::isfinite(value)) return special(value);
  const F mag = std::fabs(value);
  if (mag == 0 || (mag >= F(1e-5) && mag < F(1e16))) return with_fraction(value);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = s.find('e');
  std::string out(s.substr(0, e));
  std::string_view exp = s.substr(e + 1);
  out += 'e';
  if (exp.front() == '-') out += '-';
  if (exp.front() == '+' || exp.front() == '-') exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
  return out;
}

}  // namespace

std::string format_shortest_positional(double value) { return positional(value); }
std::string format_shortest_positional(float value) { return positional(value); }
std::string format_shortest_with_fraction(double value) { return with_fraction(value); }
std::string format_shortest_with_fraction(float value) { return with_fraction(value); }
std::string format_shortest_json(double value) { return json_form(value); }
std::string format_shortest_json(float value) { return json_form(value); }

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return special(value);
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

}  // namespace korvane

namespace korvane {

std::string format_u128(u128 value) {
  if (value == 0) return "0";
  char buf[48];
  char* p = buf + sizeof buf;
  while (value != 0) {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(p, buf + sizeof buf);
}

std::optional<u128> parse_u128_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const u128 max = ~u128(0);
  u128 value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(ch - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  auto v = parse_u128_decimal(text);
  if (!v || *v > u128(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

std::string format_grouped(u128 value) {
  const std::string digits = format_u128(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_duration_ms(u128 n) {
  const u128 h = n / 3600000;
  const u128 m = (n / 60000) % 60;
  const u128 s = (n / 1000) % 60;
  const u128 ms = n % 1000;
  auto d = [](u128 v) { return format_u128(v); };
  if (n < 1000) return d(n) + "ms";
  std::string out;
  if (n >= 3600000) {
    out = d(h) + "h " + d(m) + "m " + d(s) + "s";
  } else if (m > 0) {
    out = d(m) + "m " + d(s) + "s";
  } else {
    out = d(s) + "s";
  }
  if (ms != 0) out += " " + d(ms) + "ms";
  return out;
}

std::string format_bytes_human(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (x >= 1024.0 && unit < 3) {
    x /= 1024.0;
    ++unit;
  }
  return format_fixed(x, 1) + " " + units[unit];
}

}  // namespace korvane
