// The LPR3 evidence routes over inputs large enough to be split into many
// blocks: the rows agree with the linking rules applied one contact at a
// time, and do not depend on the number of worker threads.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "lpr/lpr3_evidence_routes.h"
#include "lpr_artifact_fixtures.h"

namespace korvane::lpr {
namespace {

using namespace artifact_testing;
using registers::DateTime;
using registers::Lpr3DiagnosisRecord;
using registers::Lpr3RawContact;

// A small deterministic generator (64-bit linear congruential).
struct Draw {
  std::uint64_t state;
  // Gives 0 to bound - 1; bound must not be zero.
  std::uint64_t next(std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator with a power-of-two modulus repeat with short periods, so the
    // upper 31 bits are used.
    return (state >> 33) % bound;
  }
};

// Counts hours from midnight on 1 January 2019: 50 becomes 3 January at 7200 seconds, since 50 /
// 24 is 2 and 50 % 24 is 2.
DateTime hour(std::uint64_t h) {
  const auto date = registers::date_from_epoch_days(registers::epoch_days(day(2019, 1, 1)) + static_cast<std::int64_t>(h / 24));
  return {*date, static_cast<std::int32_t>(h % 24) * 3600};
}

// raw repeats the entries of contacts whose source is Contacts, so the routes over either list
// start from the same contacts.
struct Inputs {
  std::vector<Lpr3DiagnosisRecord> diagnoses;
  std::vector<LprContact> contacts;
  std::vector<LprEpisode> episodes;
  std::vector<Lpr3RawContact> raw;
};

// Persons with overlapping and nested episodes of mixed types, LPR2 and LPR3
// contacts sharing identifiers, LPR3 identifiers reused across persons,
// blank persons and codes, and diagnoses of unknown contacts.
Inputs make_inputs() {
  // The fixed seed makes each call return the same inputs. Adding, removing or reordering a draw
  // changes the values drawn after it.
  Draw draw{7};
  Inputs in;
  constexpr int kPersons = 3000;
  // Inpatient stands twice, so it is drawn about half the time.
  const LprPatientType types[] = {LprPatientType::Inpatient, LprPatientType::Outpatient,
                                  LprPatientType::Emergency, LprPatientType::Inpatient};
  for (int p = 0; p < kPersons; ++p) {
    // Persons 0, 97, 194 and so on are all the same blank person, whose episodes and contacts the
    // linking rules leave out.
    const std::string person = p % 97 == 0 ? " " : "P" + std::to_string(p);
    const int episodes = static_cast<int>(draw.next(6));
    for (int e = 0; e < episodes; ++e) {
      const std::uint64_t start = draw.next(2000);
      std::optional<DateTime> end;
      // About one episode in five has no end and shrinks to an instant; the others last 0 to 199
      // hours. Starts are spread over just 2000 hours, so windows of one person can overlap or
      // nest.
      if (draw.next(5) != 0) end = hour(start + draw.next(200));
      std::optional<DateTime> first;
      if (draw.next(20) != 0) first = hour(start);
      in.episodes.push_back({person, person + "-" + std::to_string(e), first, end, types[draw.next(4)], 1, {}, {}});
    }
    const int contacts = static_cast<int>(draw.next(8));
    for (int c = 0; c < contacts; ++c) {
      // Identifiers drawn from a shared pool, so some recur within and across persons.
      const std::string id = "K" + std::to_string(draw.next(kPersons * 3));
      const auto source = static_cast<LprContactSource>(draw.next(3));
      const DateTime start = hour(draw.next(2100));
      in.contacts.push_back({person, id, std::nullopt, source, start, start, LprPatientType::Unknown});
      if (source == LprContactSource::Contacts) {
        Lpr3RawContact r;
        r.contact_id = id;
        r.person_id = person;
        r.contact_type = draw.next(2) == 0 ? std::optional<std::string>("ALCA00") : std::optional<std::string>("alca10");
        r.start_timestamp = start;
        in.raw.push_back(std::move(r));
      }
    }
  }
  for (int d = 0; d < 60000; ++d) {
    Lpr3DiagnosisRecord r;
    // Contacts use K0 to K8999, so the 500 identifiers from K9000 on match none.
    r.contact_id = "K" + std::to_string(draw.next(kPersons * 3 + 500));
    r.diagnosis_code = d % 211 == 0 ? "  " : "D" + std::to_string(draw.next(40));
    r.source_table = "DIAGNOSER";
    in.diagnoses.push_back(std::move(r));
  }
  return in;
}

// The episode route's rules applied directly: every usable contact, in the
// linking order, looks through all of its person's windows for the first
// that contains its start.
std::vector<KvrDiagnosisRow> episode_route_by_rule(const Inputs& in) {
  struct Window {
    DateTime start, end;
    LprPatientType type;
  };
  std::map<std::string, std::vector<Window>> windows;
  for (const auto& e : in.episodes) {
    if (e.person_id == " " || !e.start) continue;
    windows[e.person_id.str()].push_back({*e.start, e.end ? *e.end : *e.start, e.patient_type});
  }
  for (auto& [person, list] : windows) {
    // Stable, so windows with equal starts keep the order of the episodes, which decides the first
    // match between them.
    std::stable_sort(list.begin(), list.end(), [](const Window& a, const Window& b) { return a.start < b.start; });
  }
  std::vector<const LprContact*> ordered;
  for (const auto& c : in.contacts) {
    if (c.person_id != " ") ordered.push_back(&c);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const LprContact* a, const LprContact* b) {
    // The order matters because a later contact overwrites the link of an earlier one with the
    // same source and identifier. The start is read without a check, as make_inputs sets it on
    // each contact.
    return std::tie(a->person_id, *a->start, a->contact_id) < std::tie(b->person_id, *b->start, b->contact_id);
  });
  std::map<std::pair<LprContactSource, std::string>, std::pair<std::string, Window>> links;
  for (const LprContact* c : ordered) {
    const auto found = windows.find(c->person_id.str());
    if (found == windows.end()) continue;
    for (const Window& w : found->second) {
      if (w.start <= *c->start && *c->start <= w.end) {
        // Assignment replaces an earlier link: if K5 links first for P1 and then for P2, its
        // diagnoses go to P2. A contact that lies in no window leaves the earlier link in place.
        links[{c->source, c->contact_id.str()}] = {c->person_id.str(), w};
        break;
      }
    }
  }
  std::vector<KvrDiagnosisRow> rows;
  for (const auto& d : in.diagnoses) {
    const auto hit = links.find({LprContactSource::Contacts, d.contact_id.str()});
    // The type is tested after linking: a contact whose first window is an outpatient one gives no
    // row, even if a later inpatient window also contains it.
    if (hit == links.end() || hit->second.second.type != LprPatientType::Inpatient) continue;
    if (d.diagnosis_code == "  ") continue;
    rows.push_back({hit->second.first, d.diagnosis_code, hit->second.second.start.date});
  }
  return rows;
}

struct RouteResults {
  std::vector<KvrDiagnosisRow> inpatient, all, episode;
  Lpr3EvidenceRouteCounts counts;
};

RouteResults run_routes(const Inputs& in, int threads) {
  // Caps the threads TBB may use while limit lives, which covers the route calls in the return
  // statement.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  const std::vector<std::string> types{"ALCA00"};
  return {evidence_via_inpatient_contacts(in.diagnoses, in.raw, types), evidence_via_all_contacts(in.diagnoses, in.raw),
          evidence_via_unified_episodes(in.diagnoses, in.contacts, in.episodes),
          compare_lpr3_evidence_routes(in.diagnoses, in.contacts, in.episodes, types, in.raw)};
}

TEST(Lpr3EvidenceRoutesAtScale, EpisodeRouteFollowsTheLinkingRules) {
  const Inputs in = make_inputs();
  const auto expected = episode_route_by_rule(in);
  // Guards against comparing empty or nearly empty lists, which would pass without testing much.
  ASSERT_GT(expected.size(), 500u);
  EXPECT_EQ(run_routes(in, 8).episode, expected);
}

TEST(Lpr3EvidenceRoutesAtScale, CountsAreTheSetsOfTheRoutes) {
  const Inputs in = make_inputs();
  const RouteResults r = run_routes(in, 8);
  // Sets of person and code, so repeats and differing dates collapse into one key before the two
  // routes are compared.
  std::set<std::pair<std::string, std::string>> a, b;
  for (const auto& row : r.inpatient) a.emplace(row.person_id, row.diagnosis_code);
  for (const auto& row : r.episode) b.emplace(row.person_id, row.diagnosis_code);
  std::uint64_t one_route = 0;
  for (const auto& k : a) one_route += b.count(k) ? 0 : 1;
  for (const auto& k : b) one_route += a.count(k) ? 0 : 1;
  ASSERT_GT(one_route, 0u);
  EXPECT_EQ(r.counts, (Lpr3EvidenceRouteCounts{in.diagnoses.size(), r.inpatient.size(), r.episode.size(), one_route}));
  EXPECT_LT(r.inpatient.size(), r.all.size());
}

TEST(Lpr3EvidenceRoutesAtScale, OneAndEightThreadsAgree) {
  const Inputs in = make_inputs();
  const RouteResults one = run_routes(in, 1);
  const RouteResults eight = run_routes(in, 8);
  // Vector equality includes the order, so the rows may not depend on which thread finishes first.
  EXPECT_EQ(one.inpatient, eight.inpatient);
  EXPECT_EQ(one.all, eight.all);
  EXPECT_EQ(one.episode, eight.episode);
  EXPECT_EQ(one.counts, eight.counts);
}

}  // namespace
}  // namespace korvane::lpr
