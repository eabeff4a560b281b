// The study's diagnosis categories: ten categories of three-character ICD-10
// codes and named sub-code patterns, the normalisation of a raw register
// code, and the 64-bit category mask of a code (bit n = the category at
// position n of the sorted key list).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvane::outcomes::code_sets {

// A compiled sub-code pattern: a sequence of character classes (literal
// letters and digits, or bracket classes such as "[0389]"), searched anywhere
// in a normalised code.
class CompiledPattern {
 public:
  // Nothing when the text uses anything beyond literals and bracket classes.
  static std::optional<CompiledPattern> compile(std::string_view pattern);
  // True when the classes match consecutive characters somewhere in `code`.
  bool search(std::string_view code) const;

 private:
  std::vector<std::bitset<128>> classes_;
};

// One matching rule of a category: a plain three-character code (matched as a
// prefix) or a pattern (searched anywhere).
struct CodePattern {
  std::string description;
  std::optional<std::string> code;
  std::optional<CompiledPattern> pattern;

  // `normalised` is the output of normalize_code.
  bool matches(std::string_view normalised) const;
};

// Trim (Unicode White_Space), full Unicode upper case, remove inner white
// space, drop a leading D before a letter, keep ASCII letters and the digits
// after the first letter. Nothing when no character is left.
std::optional<std::string> normalize_code(std::string_view raw);

inline constexpr std::size_t kMemoCapacity = 100000;

// The category registry. Relevance and masks are memoised by the exact raw
// text (at most kMemoCapacity entries each); one thread at a time.
class KvrCodeSets {
 public:
  KvrCodeSets();

  bool is_relevant(std::string_view code);
  std::uint64_t category_mask(std::string_view code);

  // The same for a code already normalised (normalize_code's output),
  // without the memo: safe from several threads at once.
  bool is_relevant_normalised(const std::string& normalised) const;
  std::uint64_t mask_of_normalised(const std::string& normalised) const { return compute_mask(normalised); }

  // Category keys sorted bytewise; a key's index is its bit number.
  const std::vector<std::string>& category_keys() const { return category_keys_; }
  const std::vector<CodePattern>& rules(const std::string& key) const { return rules_.at(key); }
  const std::unordered_set<std::string>& plain_codes() const { return plain_codes_; }
  std::size_t relevance_memo_size() const { return relevance_memo_.size(); }
  std::size_t mask_memo_size() const { return mask_memo_.size(); }

 private:
  void add_code(const std::string& key, std::string code, const std::string& label);
  void add_pattern(const std::string& key, std::string_view pattern, std::string description);
  std::uint64_t compute_mask(const std::string& normalised) const;

  std::vector<std::string> category_keys_;
  std::unordered_map<std::string, std::vector<CodePattern>> rules_;
  std::unordered_set<std::string> plain_codes_;
  std::unordered_map<std::string, unsigned> bit_positions_;
  std::unordered_map<std::string, bool> relevance_memo_;
  std::unordered_map<std::string, std::uint64_t> mask_memo_;
};

}  // namespace korvane::outcomes::code_sets
