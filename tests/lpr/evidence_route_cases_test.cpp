// More cases of the LPR3 evidence routes, as the outcome step relies on them.
#include <gtest/gtest.h>

#include "lpr/lpr3_evidence_routes.h"

namespace korvane::lpr {
namespace {

using registers::Date;
using registers::DateTime;
using registers::Lpr3DiagnosisRecord;
using registers::Lpr3RawContact;

// Dereferences the result at once, so only real calendar dates may be passed.
Date d(int y, int m, int day) { return *registers::make_date(y, m, day); }
// Seconds count from midnight: 23 * 3600 + 1800 is 23:30, and 3600 is 01:00.
DateTime at(int y, int m, int day, int seconds) { return DateTime{d(y, m, day), seconds}; }

Lpr3DiagnosisRecord diag(std::string contact, std::string code) {
  Lpr3DiagnosisRecord r;
  r.contact_id = std::move(contact);
  r.diagnosis_code = std::move(code);
  r.source_table = "DIAGNOSER";
  return r;
}

// The start date comes before the timestamp; a contact with neither has no date to give its rows.
Lpr3RawContact raw(std::string id, std::string person, std::optional<std::string> type,
                   std::optional<Date> start_date = std::nullopt, std::optional<DateTime> start = std::nullopt) {
  Lpr3RawContact c;
  c.contact_id = std::move(id);
  c.person_id = std::move(person);
  c.contact_type = std::move(type);
  c.start_date = start_date;
  c.start_timestamp = start;
  return c;
}

// Diagnoses reach a person through the contact identifier alone, so each row takes its person and
// date from the raw contact and its code from the diagnosis.
TEST(Lpr3ContactRouteCases, JoinThroughRawContacts) {
  const std::vector<Lpr3RawContact> contacts = {
      raw("K1", "P1", "ALCA00", d(2015, 3, 1), at(2015, 3, 2, 23 * 3600 + 1800)),
      raw("K2", "P2", "alca00", d(2016, 1, 1)),
      raw("K3", "P3", " ALCA00", d(2016, 1, 1)),
      raw("K4", "P4", std::nullopt),
      raw("K5", "P5", "ALCA10", d(2017, 5, 5)),
      raw("K6", "P6a", "ALCA00", d(2018, 1, 1)),
      raw("K6", "P6b", "ALCA00", d(2018, 2, 2)),  // the later contact of an id wins
      raw("K7", "P7a", "ALCA00", d(2019, 1, 1)),
      raw("K7", "  ", "ALCA00", d(2019, 2, 2)),  // blank person: not indexed
  };
  // K8 has no raw contact and one K1 code is blank, so neither gives a row. K1 with DJ45 stands
  // twice to show that equal rows are not merged.
  const std::vector<Lpr3DiagnosisRecord> diagnoses = {
      diag("K1", "DJ45"), diag("K2", "DE22"), diag("K3", "DE23"), diag("K4", "DQ20"), diag("K5", "DK50"),
      diag("K6", " DM05 "), diag("K7", "DN18"), diag("K8", "DG40"), diag("K1", " "), diag("K1", "DJ45"),
  };
  const auto inpatient = evidence_via_inpatient_contacts(diagnoses, contacts, {"ALCA00"});
  // Rows follow the order of the diagnoses. K3 drops out because the leading space in its type is
  // not trimmed, K4 because it has no type and K5 because its type differs. The spaces around DM05
  // stay in the row.
  const std::vector<KvrDiagnosisRow> expected_inpatient = {
      {"P1", "DJ45", d(2015, 3, 2)},  // the timestamp's date wins over the start date
      {"P2", "DE22", d(2016, 1, 1)},  // type matched ignoring ASCII case
      {"P6b", " DM05 ", d(2018, 2, 2)},
      {"P7a", "DN18", d(2019, 1, 1)},
      {"P1", "DJ45", d(2015, 3, 2)},  // equal diagnoses give equal rows
  };
  EXPECT_EQ(inpatient, expected_inpatient);

  // An empty configured type matches contacts without a type.
  const auto untyped = evidence_via_inpatient_contacts(diagnoses, contacts, {""});
  // Stops the test if the size is wrong, since the next line reads the first element.
  ASSERT_EQ(untyped.size(), 1u);
  EXPECT_EQ(untyped[0], (KvrDiagnosisRow{"P4", "DQ20", std::nullopt}));
  // An empty list of types matches nothing, unlike a list holding one empty type.
  EXPECT_TRUE(evidence_via_inpatient_contacts(diagnoses, contacts, {}).empty());

  // K3, K4 and K5 add three rows to the five of the inpatient route.
  const auto all = evidence_via_all_contacts(diagnoses, contacts);
  EXPECT_EQ(all.size(), 8u);  // every indexed contact, whatever its type; not K8, not the blank code
}

lpr::LprContact contact(std::string person, std::string id, std::optional<DateTime> start) {
  lpr::LprContact c;
  c.person_id = std::move(person);
  c.contact_id = std::move(id);
  c.start = start;
  c.source = lpr::LprContactSource::Contacts;
  return c;
}

lpr::LprEpisode episode(std::string person, std::optional<DateTime> start, std::optional<DateTime> end,
                        lpr::LprPatientType type) {
  lpr::LprEpisode e;
  e.person_id = std::move(person);
  // Built from the member, because the parameter has already been moved from.
  e.episode_id = e.person_id.str() + "-x";
  e.start = start;
  e.end = end;
  e.patient_type = type;
  return e;
}

// An episode spans from its start to its end, both included, and of the episodes here just the
// inpatient ones give rows.
TEST(Lpr3EpisodeRouteCases, ContactsFallIntoInpatientEpisodesByTime) {
  using P = lpr::LprPatientType;
  const std::vector<lpr::LprEpisode> episodes = {
      episode("P1", at(2015, 1, 10, 0), at(2015, 1, 12, 3600), P::Inpatient),
      episode("P1", at(2015, 2, 1, 0), std::nullopt, P::Inpatient),  // a single instant
      episode("P1", at(2015, 3, 1, 0), at(2015, 3, 5, 0), P::ElectiveOutpatient),
      episode("P2", std::nullopt, at(2015, 3, 5, 0), P::Inpatient),  // no start: ignored
  };
  // C_outpatient falls into the elective episode, which gives no row, and C_no_start has no time
  // to place in a window.
  const std::vector<lpr::LprContact> contacts = {
      contact("P1", "C_end", at(2015, 1, 12, 3600)),       // on the window's end
      contact("P1", "C_after", at(2015, 1, 12, 3601)),     // one second later
      contact("P1", "C_instant", at(2015, 2, 1, 0)),
      contact("P1", "C_outpatient", at(2015, 3, 2, 0)),
      contact("P2", "C_no_window", at(2015, 3, 2, 0)),
      contact("P1", "C_no_start", std::nullopt),
  };
  const std::vector<Lpr3DiagnosisRecord> diagnoses = {
      diag("C_end", "DJ45"), diag("C_after", "DJ45"), diag("C_instant", "DE22"), diag("C_outpatient", "DK50"),
      diag("C_no_window", "DK50"), diag("C_no_start", "DK50"),
  };
  // The date is the episode's start, not the contact's: C_end starts on 12 January but its row
  // says 10 January.
  const std::vector<KvrDiagnosisRow> expected = {
      {"P1", "DJ45", d(2015, 1, 10)},
      {"P1", "DE22", d(2015, 2, 1)},
  };
  EXPECT_EQ(evidence_via_unified_episodes(diagnoses, contacts, episodes), expected);
}

TEST(Lpr3RouteComparisonCases, CountsKeysFoundByOneRouteOnly) {
  using P = lpr::LprPatientType;
  const std::vector<Lpr3RawContact> raw_contacts = {raw("K1", "P1", "ALCA00", d(2015, 1, 10))};
  const std::vector<lpr::LprContact> contacts = {contact("P1", "K1", at(2015, 1, 10, 0))};
  const std::vector<lpr::LprEpisode> episodes = {episode("P1", at(2015, 1, 10, 0), at(2015, 1, 11, 0), P::Inpatient)};
  const auto same = compare_lpr3_evidence_routes({diag("K1", "DJ45"), diag("K1", "DJ45")}, contacts, episodes,
                                                 {"ALCA00"}, raw_contacts);
  // The counts are diagnoses, inpatient-contact rows, episode rows and keys found by one route
  // only. Both rows of each route share the key P1 with DJ45, so no key is left over.
  EXPECT_EQ(same, (Lpr3EvidenceRouteCounts{2, 2, 2, 0}));
  EXPECT_EQ(compare_lpr3_evidence_routes({}, contacts, episodes, {"ALCA00"}, raw_contacts),
            (Lpr3EvidenceRouteCounts{0, 0, 0, 0}));
  // Only the inpatient-contact route knows the type; the episode is elective.
  const std::vector<lpr::LprEpisode> elective = {
      episode("P1", at(2015, 1, 10, 0), at(2015, 1, 11, 0), P::ElectiveOutpatient)};
  // The contact route finds P1 with DJ45 and the episode route finds nothing, so that key counts
  // as found by one route.
  EXPECT_EQ(compare_lpr3_evidence_routes({diag("K1", "DJ45")}, contacts, elective, {"ALCA00"}, raw_contacts),
            (Lpr3EvidenceRouteCounts{1, 1, 0, 1}));
}

}  // namespace
}  // namespace korvane::lpr
