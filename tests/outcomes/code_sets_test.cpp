/*
 * Checks how raw diagnosis codes are normalised and mapped to categories, against tables written
 * out in the test itself. A raw text is normalised, then compared by its leading characters with
 * the plain codes and searched with the digit-class patterns; each hit adds its category's bit to
 * a mask. The position of a category in the key list sets its bit, which ties the expected masks
 * to the order of the keys. Tests that need a KvrCodeSets build their own, since a set remembers
 * earlier answers and the memo test counts them.
 */
#include "outcomes/code_sets.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvane::outcomes::code_sets {
namespace {

// The study's table, written out independently of the registry: every
// three-character code with its category.
const std::map<std::string, std::vector<std::string>>& expected_codes() {
  // Built on first use and shared by the tests, which just read it. The order within a category is
  // compared with the order of the rules, so a new code must go in the same place in both.
  static const std::map<std::string, std::vector<std::string>> table = {
      {"blood_disorders", {"D55", "D56", "D57", "D58", "D59", "D60", "D61", "D64", "D65", "D66", "D67", "D68",
                           "D69", "D70", "D71", "D72", "D73", "D76"}},
      {"cardiovascular", {"I27", "I42", "I43", "I50", "I81", "I82", "I83"}},
      {"congenital", {"P27", "Q01", "Q02", "Q03", "Q04", "Q05", "Q06", "Q07", "Q20", "Q21", "Q22", "Q23", "Q24",
                      "Q25", "Q26", "Q27", "Q28", "Q30", "Q31", "Q32", "Q33", "Q34", "Q35", "Q36", "Q37", "Q38",
                      "Q39", "Q40", "Q41", "Q42", "Q43", "Q44", "Q45", "Q60", "Q61", "Q62", "Q63", "Q64", "Q77",
                      "Q78", "Q79", "Q80", "Q81", "Q82", "Q83", "Q84", "Q85", "Q86", "Q87", "Q89"}},
      {"endocrine", {"E22", "E23", "E24", "E25", "E26", "E27", "E31", "E34", "E70", "E71", "E72", "E73",
                     "E74", "E75", "E76", "E77", "E78", "E79", "E80", "E83", "E84", "E85", "E88"}},
      {"gastrointestinal", {"K50", "K51", "K73", "K74", "K86", "K87", "K90"}},
      {"immune_system", {"D80", "D81", "D82", "D83", "D84", "D86", "D89"}},
      {"musculoskeletal", {"M05", "M06", "M07", "M08", "M09", "M30", "M31", "M32", "M33", "M34", "M35", "M40",
                           "M41", "M42", "M43", "M45", "M46"}},
      {"neurological", {"F84", "G11", "G12", "G13", "G23", "G24", "G25", "G31", "G40", "G41", "G70", "G71",
                        "G72", "G80", "G81", "G82"}},
      {"renal", {"N01", "N02", "N03", "N04", "N05", "N06", "N07", "N08", "N11", "N12", "N13", "N14", "N15",
                 "N16", "N18", "N19", "N20", "N21", "N22", "N23", "N24", "N25", "N26", "N27", "N28", "N29"}},
      {"respiratory", {"J41", "J42", "J43", "J44", "J45", "J47", "J60", "J61", "J62", "J63", "J64", "J65",
                       "J66", "J67", "J68", "J69", "J70", "J84", "J96"}},
  };
  return table;
}

// One pattern with digits to try. For a pattern without a class, such as J47, members holds a
// single empty string, so the stem alone is tried; an empty list would test nothing.
struct PatternCase {
  std::string category;
  std::string pattern;
  std::string description;
  std::vector<std::string> members;      // digits of the class, each completing the pattern
  std::vector<std::string> non_members;  // sub-codes the class leaves out
};

// Has 22 rows, the number of patterns the rule test expects, so a new pattern needs a row here and
// a new count there.
const std::vector<PatternCase>& expected_patterns() {
  static const std::vector<PatternCase> table = {
      {"blood_disorders", "D61[0389]", "Aplastic anaemias", {"0", "3", "8", "9"}, {"1", "2", "4"}},
      {"blood_disorders", "D762", "Haemophagocytic syndrome", {""}, {}},
      {"immune_system", "D8[012]", "Immunodeficiencies", {"0", "1", "2"}, {"3", "5"}},
      {"neurological", "G11[01234789]", "Hereditary ataxias", {"0", "1", "2", "3", "4", "7", "8", "9"}, {"5", "6"}},
      {"neurological", "G12[012345]", "Motor neuron diseases", {"0", "1", "2", "3", "4", "5"}, {"6", "9"}},
      {"neurological", "G23[123]", "Other degenerative diseases of basal ganglia", {"1", "2", "3"}, {"0", "8"}},
      {"neurological", "G24[01345]", "Dystonia", {"0", "1", "3", "4", "5"}, {"2", "8"}},
      {"neurological", "G40[0123456789]", "Epilepsy", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, {}},
      {"neurological", "G41[0129]", "Status epilepticus", {"0", "1", "2", "9"}, {"3", "8"}},
      {"respiratory", "J43[012]", "Emphysema", {"0", "1", "2"}, {"8", "9"}},
      {"respiratory", "J44[019]", "COPD", {"0", "1", "9"}, {"8"}},
      {"respiratory", "J47", "Bronchiectasis", {""}, {}},
      {"respiratory", "J84[189]", "Other interstitial pulmonary diseases", {"1", "8", "9"}, {"0"}},
      {"gastrointestinal", "K50[012345678]", "Crohn's disease",
       {"0", "1", "2", "3", "4", "5", "6", "7", "8"}, {"9"}},
      {"gastrointestinal", "K51[012345678]", "Ulcerative colitis",
       {"0", "1", "2", "3", "4", "5", "6", "7", "8"}, {"9"}},
      {"gastrointestinal", "K74[0123456]", "Hepatic fibrosis and cirrhosis",
       {"0", "1", "2", "3", "4", "5", "6"}, {"7", "9"}},
      {"musculoskeletal", "M05[0123489]", "Rheumatoid arthritis with other organ involvement",
       {"0", "1", "2", "3", "4", "8", "9"}, {"5", "6", "7"}},
      {"musculoskeletal", "M06[0123489]", "Other rheumatoid arthritis", {"0", "1", "2", "3", "4", "8", "9"},
       {"5", "7"}},
      {"musculoskeletal", "M32[18]", "Systemic lupus erythematosus", {"1", "8"}, {"0", "9"}},
      {"musculoskeletal", "M33[012]", "Dermatopolymyositis", {"0", "1", "2"}, {"9"}},
      {"musculoskeletal", "M34[0189]", "Systemic sclerosis", {"0", "1", "8", "9"}, {"2"}},
      {"renal", "N18[12345]", "Chronic kidney disease", {"1", "2", "3", "4", "5"}, {"9"}},
  };
  return table;
}

// Turns a key into its mask by its position: respiratory is at index 9, giving 1 << 9 = 512. An
// unknown key records a failure, because the returned 0 would otherwise look like the mask of an
// irrelevant code.
std::uint64_t bit_of(const KvrCodeSets& sets, const std::string& key) {
  const auto& keys = sets.category_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return std::uint64_t{1} << i;
  }
  ADD_FAILURE() << "no category " << key;
  return 0;
}

