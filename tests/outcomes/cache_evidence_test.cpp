/*
 * Builds one large, repeatable register payload and uses it to check how diagnosis evidence is
 * gathered, numbered and folded. The first test compares the LPR steps with plain loops written
 * here, then compares the cache evidence with the step results, so a failure shows which layer
 * differs. The second test joins LPR2 and LPR3 evidence, numbers its code texts and feeds those
 * numbers to the fold. Parallel results are repeated in a one-thread arena and must come out
 * equal.
 */
#include "outcomes/cache_evidence.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <map>
#include <string>
#include <vector>

#include "lpr/lpr2_diagnosis_evidence.h"
#include "lpr/lpr3_evidence_routes.h"
#include "outcomes/evidence_codes.h"
#include "outcomes/kvr_results.h"
#include "outcomes/kvr_unmapped_codes.h"
#include "registers/lpr3.h"
#include "runtime/text.h"

namespace korvane::outcomes {
namespace {

using registers::Date;

// Dereferences the result of make_date without a check, so pass real calendar dates. The generated
// days stop at 28, which is valid in every month.
Date d(int y, int m, int day) { return *registers::make_date(y, m, day); }

// Copies borrowed views into rows with their own strings, in for_each order, so comparing two
// results also compares their order.
std::vector<lpr::KvrDiagnosisRow> owned(const EvidenceRows& rows) {
  std::vector<lpr::KvrDiagnosisRow> out;
  rows.for_each([&](const EvidenceView& row) {
    out.push_back({std::string(row.person_id), std::string(row.diagnosis_code), row.diagnosis_date});
  });
  return out;
}

// An arena of one slot leaves no room for worker threads, so parallel work started inside f runs
// on the calling thread.
template <class F>
auto on_one_thread(F&& f) {
  tbb::task_arena one(1);
  return one.execute(std::forward<F>(f));
}

// Codes that are relevant, unmapped, blank, padded, or alike once trimmed.
const std::vector<std::string> kCodes = {"DJ450", "DZ00", " DZ00 ", "", " ", "DQ20", "DD57", "dz00", "DE22", "XJ470"};

// Many rows, so the rows are taken in several blocks.
lpr::LprCachePayload big_payload() {
  lpr::LprCachePayload p;
  std::vector<registers::Lpr2DiagnosisRecord> lpr2;
  // Dividing by 3 gives three neighbouring rows one RECNUM, and the modulus starts again at R0
  // after R7000. Admissions exist for R0 to R5999, so rows of R6000 to R7000 find no match and
  // must disappear from the evidence.
  for (int i = 0; i < 60000; ++i) {
    registers::Lpr2DiagnosisRecord r;
    // Runs of three rows of one RECNUM (a run also crosses a block's end);
    // RECNUMs past 6000 have no admission.
    r.recnum = "R" + std::to_string(i / 3 % 7001);
    r.diagnosis_code = kCodes[static_cast<std::size_t>(i) % kCodes.size()];
    // The first row of each run has its own date, the other two have none. Where the admission is
    // undated too, as for R12, row 36 keeps its diagnosis date while rows 37 and 38 stay undated.
    if (i % 3 == 0) r.diagnosis_date = d(2010 + i % 9, 1 + i % 12, 1 + i % 28);
    lpr2.push_back(std::move(r));
  }
  std::vector<lpr::Lpr2AdmissionLookup::Entry> admissions;
  for (int a = 0; a < 6000; ++a) {
    std::optional<Date> admitted;
    if (a % 4 != 0) admitted = d(2012 + a % 5, 1 + a % 12, 1 + a % 27);
    // Person ids with ties in their first bytes, and blank ones.
    std::string person = a % 97 == 0 ? " " : "12345678" + std::to_string(a % 1500);
    admissions.push_back({"R" + std::to_string(a), std::move(person), admitted});
  }
  p.lpr2_admission_index = lpr::Lpr2AdmissionLookup::of_rows(std::move(admissions));
  p.lpr2_diagnoses = std::move(lpr2);

  std::vector<registers::Lpr3DiagnosisRecord> lpr3;
  for (int i = 0; i < 40000; ++i) {
    registers::Lpr3DiagnosisRecord r;
    r.contact_id = "C" + std::to_string(i / 2 % 5003);  // runs of two
    r.diagnosis_code = kCodes[static_cast<std::size_t>(i * 7) % kCodes.size()];
    lpr3.push_back(std::move(r));
  }
  p.lpr3_diagnoses = std::move(lpr3);
  std::vector<registers::Lpr3RawContact> raw;
  for (int c = 0; c < 5000; ++c) {
    registers::Lpr3RawContact r;
    // Contacts 4700 to 4999 reuse the ids C0 to C299. Contact 4717 has a blank person, so C17 must
    // still resolve to contact 17, whereas C0 moves from its blank first contact to contact 4700.
    r.contact_id = "C" + std::to_string(c % 4700);  // later contacts replace earlier ones
    r.person_id = c % 89 == 0 ? "" : "P" + std::to_string(c % 1300);
    // Every tenth contact has both a timestamp and a start date, one day apart, so choosing the
    // wrong field changes the result. Contacts such as 1 and 3 have neither.
    if (c % 5 == 0) r.start_timestamp = registers::DateTime{d(2015, 3, 2), 23 * 3600};
    if (c % 2 == 0) r.start_date = d(2015, 3, 1);
    if (c % 3 == 0) r.contact_type = "Inpatient";
    if (c % 3 == 1) r.contact_type = "inPATIENT";
    // Runs last, so contact 21 ends with the leading blank although 21 is also a multiple of 3.
    // Contact 2 matches none of the three lines and keeps no type.
    if (c % 7 == 0) r.contact_type = " Inpatient";
    raw.push_back(std::move(r));
  }
  p.lpr3_raw_contacts = std::move(raw);
  return p;
}

bool blank(std::string_view text) { return text.find_first_not_of(' ') == std::string_view::npos; }

// The LPR2 rows, one diagnosis after the other with a plain look-up.
std::vector<lpr::KvrDiagnosisRow> lpr2_reference(const lpr::LprCachePayload& p) {
  std::vector<lpr::KvrDiagnosisRow> out;
  for (const auto& d : *p.lpr2_diagnoses) {
    const auto* hit = p.lpr2_admission_index.find(d.recnum);
    // A row needs a matching admission and a code that is not blank. A blank person id does not
    // drop it, which later gives the fold its blank-person rows.
    if (!hit || blank(d.diagnosis_code)) continue;
    const auto& admitted = hit->admission_date;
    // The admission date wins over the row's own date, and the result stays empty when both are
    // absent.
    out.push_back({hit->person_id, d.diagnosis_code, admitted ? admitted : d.diagnosis_date});
  }
  return out;
}

// The LPR3 rows through the last contact with a person of each id whose
// type `accept`s.
template <class Accept>
std::vector<lpr::KvrDiagnosisRow> lpr3_reference(const lpr::LprCachePayload& p, Accept&& accept) {
  std::map<std::string, const registers::Lpr3RawContact*> last;
  for (const auto& c : p.lpr3_raw_contacts) {
    // Blank persons are passed over before the last contact is chosen, so they cannot replace a
    // usable one. The map holds pointers into p.
    if (!blank(c.person_id)) last[c.contact_id.str()] = &c;
  }
  std::vector<lpr::KvrDiagnosisRow> out;
  for (const auto& d : *p.lpr3_diagnoses) {
    const auto hit = last.find(d.contact_id.str());
    // accept sees just the chosen contact: an earlier contact of a matching type does not count
    // once a later one with a person has replaced it.
    if (hit == last.end() || !accept(*hit->second) || blank(d.diagnosis_code)) continue;
    out.push_back({hit->second->person_id, d.diagnosis_code, registers::lpr3_event_date(*hit->second)});
  }
  return out;
}

TEST(CacheEvidence, BorrowedRowsAreTheLprStepsRowsOnOneAndManyThreads) {
  const auto p = big_payload();
  const auto lpr2 = lpr::collect_lpr2_map_evidence(*p.lpr2_diagnoses, p.lpr2_admission_index);
  // Guards the comparisons below against passing on a nearly empty result.
  ASSERT_GT(lpr2.size(), 20000u);
  EXPECT_EQ(lpr2, lpr2_reference(p));
  EXPECT_EQ(lpr::evidence_via_all_contacts(*p.lpr3_diagnoses, p.lpr3_raw_contacts),
            lpr3_reference(p, [](const registers::Lpr3RawContact&) { return true; }));
  EXPECT_EQ(lpr::evidence_via_inpatient_contacts(*p.lpr3_diagnoses, p.lpr3_raw_contacts, {"inpatient"}),
            lpr3_reference(p, [](const registers::Lpr3RawContact& c) {
              return c.contact_type && ascii_iequals(*c.contact_type, "inpatient");
            }));
  EXPECT_EQ(owned(lpr2_cache_evidence(*p.lpr2_diagnoses, p.lpr2_admission_index)), lpr2);
  EXPECT_EQ(owned(on_one_thread([&] { return lpr2_cache_evidence(*p.lpr2_diagnoses, p.lpr2_admission_index); })),
            lpr2);
  EXPECT_TRUE(lpr2_cache_evidence(*p.lpr2_diagnoses, {}).empty());

  const auto all = lpr::evidence_via_all_contacts(*p.lpr3_diagnoses, p.lpr3_raw_contacts);
  ASSERT_GT(all.size(), 20000u);
  EXPECT_EQ(owned(lpr3_contact_evidence(*p.lpr3_diagnoses, p.lpr3_raw_contacts, nullptr)), all);
  EXPECT_EQ(
      owned(on_one_thread([&] { return lpr3_contact_evidence(*p.lpr3_diagnoses, p.lpr3_raw_contacts, nullptr); })),
      all);

  // The nullptr above means no type filter; here a list is passed, even an empty one. The expected
  // rows come from the LPR step, so both must treat blank and padded types alike.
  for (const std::vector<std::string>& types : std::vector<std::vector<std::string>>{
           {"inpatient"}, {"INPATIENT", ""}, {" inpatient"}, {""}, {}}) {
    const auto inpatient = lpr::evidence_via_inpatient_contacts(*p.lpr3_diagnoses, p.lpr3_raw_contacts, types);
    EXPECT_EQ(owned(lpr3_contact_evidence(*p.lpr3_diagnoses, p.lpr3_raw_contacts, &types)), inpatient)
        << types.size();
  }
}

TEST(EvidenceCodes, EachTextClassifiedOnceAndNumberedByFirstOccurrence) {
  const auto p = big_payload();
  EvidenceRows evidence = lpr2_cache_evidence(*p.lpr2_diagnoses, p.lpr2_admission_index);
  evidence.append(lpr::evidence_via_all_contacts(*p.lpr3_diagnoses, p.lpr3_raw_contacts));
  code_sets::KvrCodeSets sets;
  const EvidenceCodes codes = classify_evidence_codes(evidence, sets);
  // Separate code sets keep the one-thread run from using answers remembered during the first run.
  code_sets::KvrCodeSets one_sets;
  const EvidenceCodes one = on_one_thread([&] { return classify_evidence_codes(evidence, one_sets); });
  EXPECT_EQ(one.texts, codes.texts);
  EXPECT_EQ(one.rows, codes.rows);
  EXPECT_EQ(one.code_of_row, codes.code_of_row);

  // The numbers against the rows, counted directly.
  std::vector<std::string_view> first_seen;
  std::map<std::string_view, std::uint64_t> rows;
  std::size_t i = 0;
  bool numbers_match = true;
  evidence.for_each([&](const EvidenceView& row) {
    // A new key starts at zero, so the old count is zero exactly at a text's first occurrence. The
    // keys are views, so evidence and p must outlive them.
    if (rows[row.diagnosis_code]++ == 0) first_seen.push_back(row.diagnosis_code);
    numbers_match = numbers_match && codes.texts[codes.code_of_row[i++]] == row.diagnosis_code;
  });
  EXPECT_TRUE(numbers_match);
  EXPECT_EQ(codes.texts, first_seen);
  for (std::size_t c = 0; c < codes.texts.size(); ++c) {
    const std::string_view text = codes.texts[c];
    EXPECT_EQ(codes.rows[c], rows[text]) << text;
    const CodeFacts& facts = codes.facts[c];
    const bool blank = text.find_first_not_of(' ') == std::string_view::npos;
    EXPECT_EQ(facts.blank, blank) << text;
    EXPECT_EQ(facts.relevant, !blank && sets.is_relevant(text)) << text;
    EXPECT_EQ(facts.unmapped, text == "DZ00" || text == " DZ00 " || text == "dz00") << text;
    if (facts.relevant) {
      EXPECT_EQ(facts.chapter, icd10_chapter(text)) << text;
    }
  }

  // The unmapped codes counted by their trimmed texts.
  const auto unmapped = count_unmapped_codes(codes);
  ASSERT_EQ(unmapped.size(), 2u);
  EXPECT_EQ(unmapped[0].code, "DZ00");
  EXPECT_EQ(unmapped[0].count, rows["DZ00"] + rows[" DZ00 "]);
  EXPECT_EQ(unmapped[1].code, "dz00");
  EXPECT_EQ(unmapped[1].count, rows["dz00"]);
  EXPECT_EQ(count_unmapped_codes(evidence, sets), unmapped);

  // The fold over numbered codes on one thread and on many.
  const KvrFoldResult fold = fold_evidence(evidence, codes, sets);
  const KvrFoldResult fold_one = on_one_thread([&] { return fold_evidence(evidence, one, one_sets); });
  EXPECT_EQ(fold.rows, fold_one.rows);
  // Both sources drop blank codes before this point, so the expected count is zero here; the
  // indexing adds the absent keys with zero.
  EXPECT_EQ(fold.counts.blank_code_rows, rows[""] + rows[" "]);
  EXPECT_EQ(fold.counts.unmapped_code_rows, rows["DZ00"] + rows[" DZ00 "] + rows["dz00"]);
  EXPECT_EQ(fold.counts.blank_code_rows, fold_one.counts.blank_code_rows);
  EXPECT_EQ(fold.counts.relevant_rows_without_date, fold_one.counts.relevant_rows_without_date);
  EXPECT_EQ(fold.counts.blank_person_rows, fold_one.counts.blank_person_rows);
  // The payload must still reach both cases, else the equal counts above could be equal zeros.
  EXPECT_GT(fold.counts.blank_person_rows, 0u);
  EXPECT_GT(fold.counts.relevant_rows_without_date, 0u);
}

}  // namespace
}  // namespace korvane::outcomes
