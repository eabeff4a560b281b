/*
 * Builds indented JSON text in one string as the caller walks through its data. A stack of open
 * containers supplies the indentation and tells whether a comma is due. Calls must nest properly:
 * each begin needs its matching end, and inside an object every value must follow a key.
 */
#include "config/json_writer.h"

#include <cmath>

#include <fmt/format.h>

#include "runtime/number_format.h"
#include "runtime/text.h"

namespace korvane::config {

std::string json_string(std::string_view text) { return json_quote(text); }

std::string json_double(double value) {
  if (!std::isfinite(value)) return "null";
  std::string s = format_shortest_json(value);
  // The exponent of a large number carries its plus sign: 1e+16.
  const auto e = s.find('e');
  // Text without an exponent, or with a negative one, is already in its final form; otherwise a
  // plus is inserted after the e, turning "1e16" into "1e+16".
  if (e == std::string::npos || e + 1 >= s.size() || s[e + 1] == '-') return s;
  std::string out(s, 0, e + 1);
  out += '+';
  out.append(s, e + 1, std::string::npos);
  return out;
}

// A value after a key stays on the key's line, since key() has already written the comma and
// indentation. A value outside any container gets no separator.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (level.count++ > 0) out_ += ',';
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::key(std::string_view name) {
  // Needs an open container, because the stack is read without a check.
  Level& level = stack_.back();
  if (level.count++ > 0) out_ += ',';
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
  out_ += json_string(name);
  out_ += ": ";
  after_key_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back(Level{false});
}

void JsonWriter::end_object() {
  const bool empty = stack_.back().count == 0;
  // Popping first puts the closing brace at the parent's depth: with one container still open it
  // is indented by 2 blanks.
  stack_.pop_back();
  if (!empty) {
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
  }
  out_ += '}';
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Level{true});
}

void JsonWriter::end_array() {
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) {
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
  }
  out_ += ']';
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}
void JsonWriter::string(std::string_view value) {
  before_value();
  out_ += json_string(value);
}
void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}
void JsonWriter::integer(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}
void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}
void JsonWriter::number(double value) {
  before_value();
  out_ += json_double(value);
}

}  // namespace korvane::config