// These positions are the bit numbers behind the literal masks further down. A category inserted
// in the middle shifts the bit of each one after it: a new key just before renal would move renal
// from 256 to 512.
TEST(KvrCodeSets, KeysSortToTheirBitNumbers) {
  KvrCodeSets sets;
  EXPECT_EQ(sets.category_keys(),
            (std::vector<std::string>{"blood_disorders", "cardiovascular", "congenital", "endocrine",
                                      "gastrointestinal", "immune_system", "musculoskeletal", "neurological", "renal",
                                      "respiratory"}));
}

TEST(KvrCodeSets, EveryPlainCodeBelongsToItsCategoryOnly) {
  KvrCodeSets sets;
  std::set<std::string> all;
  for (const auto& [key, codes] : expected_codes()) {
    for (const auto& code : codes) {
      all.insert(code);
      SCOPED_TRACE(code);
      EXPECT_TRUE(sets.is_relevant(code));
      // Equality with a single bit also rules out a second category.
      EXPECT_EQ(sets.category_mask(code), bit_of(sets, key));
      // A sub-code and a register spelling with a D prefix give the same.
      EXPECT_EQ(sets.category_mask("D" + code + "9"), bit_of(sets, key));
      // For E22 the raw text is " dE22.9 ". It loses its blanks and dot, becomes DE229 and then
      // E229, and matches the plain code E22.
      EXPECT_EQ(sets.category_mask(" d" + code + ".9 "), bit_of(sets, key));
      // Two characters never match a plain code.
      EXPECT_FALSE(sets.is_relevant(code.substr(0, 2)));
    }
  }
  // The table lists 190 codes in all and the set drops duplicates, so this holds as long as no
  // code is listed twice, within a category or across two.
  EXPECT_EQ(all.size(), 190u);
  EXPECT_EQ(std::set<std::string>(sets.plain_codes().begin(), sets.plain_codes().end()), all);
}

