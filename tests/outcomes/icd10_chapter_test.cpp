/*
 * Checks that icd10_chapter gives a diagnosis code the right chapter label. One test walks a
 * constant table of chapter ranges and tries both ends of each range in three spellings. The other
 * takes single codes where a letter is split between chapters, where a leading D could be prefix
 * or category letter, or where no chapter applies. The tests change no shared state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "outcomes/kvr_results.h"

namespace korvane::outcomes {
namespace {

// The WHO ICD-10 chapters by their first and last three-character category,
// with the label the study gives each.
struct Chapter {
  std::string first;
  std::string last;
  std::string label;
};

const std::vector<Chapter>& who_chapters() {
  // Built once, on the first call; callers get a reference to the same table.
  static const std::vector<Chapter> chapters = {
      {"A00", "B99", "I Infectious and parasitic diseases"},
      {"C00", "D48", "II Neoplasms"},
      {"D50", "D89", "III Blood and immune disorders"},
      {"E00", "E90", "IV Endocrine, nutritional and metabolic diseases"},
      {"F00", "F99", "V Mental and behavioural disorders"},
      {"G00", "G99", "VI Diseases of the nervous system"},
      {"H00", "H59", "VII Diseases of the eye and adnexa"},
      {"H60", "H95", "VIII Diseases of the ear and mastoid process"},
      {"I00", "I99", "IX Diseases of the circulatory system"},
      {"J00", "J99", "X Diseases of the respiratory system"},
      {"K00", "K93", "XI Diseases of the digestive system"},
      {"L00", "L99", "XII Diseases of the skin and subcutaneous tissue"},
      {"M00", "M99", "XIII Diseases of the musculoskeletal system"},
      {"N00", "N99", "XIV Diseases of the genitourinary system"},
      {"O00", "O99", "XV Pregnancy, childbirth and the puerperium"},
      {"P00", "P96", "XVI Certain conditions originating in the perinatal period"},
      {"Q00", "Q99", "XVII Congenital malformations, deformations and chromosomal abnormalities"},
      {"R00", "R99", "XVIII Symptoms, signs and abnormal findings"},
      {"S00", "T98", "XIX Injury, poisoning and external causes"},
      {"V01", "Y98", "XX External causes of morbidity and mortality"},
      {"Z00", "Z99", "XXI Factors influencing health status and contact with health services"},
      {"U00", "U99", "XXII Codes for special purposes"},
  };
  return chapters;
}

TEST(Icd10Chapter, EveryWhoChapterBoundary) {
  for (const auto& chapter : who_chapters()) {
    for (const auto& code : {chapter.first, chapter.last}) {
      // Both ends of a range run through the same three checks, so a failure needs the trace to
      // tell which code it was.
      SCOPED_TRACE(code);
      EXPECT_EQ(icd10_chapter(code), chapter.label);
      EXPECT_EQ(icd10_chapter(code + ".9"), chapter.label);       // with a sub-code
      EXPECT_EQ(icd10_chapter("D" + code + "1"), chapter.label);  // register spelling
    }
  }
}

TEST(Icd10Chapter, SplitLettersAndCodesWithoutChapter) {
  struct Case {
    std::string code;
    std::optional<std::string> label;
  };
  // A leading D is taken as the register's prefix when a letter follows it: dd571 is read as D57
  // in either case, while D481 keeps its D and is category D48. The split inside D lies at 50, so
  // D49 still counts as neoplasm although the table above stops at D48. H splits at 60 and ends at
  // 95, which leaves H960 without a chapter.
  const std::vector<Case> cases = {
      {"D481", "II Neoplasms"},
      {"D49", "II Neoplasms"},
      {"D5", "II Neoplasms"},  // one digit: category 5
      {"D50", "III Blood and immune disorders"},
      {"D571", "III Blood and immune disorders"},
      {"dd571", "III Blood and immune disorders"},
      {"D", std::nullopt},
      {"D.", std::nullopt},
      {"DX", "XX External causes of morbidity and mortality"},  // the D prefix goes
      {"H101", "VII Diseases of the eye and adnexa"},
      {"H669", "VIII Diseases of the ear and mastoid process"},
      {"H960", std::nullopt},
      {"H", std::nullopt},
      {"  ", std::nullopt},
      {"1234", std::nullopt},
      {"\u00e9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(icd10_chapter(c.code), c.label);
  }
}

}  // namespace
}  // namespace korvane::outcomes
