#include "runtime/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace korvane {
namespace {

template <class F>
std::string special(F value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

template <class F>
std::string positional(F value) {
  if (!std::isfinite(value)) return special(value);
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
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
