/*
 * Checks on small hand-written inputs how LPR3 diagnoses become rows of person, code and date. One
 * path joins them to raw contacts by contact identifier; the other places unified contacts in the
 * episodes of their person and keeps the inpatient ones. The builders make the records, each test
 * passes them to a route, and the expected rows stand in the order of the diagnoses. The last test
 * runs both paths through the comparison and checks its counts.
 */
#include <gtest/gtest.h>

#include "lpr/lpr3_evidence_routes.h"
#include "lpr_artifact_fixtures.h"

namespace korvane::lpr {
namespace {

using namespace artifact_testing;
using registers::Lpr3DiagnosisRecord;
using registers::Lpr3RawContact;

// Filled by position, so the values must follow the order of the record's fields.
Lpr3DiagnosisRecord diag(std::string contact, std::string code) {
  return {std::move(contact), std::move(code), std::nullopt, std::nullopt, std::nullopt, "DIAGNOSER", std::nullopt};
}

// The timestamp comes before the date here; without either, the row has no date.
Lpr3RawContact raw(std::string contact, std::string person, std::optional<std::string> type,
                   std::optional<registers::DateTime> start = std::nullopt,
                   std::optional<registers::Date> start_date = std::nullopt) {
  Lpr3RawContact c;
  c.contact_id = std::move(contact);
  c.person_id = std::move(person);
  c.contact_type = std::move(type);
  c.start_timestamp = start;
  c.start_date = start_date;
  return c;
}

LprContact unified(std::string person, std::string contact, LprContactSource source, registers::DateTime start) {
  return {std::move(person), std::move(contact), std::nullopt, source, start, start, LprPatientType::Unknown};
}

LprEpisode episode(std::string person, std::optional<registers::DateTime> start, std::optional<registers::DateTime> end,
                   LprPatientType type) {
  // person is copied into the first field, because the identifier after it still reads it.
  return {person, person + "-x", start, end, type, 1, {}, {}};
}

TEST(Lpr3ContactRoutes, JoinThroughTheLastUsableRawContact) {
  const std::vector<Lpr3RawContact> contacts{
      raw("K1", "P1", "ALCA00", at(2015, 3, 2, 23, 30), day(2015, 3, 1)),
      raw("K2", "P2", "alca00", std::nullopt, day(2015, 4, 1)),
      raw("K2", "P3", "ALCA00", std::nullopt, day(2015, 4, 2)),  // later one wins
      raw("K3", "P4", "ALCA00"),
      raw("K3", " ", "ALCA00"),  // blank person: not indexed, the earlier one stays
      raw("K4", "P5", " ALCA00"),
      raw("K5", "P6", std::nullopt),
  };
  const std::vector<Lpr3DiagnosisRecord> diagnoses{diag("K1", " DA1 "), diag("K2", "DB"), diag("K3", "DC"),
                                                   diag("K4", "DD"),    diag("K5", "DE"), diag("K1", " "),
                                                   diag("K9", "DF")};
  // The configured type is in mixed case, so case has to be ignored on both sides of the match.
  const auto inpatient = evidence_via_inpatient_contacts(diagnoses, contacts, {"AlCa00"});
  // K1 takes the date of its timestamp, 2 March, over its start date of 1 March. K3 keeps P4 and
  // has no date, as that contact has neither start. K4 drops out for the leading space in its
  // type.
  EXPECT_EQ(inpatient,
            (std::vector<KvrDiagnosisRow>{
                {"P1", " DA1 ", day(2015, 3, 2)}, {"P3", "DB", day(2015, 4, 2)}, {"P4", "DC", std::nullopt}}));
  EXPECT_TRUE(evidence_via_inpatient_contacts(diagnoses, contacts, {}).empty());
  const auto untyped = evidence_via_inpatient_contacts(diagnoses, contacts, {""});
  EXPECT_EQ(untyped, (std::vector<KvrDiagnosisRow>{{"P6", "DE", std::nullopt}}));
  // Seven diagnoses less the blank code and the unknown K9 leave five.
  EXPECT_EQ(evidence_via_all_contacts(diagnoses, contacts).size(), 5u);
}

TEST(Lpr3EpisodeRoute, ContactsLinkToTheFirstContainingWindowOfTheirPerson) {
  const std::vector<LprEpisode> episodes{
      episode("P1", at(2015, 1, 1, 8), at(2015, 1, 3, 12), LprPatientType::Inpatient),
      episode("P1", at(2015, 2, 1), std::nullopt, LprPatientType::Inpatient),  // the single instant
      episode("P1", at(2015, 3, 1), at(2015, 3, 2), LprPatientType::ElectiveOutpatient),
      episode("P1", std::nullopt, at(2015, 4, 1), LprPatientType::Inpatient),  // no start: ignored
  };
  // K2 starts one second past the end of the first window and K4 falls into an elective episode,
  // so neither gives a row.
  const std::vector<LprContact> contacts{
      unified("P1", "K1", LprContactSource::Contacts, at(2015, 1, 3, 12)),  // on the end: inside
      unified("P1", "K2", LprContactSource::Contacts, at(2015, 1, 3, 12, 0, 1)),
      unified("P1", "K3", LprContactSource::Contacts, at(2015, 2, 1)),
      unified("P1", "K4", LprContactSource::Contacts, at(2015, 3, 1, 10)),
      unified("P2", "K5", LprContactSource::Contacts, at(2015, 1, 2)),  // a person without windows
  };
  const std::vector<Lpr3DiagnosisRecord> diagnoses{diag("K1", "DA"), diag("K2", "DB"), diag("K3", "DC"),
                                                   diag("K4", "DD"), diag("K5", "DE"), diag("K1", "DA")};
  // Rows carry the start date of the window: K1 starts on 3 January but is dated 1 January. Its
  // diagnosis stands twice and gives two rows.
  EXPECT_EQ(evidence_via_unified_episodes(diagnoses, contacts, episodes),
            (std::vector<KvrDiagnosisRow>{
                {"P1", "DA", day(2015, 1, 1)}, {"P1", "DC", day(2015, 2, 1)}, {"P1", "DA", day(2015, 1, 1)}}));
}

TEST(Lpr3EpisodeRoute, AnLpr2IdentifierEqualToAnLpr3IdentifierCannotTakeTheLink) {
  const std::vector<LprEpisode> episodes{
      episode("P1", at(2015, 1, 1), at(2015, 1, 2), LprPatientType::Inpatient),
      episode("P2", at(2015, 1, 1), at(2015, 1, 2), LprPatientType::Inpatient),
  };
  // Sorted by person, the LPR2 admission of P2 would come last and overwrite
  // a link keyed on the identifier alone.
  const std::vector<LprContact> contacts{
      unified("P1", "123", LprContactSource::Contacts, at(2015, 1, 1, 6)),
      unified("P2", "123", LprContactSource::Admissions, at(2015, 1, 1, 6)),
  };
  // Both contacts lie in inpatient windows of their persons, so the person in the row shows which
  // link the diagnosis followed.
  EXPECT_EQ(evidence_via_unified_episodes({diag("123", "DA")}, contacts, episodes),
            (std::vector<KvrDiagnosisRow>{{"P1", "DA", day(2015, 1, 1)}}));
}

TEST(Lpr3RouteComparison, CountsRowsAndKeysFoundByOneRouteOnly) {
  const std::vector<Lpr3RawContact> raw_contacts{raw("K1", "P1", "inpat", at(2015, 1, 1, 6)),
                                                 raw("K2", "P1", "inpat", at(2015, 1, 1, 7))};
  const std::vector<LprEpisode> episodes{episode("P1", at(2015, 1, 1), at(2015, 1, 2), LprPatientType::Inpatient)};
  // K2 has no unified contact, so only the route over raw contacts can reach it.
  const std::vector<LprContact> contacts{unified("P1", "K1", LprContactSource::Contacts, at(2015, 1, 1, 6))};
  // Two equal rows by contact, one by episode: no key in one route only.
  auto counts =
      compare_lpr3_evidence_routes({diag("K1", "DA"), diag("K2", "DA")}, contacts, episodes, {"INPAT"}, raw_contacts);
  EXPECT_EQ(counts, (Lpr3EvidenceRouteCounts{2, 2, 1, 0}));
  // Same code in two cases: two keys.
  counts =
      compare_lpr3_evidence_routes({diag("K2", "da"), diag("K1", "DA")}, contacts, episodes, {"INPAT"}, raw_contacts);
  // The contact route finds da and DA, the episode route just DA through K1, so da is the one key
  // left over.
  EXPECT_EQ(counts.keys_in_one_route, 1u);
  counts = compare_lpr3_evidence_routes({diag("K2", "da")}, contacts, episodes, {}, raw_contacts);
  // With no types the contact route is empty, and the episode route cannot reach K2; the diagnosis
  // itself still counts.
  EXPECT_EQ(counts, (Lpr3EvidenceRouteCounts{1, 0, 0, 0}));
  EXPECT_EQ(compare_lpr3_evidence_routes({}, contacts, episodes, {"INPAT"}, raw_contacts), Lpr3EvidenceRouteCounts{});
}

}  // namespace
}  // namespace korvane::lpr