TEST(KvrCodeSets, EveryPatternIsCompiledWithItsDescription) {
  KvrCodeSets sets;
  std::size_t patterns = 0;
  for (const auto& key : sets.category_keys()) {
    const auto& rules = sets.rules(key);
    std::vector<std::string> plain;
    for (const auto& rule : rules) {
      // Exactly one of the two is set, which is why the rules left over after the plain codes can
      // be counted as patterns below.
      EXPECT_NE(rule.code.has_value(), rule.pattern.has_value());
      if (rule.code) plain.push_back(*rule.code);
    }
    EXPECT_EQ(plain, expected_codes().at(key)) << key;  // in table order
    patterns += rules.size() - plain.size();
  }
  EXPECT_EQ(patterns, 22u);
  for (const auto& c : expected_patterns()) {
    const auto& rules = sets.rules(c.category);
    bool found = false;
    // Looks for a pattern rule with this description; which digits it matches is left to the next
    // test.
    for (const auto& rule : rules) found = found || (rule.pattern && rule.description == c.description);
    EXPECT_TRUE(found) << c.pattern;
  }
}

TEST(KvrCodeSets, PatternsMatchTheirClassesAnywhereInTheCode) {
  KvrCodeSets sets;
  for (const auto& c : expected_patterns()) {
    const auto compiled = CompiledPattern::compile(c.pattern);
    ASSERT_TRUE(compiled) << c.pattern;
    // With no bracket, find returns npos and substr takes the whole pattern, so J47 is its own
    // stem, while D61[0389] gives D61.
    std::string stem = c.pattern.substr(0, c.pattern.find('['));
    for (const auto& digit : c.members) {
      SCOPED_TRACE(c.pattern + " " + stem + digit);
      EXPECT_TRUE(compiled->search(stem + digit));
      // Found after other characters too: the search is not anchored.
      EXPECT_TRUE(compiled->search("X" + stem + digit));
      // The X keeps the plain codes out, as they match at the start. D610 would be in
      // blood_disorders through D61 alone; XD610 needs the pattern.
      EXPECT_EQ(sets.category_mask("X" + stem + digit), bit_of(sets, c.category));
    }
    // Just the compiled pattern is asked here. The category sets may still accept such a code
    // through its plain stem, as K509 is accepted through K50.
    for (const auto& digit : c.non_members) {
      SCOPED_TRACE(c.pattern + " " + stem + digit);
      EXPECT_FALSE(compiled->search(stem + digit));
      EXPECT_FALSE(compiled->search("X" + stem + digit));
    }
  }
  // A pattern of a three-character stem needs the whole stem.
  EXPECT_FALSE(CompiledPattern::compile("D8[012]")->search("D9"));
  // What the compiler refuses is left out, not guessed at.
  EXPECT_FALSE(CompiledPattern::compile("D8[012"));
  // A refused pattern gives a result that tests false, so it has to be checked before search is
  // called on it.
  EXPECT_FALSE(CompiledPattern::compile("D8.*"));
  EXPECT_FALSE(CompiledPattern::compile(""));
}

struct NormaliseCase {
  std::string raw;
  std::optional<std::string> normalised;
};

