#include "stage/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "runtime/number_format.h"
#include "runtime/text.h"

namespace korvane::json {

Value Value::from_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::from_unsigned(std::uint64_t u) {
  Value v;
  v.kind = Kind::Unsigned;
  v.unsigned_value = u;
  return v;
}

Value Value::from_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::array() {
  Value v;
  v.kind = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

Value Value::string_list(const std::vector<std::string>& list) {
  Value v = array();
  for (const auto& s : list) v.items.push_back(from_string(s));
  return v;
}

Value& Value::add(std::string key, Value value) {
  members.push_back(Member{std::move(key), std::move(value)});
  return *this;
}

Value& Value::push(Value value) {
  items.push_back(std::move(value));
  return *this;
}

const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::string located(std::string_view problem, const Value& at) {
  return fmt::format("{} at line {} column {}", problem, at.line, at.column);
}

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint32_t min;
  std::uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> document() {
    // Validate the whole text as UTF-8 first so every later error can assume it.
    for (std::size_t i = 0; i < s_.size();) {
      auto n = utf8_sequence_length(s_, i);
      if (n == 0) {
        advance_to(i);
        return error("invalid UTF-8");
      }
      i += n;
    }
    skip_ws();
    if (at_end()) return error("EOF while parsing a value");
    KORVANE_ASSIGN_OR_RETURN(auto v, value(0));
    skip_ws();
    if (!at_end()) return error("trailing characters");
    return v;
  }

 private:
  static constexpr int kMaxDepth = 128;

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void advance_to(std::size_t target) {
    while (pos_ < target) bump();
  }
  void bump() {
    if (s_[pos_] == '\n') {
      ++line_;
      col_ = 1;
    } else if ((static_cast<unsigned char>(s_[pos_]) & 0xC0) != 0x80) {
      ++col_;
    }
    ++pos_;
  }

  std::unexpected<Error> error(std::string_view problem) const {
    // Columns count characters; the offending one is the column reported.
    return fail(fmt::format("{} at line {} column {}", problem, line_, col_));
  }

  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        bump();
      } else {
        break;
      }
    }
  }

  Result<Value> value(int depth) {
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    if (at_end()) return error("EOF while parsing a value");
    Value v;
    v.line = line_;
    v.column = col_;
    char c = peek();
    if (c == '{') {
      v.kind = Kind::Object;
      bump();
      skip_ws();
      if (!at_end() && peek() == '}') {
        bump();
        return v;
      }
      for (;;) {
        skip_ws();
        if (at_end()) return error("EOF while parsing an object");
        if (peek() != '"') return error("key must be a string");
        KORVANE_ASSIGN_OR_RETURN(auto key, string_body());
        skip_ws();
        if (at_end()) return error("EOF while parsing an object");
        if (peek() != ':') return error("expected `:`");
        bump();
        skip_ws();
        KORVANE_ASSIGN_OR_RETURN(auto member, value(depth + 1));
        v.members.push_back(Member{std::move(key), std::move(member)});
        skip_ws();
        if (at_end()) return error("EOF while parsing an object");
        if (peek() == ',') {
          bump();
          skip_ws();
          if (!at_end() && peek() == '}') return error("trailing comma");
          continue;
        }
        if (peek() == '}') {
          bump();
          return v;
        }
        return error("expected `,` or `}`");
      }
    }
    if (c == '[') {
      v.kind = Kind::Array;
      bump();
      skip_ws();
      if (!at_end() && peek() == ']') {
        bump();
        return v;
      }
      for (;;) {
        skip_ws();
        KORVANE_ASSIGN_OR_RETURN(auto item, value(depth + 1));
        v.items.push_back(std::move(item));
        skip_ws();
        if (at_end()) return error("EOF while parsing a list");
        if (peek() == ',') {
          bump();
          skip_ws();
          if (!at_end() && peek() == ']') return error("trailing comma");
          continue;
        }
        if (peek() == ']') {
          bump();
          return v;
        }
        return error("expected `,` or `]`");
      }
    }
    if (c == '"') {
      v.kind = Kind::String;
      KORVANE_ASSIGN_OR_RETURN(v.text, string_body());
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      KORVANE_RETURN_IF_ERROR(number(v));
      return v;
    }
    for (auto [word, kind, b] : {std::tuple{std::string_view("null"), Kind::Null, false},
                                 std::tuple{std::string_view("true"), Kind::Bool, true},
                                 std::tuple{std::string_view("false"), Kind::Bool, false}}) {
      if (s_.substr(pos_, word.size()) == word) {
        advance_to(pos_ + word.size());
        v.kind = kind;
        v.boolean = b;
        return v;
      }
    }
    return error("expected value");
  }

  Status number(Value& v) {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      bump();
    }
    if (at_end() || !(peek() >= '0' && peek() <= '9')) return error("invalid number");
    if (peek() == '0') {
      bump();
      if (!at_end() && peek() >= '0' && peek() <= '9') return error("invalid number");
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      bump();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) return error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) return error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    }
    std::string_view digits = s_.substr(start, pos_ - start);
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
          v.kind = Kind::Unsigned;
          v.unsigned_value = u;
          return {};
        }
      } else {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
        // "-0" reads as the double -0.0, as no negative integer is zero.
        if (ec == std::errc() && p == digits.data() + digits.size() && i != 0) {
          v.kind = Kind::Negative;
          v.negative_value = i;
          return {};
        }
      }
    }
    double d = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
      // Too small becomes a signed zero; too large is an error.
      auto e = digits.find_first_of("eE");
      bool tiny = (e != std::string_view::npos && digits.substr(e + 1).starts_with('-')) ||
                  digits.starts_with("0.") || digits.starts_with("-0.");
      if (!tiny) return error("number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || !std::isfinite(d)) {
      return error("number out of range");
    }
    v.kind = Kind::Double;
    v.double_value = d;
    return {};
  }

  Result<std::uint32_t> hex4() {
    std::uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return error("EOF while parsing a string");
      char c = peek();
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return error("invalid escape");
      }
      cp = cp * 16 + d;
      bump();
    }
    return cp;
  }

  Result<std::string> string_body() {
    bump();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return error("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        bump();
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out.push_back(c);
        bump();
        continue;
      }
      bump();
      if (at_end()) return error("EOF while parsing a string");
      char e = peek();
      switch (e) {
        case '"': out.push_back('"'); bump(); break;
        case '\\': out.push_back('\\'); bump(); break;
        case '/': out.push_back('/'); bump(); break;
        case 'b': out.push_back('\b'); bump(); break;
        case 'f': out.push_back('\f'); bump(); break;
        case 'n': out.push_back('\n'); bump(); break;
        case 'r': out.push_back('\r'); bump(); break;
        case 't': out.push_back('\t'); bump(); break;
        case 'u': {
          bump();
          KORVANE_ASSIGN_OR_RETURN(auto cp, hex4());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return error("lone leading surrogate in hex escape");
            bump();
            bump();
            KORVANE_ASSIGN_OR_RETURN(auto low, hex4());
            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return error("lone trailing surrogate in hex escape");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return error("invalid escape");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 1;
};

std::string number_text(const Value& v) {
  switch (v.kind) {
    case Kind::Unsigned: return fmt::format("{}", v.unsigned_value);
    case Kind::Negative: return fmt::format("{}", v.negative_value);
    default: return format_shortest_json(v.double_value);
  }
}

// Members as written: sorted by key with the last of repeated keys, or as they are.
std::vector<const Member*> members_in_order(const Value& v, bool sort_keys) {
  std::vector<const Member*> out;
  if (!sort_keys) {
    for (const auto& m : v.members) out.push_back(&m);
    return out;
  }
  std::map<std::string_view, const Member*> sorted;
  for (const auto& m : v.members) sorted[m.first] = &m;
  for (const auto& [key, m] : sorted) out.push_back(m);
  return out;
}

void write_value(std::string& out, const Value& v, bool pretty, bool sort_keys, int depth) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case Kind::Unsigned:
    case Kind::Negative:
    case Kind::Double: out += number_text(v); return;
    case Kind::String: out += quote(v.text); return;
    case Kind::Array: {
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        write_value(out, item, pretty, sort_keys, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const Member* m : members_in_order(v, sort_keys)) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        out += quote(m->first);
        out += pretty ? ": " : ":";
        write_value(out, m->second, pretty, sort_keys, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

std::string quote(std::string_view text) { return json_quote(text); }

std::string write_pretty(const Value& value, bool sort_keys) {
  std::string out;
  write_value(out, value, true, sort_keys, 0);
  return out;
}

std::string write_compact(const Value& value, bool sort_keys) {
  std::string out;
  write_value(out, value, false, sort_keys, 0);
  return out;
}

bool equal(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.boolean == b.boolean;
    case Kind::Unsigned: return a.unsigned_value == b.unsigned_value;
    case Kind::Negative: return a.negative_value == b.negative_value;
    case Kind::Double: return a.double_value == b.double_value;
    case Kind::String: return a.text == b.text;
    case Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!equal(a.items[i], b.items[i])) return false;
      }
      return true;
    case Kind::Object: {
      auto left = members_in_order(a, true);
      auto right = members_in_order(b, true);
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i]->first != right[i]->first || !equal(left[i]->second, right[i]->second)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
    case Kind::Unsigned:
    case Kind::Negative: return fmt::format("integer `{}`", number_text(value));
    case Kind::Double: return fmt::format("floating point `{}`", number_text(value));
    case Kind::String: return fmt::format("string {}", quote(value.text));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

}  // namespace korvane::json
