/*
 * Turns raw diagnosis texts into answers about study categories. Two static tables feed the
 * KvrCodeSets constructor, which builds the matching rules, sorts the category keys and gives each
 * key a bit; later calls only read these and fill two memos. A raw code is looked up in a memo,
 * else passed through normalize_code and tested against each category's rules to build the mask.
 * Rules must be complete before bits are assigned, since the bits follow the sorted keys.
 */
#include "outcomes/code_sets.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runtime/text.h"

namespace korvane::outcomes::code_sets {

namespace {

// The label becomes the description of every plain-code rule of the category.
struct CategoryCodes {
  const char* key;
  const char* label;
  std::vector<const char*> codes;
};

// A key shared with CategoryCodes adds its patterns to that category's rules, after the plain
// codes; a new key would make a new category and shift the bits of the keys sorted after it.
struct CategoryPatterns {
  const char* key;
  std::vector<std::pair<const char*, const char*>> patterns;  // pattern, description
};

// Categories in the order their codes are added.
const std::vector<CategoryCodes>& category_codes() {
  // Codes must be three characters long, because is_relevant_normalised looks up exactly the first
  // three characters of a normalised code.
  static const std::vector<CategoryCodes> table = {
      {"blood_disorders",
       "Blood disorders",
       {"D55", "D56", "D57", "D58", "D59", "D60", "D61", "D64", "D65", "D66", "D67", "D68", "D69", "D70", "D71",
        "D72", "D73", "D76"}},
      {"immune_system", "Immune system disorders", {"D80", "D81", "D82", "D83", "D84", "D86", "D89"}},
      {"endocrine",
       "Endocrine disorders",
       {"E22", "E23", "E24", "E25", "E26", "E27", "E31", "E34", "E70", "E71", "E72", "E73",
        "E74", "E75", "E76", "E77", "E78", "E79", "E80", "E83", "E84", "E85", "E88"}},
      {"neurological",
       "Neurological disorders",
       {"F84", "G11", "G12", "G13", "G23", "G24", "G25", "G31", "G40", "G41", "G70", "G71", "G72", "G80", "G81",
        "G82"}},
      {"cardiovascular", "Cardiovascular disorders", {"I27", "I42", "I43", "I50", "I81", "I82", "I83"}},
      {"respiratory",
       "Respiratory disorders",
       {"J41", "J42", "J43", "J44", "J45", "J47", "J60", "J61", "J62", "J63", "J64", "J65", "J66", "J67", "J68",
        "J69", "J70", "J84", "J96"}},
      {"gastrointestinal", "Gastrointestinal disorders", {"K50", "K51", "K73", "K74", "K86", "K87", "K90"}},
      {"musculoskeletal",
       "Musculoskeletal disorders",
       {"M05", "M06", "M07", "M08", "M09", "M30", "M31", "M32", "M33", "M34", "M35", "M40", "M41", "M42", "M43",
        "M45", "M46"}},
      {"renal",
       "Renal disorders",
       {"N01", "N02", "N03", "N04", "N05", "N06", "N07", "N08", "N11", "N12", "N13", "N14", "N15",
        "N16", "N18", "N19", "N20", "N21", "N22", "N23", "N24", "N25", "N26", "N27", "N28", "N29"}},
      {"congenital",
       "Congenital disorders",
       {"P27", "Q01", "Q02", "Q03", "Q04", "Q05", "Q06", "Q07", "Q20", "Q21", "Q22", "Q23", "Q24",
        "Q25", "Q26", "Q27", "Q28", "Q30", "Q31", "Q32", "Q33", "Q34", "Q35", "Q36", "Q37", "Q38",
        "Q39", "Q40", "Q41", "Q42", "Q43", "Q44", "Q45", "Q60", "Q61", "Q62", "Q63", "Q64", "Q77",
        "Q78", "Q79", "Q80", "Q81", "Q82", "Q83", "Q84", "Q85", "Q86", "Q87", "Q89"}},
  };
  return table;
}

// Each pattern here starts with a plain code of its own category, so a code that begins with the
// pattern already has the bit. A pattern changes the mask only when it matches further in: XG120
// starts with no plain code, yet G12[012345] matches from its second character.
const std::vector<CategoryPatterns>& category_patterns() {
  static const std::vector<CategoryPatterns> table = {
      {"blood_disorders", {{"D61[0389]", "Aplastic anaemias"}, {"D762", "Haemophagocytic syndrome"}}},
      {"immune_system", {{"D8[012]", "Immunodeficiencies"}}},
      {"neurological",
       {{"G11[01234789]", "Hereditary ataxias"},
        {"G12[012345]", "Motor neuron diseases"},
        {"G23[123]", "Other degenerative diseases of basal ganglia"},
        {"G24[01345]", "Dystonia"},
        {"G40[0123456789]", "Epilepsy"},
        {"G41[0129]", "Status epilepticus"}}},
      {"respiratory",
       {{"J43[012]", "Emphysema"},
        {"J44[019]", "COPD"},
        {"J47", "Bronchiectasis"},
        {"J84[189]", "Other interstitial pulmonary diseases"}}},
      {"gastrointestinal",
       {{"K50[012345678]", "Crohn's disease"},
        {"K51[012345678]", "Ulcerative colitis"},
        {"K74[0123456]", "Hepatic fibrosis and cirrhosis"}}},
      {"musculoskeletal",
       {{"M05[0123489]", "Rheumatoid arthritis with other organ involvement"},
        {"M06[0123489]", "Other rheumatoid arthritis"},
        {"M32[18]", "Systemic lupus erythematosus"},
        {"M33[012]", "Dermatopolymyositis"},
        {"M34[0189]", "Systemic sclerosis"}}},
      {"renal", {{"N18[12345]", "Chronic kidney disease"}}},
  };
  return table;
}

// Plain range checks do not depend on the C locale, and the bytes of a multi-byte UTF-8 character
// fail both tests.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Full Unicode upper-case mapping (locale independent); invalid UTF-8 bytes
// become U+FFFD first.
std::string unicode_upper(std::string_view text) {
  std::string valid = utf8_lossy(text);
  if (valid.empty()) return valid;
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  // ICU is called twice per conversion: first with no buffer to learn the length, then to fill one
  // of that size. The sizing call leaves a buffer overflow error in status, and ICU functions do
  // nothing when entered with a failure, so status is reset before each next call.
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &status);
  std::u16string src(static_cast<std::size_t>(len16), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(src.data()), len16, &len16, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  // When a conversion fails, the text comes back in its original case instead of being lost.
  if (U_FAILURE(status)) return valid;
  status = U_ZERO_ERROR;
  // The length is measured again because upper-casing can lengthen text: ß becomes SS. The empty
  // locale name selects the root rules, so the result does not vary with the machine's settings.
  const int32_t upper_len =
      u_strToUpper(nullptr, 0, reinterpret_cast<const UChar*>(src.data()), len16, "", &status);
  std::u16string upper(static_cast<std::size_t>(upper_len), u'\0');
  status = U_ZERO_ERROR;
  u_strToUpper(reinterpret_cast<UChar*>(upper.data()), upper_len, reinterpret_cast<const UChar*>(src.data()), len16,
               "", &status);
  if (U_FAILURE(status)) return valid;
  status = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, reinterpret_cast<const UChar*>(upper.data()), upper_len, &status);
  std::string out(static_cast<std::size_t>(len8), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, &len8, reinterpret_cast<const UChar*>(upper.data()), upper_len, &status);
  if (U_FAILURE(status)) return valid;
  return out;
}

}  // namespace

