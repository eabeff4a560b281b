// An indented JSON writer for the effective configuration: two blanks per
// level, every array element and object member on its own line, "[]" and
// "{}" for empty containers, null for unset optionals and non-finite
// doubles, numbers in the shortest round-trip form (exponent outside
// 1e-5..1e16, written "1e-6", "1e+16").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::config {

std::string json_string(std::string_view text);
std::string json_double(double value);

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Starts a member of the open object; the value follows.
  void key(std::string_view name);

  void null();
  void string(std::string_view value);
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);

  // Member shorthands.
  void member(std::string_view name, std::string_view value) { key(name), string(value); }
  void member(std::string_view name, const char* value) { key(name), string(value); }
  void member(std::string_view name, const std::string& value) { key(name), string(value); }
  void member(std::string_view name, bool value) { key(name), boolean(value); }
  void member(std::string_view name, std::int32_t value) { key(name), integer(value); }
  void member(std::string_view name, std::uint8_t value) { key(name), integer(value); }
  void member(std::string_view name, std::uint64_t value) { key(name), unsigned_integer(value); }
  void member(std::string_view name, std::int64_t value) { key(name), integer(value); }
  void member(std::string_view name, double value) { key(name), number(value); }
  template <class T>
  void member(std::string_view name, const std::optional<T>& value) {
    if (value) {
      member(name, *value);
    } else {
      key(name);
      null();
    }
  }
  template <class T>
  void member(std::string_view name, const std::vector<T>& values) {
    key(name);
    begin_array();
    for (const auto& v : values) element(v);
    end_array();
  }
  void element(const std::string& v) { string(v); }
  void element(std::uint64_t v) { unsigned_integer(v); }
  void element(std::uint8_t v) { integer(v); }
  void element(std::int32_t v) { integer(v); }
  void element(double v) { number(v); }

  const std::string& text() const { return out_; }

 private:
  void before_value();
  struct Level {
    bool array;
    std::size_t count = 0;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::string out_;
};

}  // namespace korvane::config
