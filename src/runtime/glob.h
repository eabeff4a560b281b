// File-name wildcard patterns: "*" any run of characters within one path
// component, "?" one character, "[abc]", "[a-z]" and "[!abc]" one character
// of (or not of) a set, "**" as a whole component any number of directory
// levels. Matching is case-sensitive; names beginning with a dot match like
// any other.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace korvane {

// True when the text holds "*", "?" or "[".
bool is_glob(std::string_view text);

class GlobPattern {
 public:
  // Fails with "Pattern syntax error near position {}: {}" for an unclosed
  // "[" or a "**" that is not a whole component.
  static Result<GlobPattern> compile(std::string_view pattern);
  // Whether the pattern matches the whole text.
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { Char, Any, AnySeq, Recursive, Set };
    Token(Kind k, char32_t c = 0) : kind(k), ch(c) {}
    Kind kind;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  bool match_from(std::size_t ti, const std::u32string& s, std::size_t si) const;
  std::string text_;
  std::vector<Token> tokens_;
};

// Expands a pattern against the file system (directories that are reached
// twice through links are walked once). Results are sorted; a directory that
// cannot be read fails the walk.
Result<std::vector<std::filesystem::path>> glob_paths(std::string_view pattern);

}  // namespace korvane