// Builds one class per character position: D61[0389] gives four classes, {D}, {6}, {1} and {0, 3,
// 8, 9}. An unclosed or empty bracket, or a range such as [0-9] with its hyphen, rejects the whole
// pattern.
std::optional<CompiledPattern> CompiledPattern::compile(std::string_view pattern) {
  CompiledPattern out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    std::bitset<128> cls;
    if (c == '[') {
      const std::size_t close = pattern.find(']', i + 1);
      if (close == std::string_view::npos || close == i + 1) return std::nullopt;
      for (std::size_t j = i + 1; j < close; ++j) {
        const char m = pattern[j];
        // Only ASCII letters and digits pass, which keeps every index below the bitset's 128 bits.
        if (!is_ascii_letter(m) && !is_ascii_digit(m)) return std::nullopt;
        cls.set(static_cast<unsigned char>(m));
      }
      i = close + 1;
    } else if (is_ascii_letter(c) || is_ascii_digit(c)) {
      cls.set(static_cast<unsigned char>(c));
      ++i;
    } else {
      return std::nullopt;
    }
    out.classes_.push_back(cls);
  }
  // An empty pattern is refused because search would find it in every code.
  if (out.classes_.empty()) return std::nullopt;
  return out;
}

bool CompiledPattern::search(std::string_view code) const {
  const std::size_t n = classes_.size();
  if (code.size() < n) return false;
  // Tries each start at which all classes still fit. Nothing ties the match to the end of the
  // code, so D61[0389] also matches D6109.
  for (std::size_t start = 0; start + n <= code.size(); ++start) {
    bool all = true;
    for (std::size_t k = 0; k < n; ++k) {
      const auto b = static_cast<unsigned char>(code[start + k]);
      // The range test must come first, since bitset::test throws for an index of 128 or more.
      if (b >= 128 || !classes_[k].test(b)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// A rule made by add_code has no pattern and one made by add_pattern has no code, so just one of
// the two tests applies.
bool CodePattern::matches(std::string_view normalised) const {
  if (code && normalised.starts_with(*code)) return true;
  if (pattern) return pattern->search(normalised);
  return false;
}

// Example: " dg12.0 " is trimmed and upper-cased to DG12.0, loses the D before the letter G, then
// the dot, and ends as G120. D61.0 keeps its D because a digit follows, giving D610.
std::optional<std::string> normalize_code(std::string_view raw) {
  const std::string upper = unicode_upper(trim_unicode(raw));
  if (upper.empty()) return std::nullopt;
  std::string compact;
  compact.reserve(upper.size());
  for (char32_t c : utf8_decode(upper)) {
    if (!is_unicode_whitespace(c)) utf8_append(compact, c);
  }
  if (compact.empty()) return std::nullopt;
  std::string_view rest = compact;
  // Runs after upper-casing and white space removal, so "d g12" also loses its prefix. Only one D
  // goes: DD610 becomes D610.
  if (rest.size() > 1 && rest[0] == 'D' && is_ascii_letter(rest[1])) rest.remove_prefix(1);
  std::string out;
  out.reserve(rest.size());
  for (char c : rest) {
    if (is_ascii_letter(c)) {
      out.push_back(c);
    } else if (is_ascii_digit(c) && !out.empty()) {
      out.push_back(c);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

KvrCodeSets::KvrCodeSets() {
  relevance_memo_.reserve(kMemoCapacity);
  mask_memo_.reserve(kMemoCapacity);
  for (const auto& category : category_codes()) {
    for (const char* code : category.codes) add_code(category.key, code, category.label);
  }
  for (const auto& category : category_patterns()) {
    for (const auto& [pattern, description] : category.patterns) add_pattern(category.key, pattern, description);
  }
  // The hash map's order is unspecified; sorting the keys is what makes bit numbers repeatable
  // between runs.
  for (const auto& [key, rules] : rules_) category_keys_.push_back(key);
  std::sort(category_keys_.begin(), category_keys_.end());
  // A mask has 64 bits, so a further category could not be represented; the program stops here at
  // construction.
  if (category_keys_.size() > 64) {
    std::fputs("KVR category count exceeds 64; update bitmask width\n", stderr);
    std::abort();
  }
  for (std::size_t i = 0; i < category_keys_.size(); ++i) {
    bit_positions_[category_keys_[i]] = static_cast<unsigned>(i);
  }
}

void KvrCodeSets::add_code(const std::string& key, std::string code, const std::string& label) {
  // The set takes its copy before the next line moves the text into the rule.
  plain_codes_.insert(code);
  rules_[key].push_back(CodePattern{label, std::move(code), std::nullopt});
}

void KvrCodeSets::add_pattern(const std::string& key, std::string_view pattern, std::string description) {
  auto compiled = CompiledPattern::compile(pattern);
  // A pattern that does not compile adds no rule and gives no message, so a new table entry must
  // keep to the syntax compile accepts.
  if (!compiled) return;
  rules_[key].push_back(CodePattern{std::move(description), std::nullopt, std::move(compiled)});
}

// The memo key is the raw text, so G12.0 and DG120 take separate entries. Once the memo is full,
// new codes are still answered but worked out on each call.
bool KvrCodeSets::is_relevant(std::string_view code) {
  const std::string key(code);
  if (auto it = relevance_memo_.find(key); it != relevance_memo_.end()) return it->second;
  bool relevant = false;
  if (auto normalised = normalize_code(code)) relevant = is_relevant_normalised(*normalised);
  if (relevance_memo_.size() < kMemoCapacity) relevance_memo_.emplace(key, relevant);
  return relevant;
}

bool KvrCodeSets::is_relevant_normalised(const std::string& normalised) const {
  // A shortcut past the rule scan: a plain code found here would also set its category's bit in
  // compute_mask, so both routes agree.
  if (normalised.size() >= 3 && plain_codes_.contains(normalised.substr(0, 3))) return true;
  return compute_mask(normalised) != 0;
}

// Several bits can be set. D61G120 starts with D61 (blood_disorders, bit 0) and contains G120
// (neurological, bit 7), giving 1 + 128 = 129.
std::uint64_t KvrCodeSets::compute_mask(const std::string& normalised) const {
  std::uint64_t mask = 0;
  for (const auto& [key, rules] : rules_) {
    // The constructor gives every key in rules_ a bit; at() would throw for a key added later
    // without one.
    const unsigned bit = bit_positions_.at(key);
    for (const auto& rule : rules) {
      if (rule.matches(normalised)) {
        if (bit <= 63) mask |= std::uint64_t{1} << bit;
        // One matching rule settles the category, so the rest of its rules are skipped.
        break;
      }
    }
  }
  return mask;
}

std::uint64_t KvrCodeSets::category_mask(std::string_view code) {
  const std::string key(code);
  if (auto it = mask_memo_.find(key); it != mask_memo_.end()) return it->second;
  std::uint64_t mask = 0;
  // A code that normalises to nothing keeps mask 0, and that answer is memoised too.
  if (auto normalised = normalize_code(code)) mask = compute_mask(*normalised);
  if (mask_memo_.size() < kMemoCapacity) mask_memo_.emplace(key, mask);
  return mask;
}

}  // namespace korvane::outcomes::code_sets