// The cases show the order of the steps: upper-casing comes before characters are dropped, digits
// in front of the first letter go, and then one leading D goes if an ASCII letter follows. So "
// dj45.0 " becomes DJ450 and then J450, while D57 keeps its D because a digit follows.
TEST(NormalizeCode, Table) {
  const std::vector<NormaliseCase> cases = {
      {" dj45.0 ", "J450"},
      {"DD81.0", "D810"},
      {"D57", "D57"},
      {"d e 2 2", "E22"},
      {"12E22", "E22"},
      {"DE109", "E109"},
      {"DQ909", "Q909"},
      {"XJ470", "XJ470"},
      {"D", "D"},
      {"DD", "D"},
      {"DDD81", "DD81"},  // only the first D goes
      {"dD 80", "D80"},
      {"   ", std::nullopt},
      {"-.-", std::nullopt},
      {"", std::nullopt},
      {"\u00a0\u3000J45\u2003", "J45"},  // Unicode white space at the ends
      {"J\u200a45", "J45"},              // and inside
      {"M05.8", "M058"},
      {"M058", "M058"},
      {"\u00dfJ", "SSJ"},   // full case mapping: one character becomes two
      {"\u00e9J45", "J45"}, // letters of other scripts are dropped after upper-casing
      {"D\u00e9", "D"},     // the second character is not an ASCII letter: the D stays
      {"\xff" "J45", "J45"},  // invalid UTF-8 is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // Optionals are compared, so a text with nothing left must give no value, which differs from
    // an empty string.
    EXPECT_EQ(normalize_code(c.raw), c.normalised);
  }
}

TEST(KvrCodeSets, ExamplesOfRelevanceAndMasks) {
  KvrCodeSets sets;
  struct Case {
    std::string raw;
    std::uint64_t mask;
  };
  // Masks follow the key order: D57 is bit 0, and DD81.0 becomes D810 and gives bit 5, or 32.
  // DE109 and DQ909 lose their D, but E10 and Q90 are not in the table. XJ470 matches no plain
  // code at its start and gets 512 from the J47 pattern.
  const std::vector<Case> cases = {
      {" dj45.0 ", 512},        {"DD81.0", 32},  {"D57", 1},    {"d e 2 2", 8}, {"12E22", 8},
      {"DE109", 0},             {"DQ909", 0},    {"XJ470", 512}, {"D", 0},      {"DD", 0},
      {"  ", 0},                {"-.-", 0},      {"J4", 0},     {"dD 80", 32},  {"M05.8", 64},
      {"M058", 64},             {"Q909", 0},     {"P27", 4},    {"F840", 128},
      // A pattern found later in the code adds its category: G40 inside a
      // respiratory code.
      {"J45G401", 512 | 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(sets.category_mask(c.raw), c.mask);
    // Relevance and mask have separate memos, so their agreement is checked for each text.
    EXPECT_EQ(sets.is_relevant(c.raw), c.mask != 0);
  }
}

TEST(KvrCodeSets, MemosAreKeyedByTheRawTextAndBounded) {
  KvrCodeSets sets;
  EXPECT_TRUE(sets.is_relevant("E22"));
  EXPECT_TRUE(sets.is_relevant(" e22"));
  // Both texts normalise to E22 and still take two entries.
  EXPECT_EQ(sets.relevance_memo_size(), 2u);
  // Each pass gives both memos a new text, and the loop must go past kMemoCapacity for the sizes
  // below to hold; a capacity above the number of passes needs a longer loop.
  for (int i = 0; i < 100005; ++i) {
    const std::string code = "Z" + std::to_string(i);
    EXPECT_EQ(sets.category_mask(code), 0u);
    (void)sets.is_relevant(code);
  }
  EXPECT_EQ(sets.relevance_memo_size(), kMemoCapacity);
  EXPECT_EQ(sets.mask_memo_size(), kMemoCapacity);
  // Past the bound, new texts are still answered correctly.
  EXPECT_TRUE(sets.is_relevant("K509"));
  // K509 is outside the class K50[012345678], so its 16 comes from the plain code K50. K52 is in
  // neither table.
  EXPECT_EQ(sets.category_mask("K509"), 16u);
  EXPECT_FALSE(sets.is_relevant("K52"));
}

}  // namespace
}  // namespace korvane::outcomes::code_sets
