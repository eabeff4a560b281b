/*
 * Turns wildcard patterns into tokens, matches them against text by backtracking, and expands them
 * against the file system. GlobPattern::compile builds the token list and matches() runs it over a
 * whole string. glob_paths first compiles the full pattern for its syntax errors, then splits it
 * into a fixed leading path and the components from the first wildcard on. Walker takes those
 * components one directory level at a time, matching each wildcard component against bare entry
 * names. Results are gathered in one list that is sorted and freed of repeats at the end.
 */
#include "runtime/glob.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "runtime/text.h"

namespace korvane {
namespace fs = std::filesystem;

bool is_glob(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

namespace {

Error pattern_error(std::size_t pos, std::string_view msg) {
  return Error("Pattern syntax error near position " + std::to_string(pos) + ": " + std::string(msg));
}

// Patterns and texts are compared as code points, so "?" and a set take one character rather than
// one byte, and error positions count characters.
std::u32string to_u32(std::string_view s) {
  auto v = utf8_decode(s);
  return std::u32string(v.begin(), v.end());
}

bool is_sep(char32_t c) { return c == '/'; }

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern p;
  p.text_ = std::string(pattern);
  const std::u32string s = to_u32(pattern);
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    if (c == '?') {
      p.tokens_.emplace_back(Token::Any);
      ++i;
    } else if (c == '*') {
      std::size_t start = i;
      while (i < s.size() && s[i] == '*') ++i;
      const std::size_t count = i - start;
      // The position is that of the third star: "a***" has start 1 and reports 3.
      if (count > 2) return std::unexpected(pattern_error(start + 2, "wildcards are either regular `*` or recursive `**`"));
      if (count == 2) {
        // "**" must have the pattern's start or a separator before it and the pattern's end or a
        // separator after it, so "a**" and "**b" are refused.
        const bool starts_component = start == 0 || is_sep(s[start - 1]);
        const bool ends_component = i == s.size() || is_sep(s[i]);
        if (!starts_component || !ends_component) {
          return std::unexpected(pattern_error(start, "recursive wildcards must form a single path component"));
        }
        p.tokens_.emplace_back(Token::Recursive);
        if (i < s.size()) ++i;  // the separator belongs to the recursive part
      } else {
        p.tokens_.emplace_back(Token::AnySeq);
      }
    } else if (c == '[') {
      std::size_t j = i + 1;
      Token t(Token::Set);
      if (j < s.size() && s[j] == '!') {
        t.negated = true;
        ++j;
      }
      std::size_t body = j;
      // A "]" right after the opening bracket is a member of the set.
      std::size_t close = std::u32string::npos;
      // The search starts one past the first member, so in "[]a]" the bracket that closes is the
      // one at 3 and the set holds "]" and "a". It also means "[]" and "[!]" count as unclosed.
      for (std::size_t k = body + 1; k < s.size(); ++k) {
        if (s[k] == ']') {
          close = k;
          break;
        }
      }
      if (body >= s.size() || close == std::u32string::npos) {
        return std::unexpected(pattern_error(i, "invalid range pattern"));
      }
      // A dash makes a range only with a member on both sides before the closing bracket. In
      // "[a-]" k + 2 equals close, so "a" and "-" are taken as two single members.
      for (std::size_t k = body; k < close;) {
        if (k + 2 < close && s[k + 1] == '-') {
          t.ranges.emplace_back(s[k], s[k + 2]);
          k += 3;
        } else {
          // A single member is stored as a range of one, so matching needs just one test.
          t.ranges.emplace_back(s[k], s[k]);
          ++k;
        }
      }
      p.tokens_.push_back(std::move(t));
      i = close + 1;
    } else {
      p.tokens_.emplace_back(Token::Char, c);
      ++i;
    }
  }
  return p;
}

// Matches the tokens from ti on against the text from si on. Tokens that take one character
// advance in the loop; the two star kinds try each possible end by calling this again for the
// remaining tokens.
bool GlobPattern::match_from(std::size_t ti, const std::u32string& s, std::size_t si) const {
  while (ti < tokens_.size()) {
    const Token& t = tokens_[ti];
    switch (t.kind) {
      case Token::Char:
        if (si >= s.size() || s[si] != t.ch) return false;
        ++ti;
        ++si;
        break;
      case Token::Any:
        if (si >= s.size()) return false;
        ++ti;
        ++si;
        break;
      case Token::Set: {
        if (si >= s.size()) return false;
        bool in = false;
        for (auto [lo, hi] : t.ranges) {
          if (s[si] >= lo && s[si] <= hi) {
            in = true;
            break;
          }
        }
        // Fails for an unlisted character in a plain set and for a listed one in a negated set.
        if (in == t.negated) return false;
        ++ti;
        ++si;
        break;
      }
      case Token::AnySeq:
        // Tries the shortest run first, and k may reach s.size() so that the star can take nothing
        // or everything left. For "*.c" on "a.c", k = 0 fails on "a" and k = 1 matches the rest.
        for (std::size_t k = si; k <= s.size(); ++k) {
          if (match_from(ti + 1, s, k)) return true;
        }
        return false;
      case Token::Recursive:
        // Any number of whole components (possibly none); at the end of the
        // pattern, everything that is left.
        if (ti + 1 == tokens_.size()) return true;
        for (std::size_t k = si; k <= s.size(); ++k) {
          if ((k == si || is_sep(s[k - 1])) && match_from(ti + 1, s, k)) return true;
        }
        return false;
    }
  }
  // With the tokens used up, leftover text means no match.
  return si == s.size();
}

bool GlobPattern::matches(std::string_view text) const { return match_from(0, to_u32(text), 0); }

// ------------------------------------------------------------------- walk ---
namespace {

// Device and inode name a directory whatever path or link led to it. The ordering is there for
// std::set.
struct DirKey {
  dev_t dev;
  ino_t ino;
  friend auto operator<=>(const DirKey&, const DirKey&) = default;
};

// stat follows links, so a link to a directory gives the key of its target. Anything that is not a
// directory, or cannot be looked up, gives no key.
std::optional<DirKey> dir_key(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirKey{st.st_dev, st.st_ino};
}

Error walk_error(const fs::path& dir, const std::error_code& ec) {
  return Error("attempting to read `" + dir.string() + "` resulted in an error: " + ec.message());
}

// An empty path stands for the current directory: "." is read, but bare names are returned, so the
// results carry no "./" in front.
Result<std::vector<fs::path>> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return std::unexpected(walk_error(dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(walk_error(dir, ec));
    out.push_back(dir.empty() ? it->path().filename() : it->path());
  }
  // A failed increment leaves the iterator at the end, which stops the loop before its own check;
  // the error is picked up here.
  if (ec) return std::unexpected(walk_error(dir, ec));
  std::sort(out.begin(), out.end());
  return out;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

struct Walker {
  std::vector<std::string> parts;  // pattern components after the fixed prefix
  // Runs parallel to parts: the same index gives a component and its compiled form.
  std::vector<GlobPattern> compiled;
  std::vector<fs::path>* out;
  std::set<DirKey>* seen_recursive;

  // Extends base, the path matched so far, by the component at index and those after it. Paths
  // that do not fit simply add nothing; an error comes only from a directory that cannot be
  // listed.
  Status walk(const fs::path& base, std::size_t index) {
    // Reached when the last component is "**", whose directories are themselves the results.
    if (index == parts.size()) {
      if (path_exists(base.empty() ? fs::path(".") : base)) out->push_back(base);
      return {};
    }
    const std::string& part = parts[index];
    if (part == "**") {
      // Zero levels, then every directory below (each directory once).
      std::vector<fs::path> dirs;
      // The set is new for each expansion of "**", since a directory reached from another base has
      // to be walked again for the components that follow.
      std::set<DirKey> seen;
      KORVANE_RETURN_IF_ERROR(collect_dirs(base, dirs, seen));
      for (const auto& d : dirs) {
        KORVANE_RETURN_IF_ERROR(walk(d, index + 1));
      }
      return {};
    }
    if (!is_glob(part)) {
      // A plain component is joined on without listing the directory, so only the path itself has
      // to exist.
      const fs::path next = base / part;
      if (index + 1 == parts.size()) {
        if (path_exists(next)) out->push_back(next);
        return {};
      }
      if (is_dir(next)) return walk(next, index + 1);
      return {};
    }
    const fs::path dir = base.empty() ? fs::path() : base;
    if (!is_dir(dir.empty() ? fs::path(".") : dir)) return {};
    KORVANE_ASSIGN_OR_RETURN(auto entries, sorted_entries(dir));
    for (const auto& e : entries) {
      const std::string name = e.filename().string();
      if (!compiled[index].matches(name)) continue;
      if (index + 1 == parts.size()) {
        out->push_back(e);
      } else if (is_dir(e)) {
        KORVANE_RETURN_IF_ERROR(walk(e, index + 1));
      }
    }
    return {};
  }

  // Adds dir and then its subdirectories, depth first in sorted order. A directory whose key is
  // already in seen ends the descent, which is what stops a link that points back up the tree.
  Status collect_dirs(const fs::path& dir, std::vector<fs::path>& dirs, std::set<DirKey>& seen) {
    const fs::path real = dir.empty() ? fs::path(".") : dir;
    auto key = dir_key(real);
    if (!key || !seen.insert(*key).second) return {};
    dirs.push_back(dir);
    KORVANE_ASSIGN_OR_RETURN(auto entries, sorted_entries(dir));
    for (const auto& e : entries) {
      if (is_dir(e)) {
        KORVANE_RETURN_IF_ERROR(collect_dirs(e, dirs, seen));
      }
    }
    return {};
  }
};

}  // namespace

Result<std::vector<fs::path>> glob_paths(std::string_view pattern) {
  // Validate the whole pattern first so syntax errors are reported as such.
  KORVANE_RETURN_IF_ERROR(GlobPattern::compile(pattern));
  fs::path p{std::string(pattern)};
  fs::path base;
  std::vector<std::string> parts;
  bool fixed = true;
  for (const auto& comp : p) {
    const std::string c = comp.string();
    if (c.empty()) continue;  // trailing separator
    if (fixed && (c == "/" || !is_glob(c))) {
      base /= comp;
      continue;
    }
    fixed = false;
    parts.push_back(c);
  }
  std::vector<fs::path> out;
  if (parts.empty()) {
    if (path_exists(base)) out.push_back(base);
    return out;
  }
  Walker w;
  w.parts = parts;
  for (const auto& part : parts) {
    if (part == "**" || !is_glob(part)) {
      // A placeholder that walk does not consult; it keeps the indexes of compiled and parts in
      // step.
      w.compiled.push_back(GlobPattern{});
    } else {
      KORVANE_ASSIGN_OR_RETURN(auto compiled, GlobPattern::compile(part));
      w.compiled.push_back(std::move(compiled));
    }
  }
  std::set<DirKey> seen;
  w.out = &out;
  w.seen_recursive = &seen;
  KORVANE_RETURN_IF_ERROR(w.walk(base, 0));
  // std::unique drops only neighbouring repeats, so the sort must come first. Repeats arise when
  // two "**" components reach one path in different ways.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace korvane
