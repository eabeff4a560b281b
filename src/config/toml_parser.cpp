/*
 * Turns TOML text into a tree of values in one forward pass by recursive descent, and renders
 * error positions for people. The parser reads one statement at a time: a header picks the table
 * that is current, and a key/value line is stored below it. All parse methods share one cursor and
 * hand the first failure straight back up, so parsing stops at the first error. Spans are byte
 * offsets into the input, so an error must be formatted against the same text that was parsed.
 * Flags on each table record how it came to be and decide whether a later header or dotted key may
 * reopen it.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/toml_document.h"
#include "runtime/error.h"

namespace korvane::config {

// The returned reference lasts only until the next add, since `entries` may reallocate. The value
// behind its `unique_ptr` keeps its address, and that is what callers hold on to.
TomlEntry& TomlTable::add(TomlEntry entry) {
  // Must run before the push: the current size is the new entry's position, and the key is still
  // intact. With a repeated key, emplace keeps the first position.
  index_.emplace(entry.key, entries.size());
  entries.push_back(std::move(entry));
  return entries.back();
}

// Returns null when the key is absent. Where a key occurs more than once, both paths yield the
// first entry written.
const TomlEntry* TomlTable::find(std::string_view key) const {
  // Equal sizes mean every entry went through add() with a distinct key. Any mismatch makes the
  // index incomplete, so the linear scan below takes over.
  if (index_.size() == entries.size()) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries[it->second];
  }
  for (const auto& e : entries)  // entries appended without add()
    if (e.key == key) return &e;
  return nullptr;
}

TomlEntry* TomlTable::find(std::string_view key) {
  // Dropping const is legal here because this overload runs on a non-const table.
  return const_cast<TomlEntry*>(std::as_const(*this).find(key));
}

std::string toml_kind_word(const TomlValue& v) {
  switch (v.kind) {
    case TomlKind::String: return "string";
    case TomlKind::Integer: return "integer";
    case TomlKind::Float: return "float";
    case TomlKind::Boolean: return "boolean";
    case TomlKind::DateTime: return "datetime";
    case TomlKind::Array: return "array";
    case TomlKind::Table: return "table";
  }
  return "value";
}

// The pointers refer into `entries`, so adding to the table afterwards can leave them dangling.
std::vector<const TomlEntry*> TomlTable::sorted_entries() const {
  std::vector<const TomlEntry*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(&e);
  // `std::string` compares as unsigned bytes, so upper case sorts before lower case and non-ASCII
  // keys come after ASCII ones.
  std::sort(out.begin(), out.end(), [](const TomlEntry* a, const TomlEntry* b) { return a->key < b->key; });
  return out;
}

// Scans from the start of the text on each call, so the cost grows with the offset. An offset past
// the end gives the position of the end.
TomlLineColumn toml_line_column(std::string_view text, std::size_t offset) {
  TomlLineColumn lc;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++lc.line;
      lc.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) do not advance the column, so a two-byte letter such
      // as é counts as one character.
      ++lc.column;
    }
  }
  return lc;
}

std::string format_toml_error(std::string_view text, TomlSpan span, std::string_view message) {
  const auto lc = toml_line_column(text, span.begin);
  // Clamped because an error at the end of input may start at or past the last byte; the walk back
  // then finds the last line.
  std::size_t line_start = std::min(span.begin, text.size());
  while (line_start > 0 && text[line_start - 1] != '\n') --line_start;
  std::size_t line_end = line_start;
  while (line_end < text.size() && text[line_end] != '\n') ++line_end;
  std::string_view line = text.substr(line_start, line_end - line_start);
  // With CRLF line ends the carriage return would otherwise be printed inside the quoted line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  // Marker width: the characters of the span that lie on its first line.
  std::size_t stop = std::min(std::max(span.end, span.begin), line_start + line.size());
  std::size_t width = 0;
  // The loop does not run when the span starts at or beyond the end of the line, so no byte
  // outside the text is read.
  for (std::size_t i = span.begin; i < stop; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++width;
  // An empty span, as at the end of input, still gets one caret.
  if (width == 0) width = 1;

  const std::string number = std::to_string(lc.line);
  const std::string gutter(number.size(), ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", lc.line, lc.column);
  out += fmt::format("{} |\n", gutter);
  out += fmt::format("{} | {}\n", number, line);
  out += fmt::format("{} | {}{}\n", gutter, std::string(lc.column - 1, ' '), std::string(width, '^'));
  out += message;
  return out;
}

namespace {

using Unexpected = std::unexpected<TomlParseError>;

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a Unicode scalar value; parse_escape rejects surrogates and anything above 0x10FFFF
// before calling. U+00E9 takes the two-byte branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six
// bits 0x29 give 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One segment of a dotted key. The name is already unquoted and unescaped, while the span covers
// the source bytes, quotes included.
struct KeyPart {
  std::string name;
  TomlSpan span;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<TomlValue, TomlParseError> run() {
    TomlValue root;
    root.kind = TomlKind::Table;
    root.span = {0, s_.size()};
    // The root counts as explicitly opened, like a table with its own header.
    root.header_defined = true;
    // Points into the tree being built. It stays valid between headers because key/value lines
    // only add entries, whose values live on the heap, and do not grow the array that may hold
    // this table.
    TomlValue* current = &root;
    while (true) {
      skip_ws_comments_newlines();
      if (eof()) break;
      if (peek() == '[') {
        const std::size_t start = pos_;
        // The two brackets must be adjacent. In `[ [a]]` the second bracket is read as the start
        // of a key and fails as an invalid key.
        const bool aot = pos_ + 1 < s_.size() && s_[pos_ + 1] == '[';
        pos_ += aot ? 2 : 1;
        skip_ws();
        // The previous header must not count towards the depth of this one, as each header path
        // starts again at the root.
        table_depth_ = 0;
        auto key = parse_key();
        if (!key) return Unexpected(key.error());
        // Set only after the key is read, since parse_key counts its own parts while it runs. Keys
        // and values below this header then start from its depth.
        table_depth_ = key->size();
        skip_ws();
        if (aot) {
          if (!consume("]]")) return error_here("expected `]]` to close the array of tables header");
        } else {
          if (!consume("]")) return error_here("expected `]` to close the table header");
        }
        TomlSpan header{start, pos_};
        auto opened = aot ? open_array_table(root, *key, header) : open_table(root, *key, header);
        if (!opened) return Unexpected(opened.error());
        // Replaces the old pointer at once; opening another element of an array of tables may have
        // moved the earlier elements.
        current = *opened;
        // Enforces one statement per line: `[a] b = 1` fails here.
        if (auto st = end_of_line(); !st) return Unexpected(st.error());
      } else {
        if (auto st = parse_key_value(*current, false); !st) return Unexpected(st.error());
        if (auto st = end_of_line(); !st) return Unexpected(st.error());
      }
    }
    return root;
  }

 private:
  // Borrowed, not copied: the text must outlive the parser. Strings placed in the tree are copies.
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;                // values being parsed (arrays, inline tables)
  std::size_t table_depth_ = 0;  // key length of the current [header]
  std::size_t key_depth_ = 0;    // dotted keys whose values are being parsed

  bool eof() const { return pos_ >= s_.size(); }
  // Yields NUL past the end, so callers can look ahead without bounds checks. A NUL byte in the
  // text looks the same, which is why loops also ask eof().
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  // Moves the cursor only on a full match, so after a failure the error position is still the
  // offending character.
  bool consume(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) == lit) {
      pos_ += lit.size();
      return true;
    }
    return false;
  }

  Unexpected error_at(TomlSpan span, std::string message) const {
    return Unexpected(TomlParseError{std::move(message), span});
  }
  // Marks the one byte at the cursor, or an empty span at the end of input.
  Unexpected error_here(std::string message) const {
    return error_at({pos_, std::min(pos_ + 1, s_.size())}, std::move(message));
  }

  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  // Does nothing unless the cursor is on `#`. It stops in front of the line feed, leaving the line
  // end for the caller to consume.
  std::expected<void, TomlParseError> skip_comment() {
    if (peek() != '#') return {};
    while (!eof() && peek() != '\n') {
      const unsigned char c = static_cast<unsigned char>(peek());
      if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) return error_here("control characters are not allowed in comments");
      // Only the CR of a CRLF pair may occur in a comment; a lone one is an error and not a line
      // end.
      if (c == '\r' && peek(1) != '\n') return error_here("a carriage return must be followed by a line feed");
      ++pos_;
    }
    return {};
  }

  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // Call only when at_newline() holds: a carriage return is taken to be followed by its line feed,
  // so two bytes are skipped.
  void consume_newline() { pos_ += peek() == '\r' ? 2 : 1; }

  void skip_ws_comments_newlines() {
    while (!eof()) {
      skip_ws();
      if (peek() == '#') {
        if (!skip_comment()) return;  // reported by the caller's next step
      }
      if (at_newline()) {
        consume_newline();
        continue;
      }
      break;
    }
  }

  // The end of input is as good as a newline, so the last line needs no terminator.
  std::expected<void, TomlParseError> end_of_line() {
    skip_ws();
    KORVANE_RETURN_IF_ERROR(skip_comment());
    if (eof()) return {};
    if (at_newline()) {
      consume_newline();
      return {};
    }
    return error_here("expected newline, `#`");
  }

  // Skips white space, newlines and comments inside arrays.
  std::expected<void, TomlParseError> skip_array_space() {
    while (!eof()) {
      skip_ws();
      if (peek() == '#') {
        KORVANE_RETURN_IF_ERROR(skip_comment());
        continue;
      }
      if (at_newline()) {
        consume_newline();
        continue;
      }
      // at_newline() has already accepted CRLF, so a carriage return seen here stands alone.
      if (peek() == '\r') return error_here("a carriage return must be followed by a line feed");
      break;
    }
    return {};
  }

  // How deep tables may nest, counting header keys, dotted keys, inline tables
  // and arrays: the document tree (and every walk over it) stays shallow.
  static constexpr std::size_t kMaxDepth = 128;

  // Every level is counted wherever it comes from. With a three-part header, a two-part key and
  // one open array, the nesting is 3 + 2 + 1 = 6.
  std::size_t nesting() const { return table_depth_ + key_depth_ + static_cast<std::size_t>(depth_); }

  // Reads one or more parts separated by dots, with blanks allowed around each dot. `site."a.b"`
  // gives two parts, `site` and `a.b`, and a bare `3.14` also gives two, `3` and `14`. The result
  // is never empty on success, so callers may use back().
  std::expected<std::vector<KeyPart>, TomlParseError> parse_key() {
    std::vector<KeyPart> parts;
    while (true) {
      skip_ws();
      const std::size_t start = pos_;
      // Checked before each part is read, so a header of 128 parts is accepted and a 129th part
      // fails.
      if (nesting() + parts.size() >= kMaxDepth) return error_here("nesting too deep");
      KeyPart part;
      if (peek() == '"') {
        // Three quotes would open a multi-line string. Two alone are an empty quoted key, which is
        // accepted.
        if (peek(1) == '"' && peek(2) == '"') return error_here("multi-line strings are not allowed as keys");
        auto str = parse_basic_string();
        if (!str) return Unexpected(str.error());
        part.name = std::move(*str);
      } else if (peek() == '\'') {
        if (peek(1) == '\'' && peek(2) == '\'') return error_here("multi-line strings are not allowed as keys");
        auto str = parse_literal_string();
        if (!str) return Unexpected(str.error());
        part.name = std::move(*str);
      } else {
        while (!eof() && is_bare_key_char(peek())) ++pos_;
        // No character was taken, which also catches an empty part such as the one in `a..b` or
        // after a trailing dot.
        if (pos_ == start) return error_here("invalid key");
        part.name = std::string(s_.substr(start, pos_ - start));
      }
      part.span = {start, pos_};
      parts.push_back(std::move(part));
      skip_ws();
      if (peek() == '.') {
        ++pos_;
        continue;
      }
      return parts;
    }
  }

  // Joins the first `count` parts for messages only. Quotes are not put back, so the text cannot
  // be split into parts again.
  static std::string dotted(const std::vector<KeyPart>& key, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < key.size(); ++i) {
      if (i) out += '.';
      out += key[i].name;
    }
    return out;
  }

  static TomlValue make_table(TomlSpan span) {
    TomlValue v;
    v.kind = TomlKind::Table;
    v.span = span;
    return v;
  }

  // Moves the value to the heap, so a pointer to it survives later growth of the parent's entry
  // list. Callers check for duplicates first; nothing is checked here.
  static TomlEntry& add_entry(TomlValue& table, const KeyPart& part, TomlValue value) {
    TomlEntry entry;
    entry.key = part.name;
    entry.key_span = part.span;
    entry.value = std::make_unique<TomlValue>(std::move(value));
    return table.table.add(std::move(entry));
  }

  // Walks the leading parts of a header key, creating implicit tables.
  std::expected<TomlValue*, TomlParseError> walk_header(TomlValue& root, const std::vector<KeyPart>& key,
                                                        TomlSpan header) {
    TomlValue* t = &root;
    // The last part is left out; what to do with it differs between the two kinds of header.
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
      TomlEntry* e = t->table.find(key[i].name);
      if (e == nullptr) {
        // An implicit table carries none of the origin flags. That is what lets a later `[a]`
        // claim the table that `[a.b]` created.
        TomlValue implicit = make_table(header);
        t = add_entry(*t, key[i], std::move(implicit)).value.get();
        continue;
      }
      TomlValue* v = e->value.get();
      if (v->kind == TomlKind::Array && v->array_of_tables) {
        // A path through an array of tables means its latest element: after two `[[a]]` headers,
        // `[a.b]` goes into the second one. The array has at least one element, because
        // open_array_table creates it with one.
        t = &v->array.back();
      } else if (v->kind == TomlKind::Table && !v->inline_table) {
        t = v;
      } else {
        return error_at(key[i].span, fmt::format("invalid table header\nduplicate key `{}`: `{}` is already a {}",
                                                 key[i].name, dotted(key, i + 1), toml_kind_word(*v)));
      }
    }
    return t;
  }

  // Returns the table that following key/value lines fill. A new name creates a table, and an
  // existing one can be taken over only if it was implicit.
  std::expected<TomlValue*, TomlParseError> open_table(TomlValue& root, const std::vector<KeyPart>& key,
                                                       TomlSpan header) {
    auto parent = walk_header(root, key, header);
    if (!parent) return Unexpected(parent.error());
    const KeyPart& last = key.back();
    TomlEntry* e = (*parent)->table.find(last.name);
    if (e == nullptr) {
      TomlValue t = make_table(header);
      t.header_defined = true;
      return add_entry(**parent, last, std::move(t)).value.get();
    }
    TomlValue* v = e->value.get();
    // After `[a.b]`, a first `[a]` passes and sets `header_defined`, so a second `[a]` fails.
    // Tables made by dotted keys or written inline are closed to headers.
    if (v->kind == TomlKind::Table && !v->inline_table && !v->header_defined && !v->dotted_defined) {
      v->header_defined = true;
      // The span so far was that of the deeper header which implied the table; errors should now
      // point at its own header.
      v->span = header;
      return v;
    }
    return error_at(header, fmt::format("invalid table header\nduplicate key `{}` in {}", last.name,
                                        key.size() == 1 ? std::string("document root")
                                                        : fmt::format("table `{}`", dotted(key, key.size() - 1))));
  }

  // Appends a fresh table for each header and returns it. An array written as a value, `a =
  // [...]`, lacks the `array_of_tables` flag and cannot be extended this way.
  std::expected<TomlValue*, TomlParseError> open_array_table(TomlValue& root, const std::vector<KeyPart>& key,
                                                             TomlSpan header) {
    auto parent = walk_header(root, key, header);
    if (!parent) return Unexpected(parent.error());
    const KeyPart& last = key.back();
    TomlEntry* e = (*parent)->table.find(last.name);
    TomlValue element = make_table(header);
    element.header_defined = true;
    if (e == nullptr) {
      TomlValue arr;
      arr.kind = TomlKind::Array;
      arr.array_of_tables = true;
      arr.span = header;
      arr.array.push_back(std::move(element));
      return &add_entry(**parent, last, std::move(arr)).value->array.back();
    }
    TomlValue* v = e->value.get();
    if (v->kind == TomlKind::Array && v->array_of_tables) {
      v->array.push_back(std::move(element));
      return &v->array.back();
    }
    return error_at(header, fmt::format("invalid table header\nduplicate key `{}` in {}", last.name,
                                        key.size() == 1 ? std::string("document root")
                                                        : fmt::format("table `{}`", dotted(key, key.size() - 1))));
  }

  // Parses the key and the whole value before touching the table, so a malformed value is reported
  // ahead of a duplicate key. `in_inline` is true when the table is an inline one still being
  // read.
  std::expected<void, TomlParseError> parse_key_value(TomlValue& table, bool in_inline) {
    auto key = parse_key();
    if (!key) return Unexpected(key.error());
    skip_ws();
    if (!consume("=")) return error_here("expected `.`, `=`");
    skip_ws();
    // The value lies below all parts of its key, so they count towards the depth while it is
    // parsed. They are taken off again before the error check, keeping the counter balanced on
    // both outcomes.
    key_depth_ += key->size();
    auto value = parse_value();
    key_depth_ -= key->size();
    if (!value) return Unexpected(value.error());

    TomlValue* t = &table;
    for (std::size_t i = 0; i + 1 < key->size(); ++i) {
      const KeyPart& part = (*key)[i];
      TomlEntry* e = t->table.find(part.name);
      if (e == nullptr) {
        TomlValue sub = make_table(part.span);
        // Lets later dotted keys add to this table, so `a.x = 1` followed by `a.y = 2` works,
        // while a later `[a]` is refused.
        sub.dotted_defined = true;
        sub.inline_table = false;
        t = add_entry(*t, part, std::move(sub)).value.get();
        continue;
      }
      TomlValue* v = e->value.get();
      // Dotted keys may extend only tables that dotted keys made. After `[a.b]`, writing `b.x = 1`
      // under `[a]` fails, because `b` was opened by a header.
      if (v->kind != TomlKind::Table || v->inline_table || v->header_defined || (!v->dotted_defined && !in_inline)) {
        return error_at(part.span, fmt::format("duplicate key `{}`", part.name));
      }
      t = v;
    }
    const KeyPart& last = key->back();
    if (t->table.find(last.name) != nullptr) {
      return error_at(last.span, fmt::format("duplicate key `{}`", last.name));
    }
    add_entry(*t, last, std::move(*value));
    return {};
  }

  // The single entry point for values, nested ones included, so the recursion is bounded here. A
  // scalar counts as a level too: under a 126-part header, `k = 1` reaches 126 + 1 + 1 = 128 and
  // passes, while a 127-part header makes it fail.
  std::expected<TomlValue, TomlParseError> parse_value() {
    if (nesting() + 1 > kMaxDepth) return error_here("nesting too deep");
    ++depth_;
    auto result = parse_value_inner();
    --depth_;
    return result;
  }

  // Picks the parser from the first character. Triple quotes are tested before single ones, since
  // otherwise `"""` would read as an empty string followed by a stray quote.
  std::expected<TomlValue, TomlParseError> parse_value_inner() {
    const std::size_t start = pos_;
    TomlValue v;
    const char c = peek();
    if (c == '"' || c == '\'') {
      std::expected<std::string, TomlParseError> str;
      if (c == '"' && peek(1) == '"' && peek(2) == '"') str = parse_ml_basic_string();
      else if (c == '"') str = parse_basic_string();
      else if (peek(1) == '\'' && peek(2) == '\'') str = parse_ml_literal_string();
      else str = parse_literal_string();
      if (!str) return Unexpected(str.error());
      v.kind = TomlKind::String;
      v.text = std::move(*str);
      v.span = {start, pos_};
      return v;
    }
    if (c == '[') return parse_array();
    if (c == '{') return parse_inline_table();
    if (eof() || at_newline() || c == '#') return error_here("expected a value");
    return parse_scalar();
  }

  std::expected<TomlValue, TomlParseError> parse_array() {
    TomlValue v;
    v.kind = TomlKind::Array;
    const std::size_t start = pos_;
    ++pos_;
    while (true) {
      if (auto st = skip_array_space(); !st) return Unexpected(st.error());
      // Points at the opening bracket, as the end of the text would not show which array was left
      // open.
      if (eof()) return error_at({start, start + 1}, "unclosed array");
      // Testing for the bracket at the top of the loop accepts both an empty array and a trailing
      // comma, as in `[1, 2, ]`.
      if (peek() == ']') {
        ++pos_;
        break;
      }
      auto item = parse_value();
      if (!item) return Unexpected(item.error());
      v.array.push_back(std::move(*item));
      if (auto st = skip_array_space(); !st) return Unexpected(st.error());
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        break;
      }
      return error_here("expected `]`, `,`");
    }
    v.span = {start, pos_};
    return v;
  }

  // Only blanks and tabs are skipped between entries, so a line break there is an error, though a
  // nested array or multi-line string may still span lines.
  std::expected<TomlValue, TomlParseError> parse_inline_table() {
    TomlValue v = make_table({pos_, pos_});
    v.inline_table = true;
    const std::size_t start = pos_;
    ++pos_;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      v.span = {start, pos_};
      return v;
    }
    while (true) {
      skip_ws();
      if (auto st = parse_key_value(v, true); !st) return Unexpected(st.error());
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (peek() == '}') return error_here("trailing commas are not allowed in inline tables");
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      return error_here("expected `}`, `,`");
    }
    v.span = {start, pos_};
    // Done only once the closing brace is read. Marking earlier would make `{a.x = 1, a.y = 2}`
    // fail, since its second key has to reopen `a`.
    mark_inline(v);
    return v;
  }

  // Tables made by dotted keys inside an inline table are part of it and
  // cannot be extended later either.
  static void mark_inline(TomlValue& v) {
    v.inline_table = true;
    for (auto& e : v.table.entries)
      if (e.value->kind == TomlKind::Table) mark_inline(*e.value);
  }

  // Refuses control characters other than tab. Carriage returns fall under this too, so multi-line
  // strings must deal with CRLF before calling.
  std::expected<void, TomlParseError> check_string_char(std::size_t at) const {
    const unsigned char c = static_cast<unsigned char>(s_[at]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return error_at({at, at + 1}, "invalid character in string");
    }
    return {};
  }

  // Called with the cursor on the backslash; on success it leaves the cursor behind the escape and
  // appends the decoded bytes.
  std::expected<void, TomlParseError> parse_escape(std::string& out) {
    const std::size_t at = pos_;
    ++pos_;  // backslash
    const char e = peek();
    ++pos_;
    switch (e) {
      case 'b': out += '\b'; return {};
      case 't': out += '\t'; return {};
      case 'n': out += '\n'; return {};
      case 'f': out += '\f'; return {};
      case 'r': out += '\r'; return {};
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case 'u':
      case 'U': {
        const int n = e == 'u' ? 4 : 8;
        char32_t cp = 0;
        for (int i = 0; i < n; ++i) {
          const char h = peek();
          if (!is_hex(h)) return error_at({at, pos_ + 1}, "invalid unicode escape");
          // Setting bit 0x20 lowers the letter, so `F` and `f` both give 15. Eight digits fill 32
          // bits exactly, so `cp` cannot overflow.
          cp = cp * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++pos_;
        }
        // Surrogates are refused even in pairs: a character above U+FFFF has to be written with
        // the eight-digit form.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          return error_at({at, pos_}, "invalid unicode escape: not a Unicode scalar value");
        }
        append_utf8(out, cp);
        return {};
      }
      default:
        // The cursor may have stepped past the end when the text stops right after a backslash,
        // hence the clamp.
        return error_at({at, std::min(pos_, s_.size())}, "invalid escape sequence");
    }
  }

  // Returns the decoded content without its quotes. The string must close on its own line.
  std::expected<std::string, TomlParseError> parse_basic_string() {
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (eof() || peek() == '\n') return error_at({start, start + 1}, "unterminated basic string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        if (auto st = parse_escape(out); !st) return Unexpected(st.error());
        continue;
      }
      if (auto st = check_string_char(pos_); !st) return Unexpected(st.error());
      out += c;
      ++pos_;
    }
  }

  // Like a basic string but without escapes, so a backslash is an ordinary character and a single
  // quote cannot occur inside.
  std::expected<std::string, TomlParseError> parse_literal_string() {
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (eof() || peek() == '\n') return error_at({start, start + 1}, "unterminated literal string");
      const char c = peek();
      if (c == '\'') {
        ++pos_;
        return out;
      }
      if (auto st = check_string_char(pos_); !st) return Unexpected(st.error());
      out += c;
      ++pos_;
    }
  }

  std::expected<std::string, TomlParseError> parse_ml_basic_string() {
    const std::size_t start = pos_;
    pos_ += 3;
    // A line end directly after the opening delimiter is not part of the string.
    if (at_newline()) consume_newline();
    std::string out;
    while (true) {
      if (eof()) return error_at({start, start + 3}, "unterminated multi-line basic string");
      const char c = peek();
      if (c == '"' && peek(1) == '"' && peek(2) == '"') {
        // Up to two quotes may sit right before the closing delimiter.
        std::size_t run = 3;
        while (run < 5 && peek(run) == '"') ++run;
        // The last three quotes of the run close the string and the others are content: in
        // `"""a"""""` the run is 5, so the result is `a""`. A sixth quote would be left over for
        // the caller to reject.
        out.append(run - 3, '"');
        pos_ += run;
        return out;
      }
      if (c == '\\') {
        // A line-ending backslash trims the line end and following white space.
        std::size_t k = pos_ + 1;
        while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
        // Blanks may stand between the backslash and the line end. If no line end follows them,
        // the cursor has not moved and the backslash is parsed as a normal escape.
        if (k < s_.size() && (s_[k] == '\n' || (s_[k] == '\r' && k + 1 < s_.size() && s_[k + 1] == '\n'))) {
          pos_ = k;
          // Swallows blank lines as well, so the text resumes at the next character that is not
          // white space.
          while (!eof() && (peek() == ' ' || peek() == '\t' || at_newline())) {
            if (at_newline()) consume_newline();
            else ++pos_;
          }
          continue;
        }
        if (auto st = parse_escape(out); !st) return Unexpected(st.error());
        continue;
      }
      if (at_newline()) {
        consume_newline();
        // CRLF is stored as a plain line feed, so the value does not depend on the file's line
        // ends.
        out += '\n';
        continue;
      }
      if (auto st = check_string_char(pos_); !st) return Unexpected(st.error());
      out += c;
      ++pos_;
    }
  }

  std::expected<std::string, TomlParseError> parse_ml_literal_string() {
    const std::size_t start = pos_;
    pos_ += 3;
    if (at_newline()) consume_newline();
    std::string out;
    while (true) {
      if (eof()) return error_at({start, start + 3}, "unterminated multi-line literal string");
      const char c = peek();
      if (c == '\'' && peek(1) == '\'' && peek(2) == '\'') {
        std::size_t run = 3;
        while (run < 5 && peek(run) == '\'') ++run;
        // Same rule as for double quotes: up to two quotes before the closing three belong to the
        // content.
        out.append(run - 3, '\'');
        pos_ += run;
        return out;
      }
      if (at_newline()) {
        consume_newline();
        out += '\n';
        continue;
      }
      if (auto st = check_string_char(pos_); !st) return Unexpected(st.error());
      out += c;
      ++pos_;
    }
  }

  // Accepts digits of the given class with single underscores between them: `1_000` passes, while
  // `_1`, `1_` and `1__0` fail, as does an empty string.
  static bool valid_digits(std::string_view d, bool (*ok)(char)) {
    if (d.empty() || d.front() == '_' || d.back() == '_') return false;
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (d[i] == '_') {
        // Reading one ahead stays in bounds because the last character is known not to be an
        // underscore.
        if (d[i + 1] == '_') return false;
      } else if (!ok(d[i])) {
        return false;
      }
    }
    return true;
  }

  // Checks only the shape NNNN-NN-NN and may be followed by more text; valid_date checks the
  // ranges.
  static bool date_at(std::string_view t, std::size_t i) {
    return t.size() >= i + 10 && is_digit(t[i]) && is_digit(t[i + 1]) && is_digit(t[i + 2]) && is_digit(t[i + 3]) &&
           t[i + 4] == '-' && is_digit(t[i + 5]) && is_digit(t[i + 6]) && t[i + 7] == '-' && is_digit(t[i + 8]) &&
           is_digit(t[i + 9]);
  }

  // Length of a time HH:MM:SS(.frac)? at i, or 0.
  static std::size_t time_at(std::string_view t, std::size_t i) {
    if (!(t.size() >= i + 8 && is_digit(t[i]) && is_digit(t[i + 1]) && t[i + 2] == ':' && is_digit(t[i + 3]) &&
          is_digit(t[i + 4]) && t[i + 5] == ':' && is_digit(t[i + 6]) && is_digit(t[i + 7])))
      return 0;
    const int h = (t[i] - '0') * 10 + (t[i + 1] - '0');
    const int m = (t[i + 3] - '0') * 10 + (t[i + 4] - '0');
    const int s = (t[i + 6] - '0') * 10 + (t[i + 7] - '0');
    // Second 60 is let through for leap seconds. Out-of-range fields return 0, the same as no time
    // at all.
    if (h > 23 || m > 59 || s > 60) return 0;
    std::size_t n = 8;
    if (t.size() > i + n && t[i + n] == '.') {
      std::size_t k = i + n + 1;
      while (k < t.size() && is_digit(t[k])) ++k;
      // A dot needs at least one digit after it. For `07:32:00.5` the scan ends at 10 and the
      // length is 10, while `07:32:00.` gives 0.
      if (k == i + n + 1) return 0;
      n = k - i;
    }
    return n;
  }

  // Requires that date_at() succeeded on the start of the text, so the conversions see digits
  // only.
  static bool valid_date(std::string_view t) {
    const int y = std::stoi(std::string(t.substr(0, 4)));
    const int m = std::stoi(std::string(t.substr(5, 2)));
    const int d = std::stoi(std::string(t.substr(8, 2)));
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    if (d > days[m - 1]) return false;
    // The table allows 29 days in February; this line takes the day back in common years.
    // 2000-02-29 passes since 2000 divides by 400, and 1900-02-29 fails.
    if (m == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return false;
    return true;
  }

  static bool valid_datetime(std::string_view t) {
    // time_at() returns 0 for no match, which equals the size of an empty text, hence the second
    // test.
    if (time_at(t, 0) == t.size() && !t.empty()) return true;  // local time
    if (!date_at(t, 0) || !valid_date(t)) return false;
    if (t.size() == 10) return true;  // local date
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
    const std::size_t n = time_at(t, 11);
    if (n == 0) return false;
    // Index of whatever follows the time. In `1979-05-27T07:32:00-08:00` it is 11 + 8 = 19, and
    // the six characters of the offset bring the size to 25.
    std::size_t i = 11 + n;
    if (i == t.size()) return true;  // local date-time
    if ((t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) return true;
    if ((t[i] == '+' || t[i] == '-') && t.size() == i + 6 && is_digit(t[i + 1]) && is_digit(t[i + 2]) &&
        t[i + 3] == ':' && is_digit(t[i + 4]) && is_digit(t[i + 5])) {
      return (t[i + 1] - '0') * 10 + (t[i + 2] - '0') <= 23 && (t[i + 4] - '0') * 10 + (t[i + 5] - '0') <= 59;
    }
    return false;
  }

  // Collects one run of characters first and then classifies it. The order of the tests matters:
  // words, then dates and times, then prefixed integers, decimal integers and finally floats.
  std::expected<TomlValue, TomlParseError> parse_scalar() {
    const std::size_t start = pos_;
    auto scalar_char = [](char ch) {
      return is_bare_key_char(ch) || ch == '+' || ch == '.' || ch == ':';
    };
    while (!eof() && scalar_char(peek())) ++pos_;
    // A date and a time may be separated by one blank.
    if (peek() == ' ' && date_at(s_, start) && pos_ == start + 10 && time_at(s_, pos_ + 1) > 0) {
      // Taken only when a time really follows the blank; otherwise `1979-05-27 # note` ends after
      // the date and the comment is left for the caller.
      ++pos_;
      while (!eof() && scalar_char(peek())) ++pos_;
    }
    const std::string_view tok = s_.substr(start, pos_ - start);
    const TomlSpan span{start, pos_};
    TomlValue v;
    v.span = span;
    if (tok.empty()) return error_here("invalid value");
    if (tok == "true" || tok == "false") {
      v.kind = TomlKind::Boolean;
      v.boolean = tok == "true";
      return v;
    }
    if (tok == "inf" || tok == "+inf" || tok == "-inf" || tok == "nan" || tok == "+nan" || tok == "-nan") {
      v.kind = TomlKind::Float;
      const bool neg = tok.front() == '-';
      if (tok.find("inf") != std::string_view::npos) v.number = neg ? -HUGE_VAL : HUGE_VAL;
      else v.number = neg ? -std::nan("") : std::nan("");
      return v;
    }
    // Tested before numbers, as dates start with digits too. Once the token has the shape of a
    // date or time, a failure is reported as such and not retried as a number.
    if (date_at(tok, 0) || time_at(tok, 0) > 0) {
      if (!valid_datetime(tok)) return error_at(span, "invalid date-time");
      v.kind = TomlKind::DateTime;
      v.text = std::string(tok);
      return v;
    }
    std::string_view body = tok;
    bool negative = false;
    bool signed_ = false;
    if (body.front() == '+' || body.front() == '-') {
      negative = body.front() == '-';
      signed_ = true;
      body.remove_prefix(1);
    }
    // Must come before the search for `e`, because `0x1e5` is an integer and not a float. A bare
    // `0x` is too short for this branch and fails as a decimal number.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (signed_) return error_at(span, "invalid number: a sign is not allowed on hexadecimal, octal or binary integers");
      const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      std::string_view digits = body.substr(2);
      // The unary plus turns each lambda into a plain function pointer, giving the branches of the
      // conditional one common type.
      auto ok = base == 16 ? +[](char ch) { return is_hex(ch); }
                : base == 8 ? +[](char ch) { return ch >= '0' && ch <= '7'; }
                            : +[](char ch) { return ch == '0' || ch == '1'; };
      if (!valid_digits(digits, ok)) return error_at(span, "invalid number");
      return make_integer(span, digits, base, false);
    }
    const bool has_float_mark = body.find_first_of(".eE") != std::string_view::npos;
    if (!has_float_mark) {
      if (!valid_digits(body, is_digit)) return error_at(span, "invalid number");
      // A lone `0` is fine, while `007` is refused. The digits are checked first, so other
      // malformed tokens get the general message.
      if (body.size() > 1 && body[0] == '0') return error_at(span, "invalid number: leading zeros are not allowed");
      return make_integer(span, body, 10, negative);
    }
    // Float: int part, optional fraction, optional exponent.
    std::size_t e = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, e);
    std::string_view exponent = e == std::string_view::npos ? std::string_view{} : body.substr(e + 1);
    std::size_t dot = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, dot);
    // The integer part is required, so `.5` fails, and it follows the same leading-zero rule as
    // integers.
    if (!valid_digits(int_part, is_digit) || (int_part.size() > 1 && int_part[0] == '0')) {
      return error_at(span, "invalid floating-point number");
    }
    // A dot must have digits after it: `1.` and `1.e5` both leave an empty fraction.
    if (dot != std::string_view::npos && !valid_digits(mantissa.substr(dot + 1), is_digit)) {
      return error_at(span, "invalid floating-point number");
    }
    if (e != std::string_view::npos) {
      std::string_view ex = exponent;
      // Leading zeros are accepted in the exponent, unlike in the integer part: `1e06` is valid.
      if (!ex.empty() && (ex.front() == '+' || ex.front() == '-')) ex.remove_prefix(1);
      if (!valid_digits(ex, is_digit)) return error_at(span, "invalid floating-point number");
    }
    // strtod stops at an underscore and needs a terminated string, so it gets a cleaned copy. The
    // copy is made from the full token and keeps the sign.
    std::string clean;
    for (char ch : tok)
      if (ch != '_') clean += ch;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(clean.c_str(), &end);
    // Infinity can only mean overflow here, as with `1e400`, because the `inf` words returned
    // earlier. Values too small for a double are not treated as errors.
    if (std::isinf(d)) return error_at(span, "floating-point number overflowed");
    v.kind = TomlKind::Float;
    v.number = d;
    return v;
  }

  // Expects digits already checked against the base, with any sign or prefix removed. It builds
  // the magnitude unsigned and applies the sign last, so the most negative value can be reached.
  std::expected<TomlValue, TomlParseError> make_integer(TomlSpan span, std::string_view digits, int base,
                                                        bool negative) {
    using U = unsigned __int128;
    const U limit = (U(1) << 127);  // magnitude of the most negative value
    U value = 0;
    for (char ch : digits) {
      if (ch == '_') continue;
      const int d = is_digit(ch) ? ch - '0' : (ch | 0x20) - 'a' + 10;
      // Tests before multiplying, so `value` never exceeds the limit or wraps. The limit ends in
      // ...5728 in decimal: with ...572 read so far, a final 8 compares against ...572 and passes,
      // while a 9 compares against ...571 and overflows.
      if (value > (limit - static_cast<U>(d)) / static_cast<U>(base)) {
        return error_at(span, "integer number overflowed");
      }
      value = value * static_cast<U>(base) + static_cast<U>(d);
    }
    // The loop admits a magnitude of 2^127, which only a negative number can hold; the largest
    // positive value is one less.
    if (!negative && value == limit) return error_at(span, "integer number overflowed");
    TomlValue v;
    v.kind = TomlKind::Integer;
    v.span = span;
    // Negated while still unsigned, since 2^127 has no positive signed counterpart to negate.
    v.integer = negative ? static_cast<__int128>(U(0) - value) : static_cast<__int128>(value);
    return v;
  }
};

}  // namespace

// Each call uses a fresh parser, so no state carries over. The result owns its strings and does
// not depend on `text` staying alive, though its spans only have meaning together with that text.
std::expected<TomlValue, TomlParseError> parse_toml(std::string_view text) {
  Parser parser(text);
  return parser.run();
}

}  // namespace korvane::config
