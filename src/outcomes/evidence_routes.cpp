/*
 * Joins diagnoses to people through their contact id, by one of two kinds of look-up table. The
 * raw-contact routes index the contacts and differ only in which contacts they accept; the episode
 * route first places each unified contact in a time window of its person and then joins on the
 * result. Both tables hold views into the argument lists, while the rows returned own their texts.
 * The comparison runs the inpatient and episode routes and counts the pairs found by just one.
 */
#include "outcomes/evidence_routes.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "runtime/text.h"

namespace korvane::outcomes {

namespace {

// The date of the start timestamp wins over the separate start date; with neither, the contact
// stays usable and its evidence has no date.
std::optional<registers::Date> raw_contact_date(const registers::Lpr3RawContact& contact) {
  if (contact.start_timestamp) return contact.start_timestamp->date;
  return contact.start_date;
}

// Gives at most one row per diagnosis, since the index holds one contact per id; repeated
// diagnoses give repeated rows.
template <class Accept>
std::vector<KvrDiagnosisRow> contact_route(const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
                                           const std::vector<registers::Lpr3RawContact>& contacts, Accept accept) {
  const RawContactIndex index = index_raw_contacts(contacts);
  std::vector<KvrDiagnosisRow> rows;
  for (const auto& diagnosis : diagnoses) {
    auto it = index.find(std::string_view(diagnosis.contact_id));
    if (it == index.end()) continue;
    if (!accept(it->second)) continue;
    if (is_blank(diagnosis.diagnosis_code)) continue;
    rows.push_back(KvrDiagnosisRow{std::string(it->second.person_id), diagnosis.diagnosis_code,
                                   it->second.contact_date});
  }
  return rows;
}

struct EpisodeWindow {
  registers::DateTime start;
  registers::DateTime end;
  lpr::LprPatientType patient_type;
};

struct EpisodeContactLink {
  std::string_view person_id;
  registers::Date episode_start;
  lpr::LprPatientType patient_type;
};

}  // namespace

RawContactIndex index_raw_contacts(const std::vector<registers::Lpr3RawContact>& contacts) {
  RawContactIndex index;
  index.reserve(contacts.size());
  for (const auto& contact : contacts) {
    if (is_blank(contact.person_id)) continue;
    // A contact with a blank person id was skipped above, so it does not displace an earlier
    // usable contact of the same id.
    index.insert_or_assign(std::string_view(contact.contact_id),
                           RawContactLink{contact.person_id, raw_contact_date(contact), &contact.contact_type});
  }
  return index;
}

std::vector<KvrDiagnosisRow> evidence_via_inpatient_contacts(
    const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
    const std::vector<registers::Lpr3RawContact>& contacts, const std::vector<std::string>& inpatient_types) {
  return contact_route(diagnoses, contacts, [&](const RawContactLink& link) {
    const std::string_view type = *link.contact_type ? std::string_view(**link.contact_type) : std::string_view();
    return std::any_of(inpatient_types.begin(), inpatient_types.end(),
                       [&](const std::string& wanted) { return ascii_iequals(type, wanted); });
  });
}

std::vector<KvrDiagnosisRow> evidence_via_all_contacts(const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
                                                       const std::vector<registers::Lpr3RawContact>& contacts) {
  return contact_route(diagnoses, contacts, [](const RawContactLink&) { return true; });
}

std::vector<KvrDiagnosisRow> evidence_via_unified_episodes(
    const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses, const std::vector<lpr::LprContact>& contacts,
    const std::vector<lpr::LprEpisode>& episodes) {
  // Usable episodes per person, ordered by start (stable: list order on ties).
  std::unordered_map<std::string_view, std::vector<EpisodeWindow>> windows;
  for (const auto& episode : episodes) {
    if (is_blank(episode.person_id) || !episode.start) continue;
    // An episode without an end becomes a window of a single instant, which only a contact
    // starting at exactly that time can match.
    windows[episode.person_id].push_back(
        EpisodeWindow{*episode.start, episode.end ? *episode.end : *episode.start, episode.patient_type});
  }
  for (auto& [person, list] : windows) {
    std::stable_sort(list.begin(), list.end(),
                     [](const EpisodeWindow& a, const EpisodeWindow& b) { return a.start < b.start; });
  }

  std::vector<const lpr::LprContact*> usable;
  for (const auto& contact : contacts) {
    if (is_blank(contact.person_id) || !contact.start || is_blank(contact.contact_id)) continue;
    usable.push_back(&contact);
  }
  // People must be adjacent and their starts ascending for the single pass below; the contact id
  // settles ties, so the result does not depend on the order of the input.
  std::sort(usable.begin(), usable.end(), [](const lpr::LprContact* a, const lpr::LprContact* b) {
    return std::tie(a->person_id, *a->start, a->contact_id) < std::tie(b->person_id, *b->start, b->contact_id);
  });

  // One pass with a cursor into the current person's windows.
  std::unordered_map<std::string_view, EpisodeContactLink> links;
  const std::vector<EpisodeWindow>* person_windows = nullptr;
  std::string_view current_person;
  std::size_t cursor = 0;
  bool have_person = false;
  for (const lpr::LprContact* contact : usable) {
    if (!have_person || contact->person_id != current_person) {
      have_person = true;
      current_person = contact->person_id;
      auto it = windows.find(current_person);
      person_windows = it == windows.end() ? nullptr : &it->second;
      cursor = 0;
    }
    if (!person_windows) continue;
    const registers::DateTime start = *contact->start;
    while (cursor < person_windows->size() && (*person_windows)[cursor].end < start) ++cursor;
    // Both window bounds count as inside. With windows on days 1 to 3 and 5 to 9, a contact on day
    // 4 moves the cursor to the second window and gets no link, since day 5 is later; one on day 6
    // then matches without moving back.
    if (cursor == person_windows->size()) continue;
    const EpisodeWindow& window = (*person_windows)[cursor];
    if (window.start > start) continue;
    // A contact id seen again replaces the earlier link, so the last in person and start order
    // wins.
    links.insert_or_assign(std::string_view(contact->contact_id),
                           EpisodeContactLink{contact->person_id, window.start.date, window.patient_type});
  }

  std::vector<KvrDiagnosisRow> rows;
  for (const auto& diagnosis : diagnoses) {
    auto it = links.find(std::string_view(diagnosis.contact_id));
    if (it == links.end()) continue;
    // The type is tested only after the match by time: a contact matched to an earlier window of
    // another type gives no row, even if an inpatient window overlaps it.
    if (it->second.patient_type != lpr::LprPatientType::Inpatient) continue;
    if (is_blank(diagnosis.diagnosis_code)) continue;
    rows.push_back(
        KvrDiagnosisRow{std::string(it->second.person_id), diagnosis.diagnosis_code, it->second.episode_start});
  }
  return rows;
}

Lpr3EvidenceRouteCounts compare_lpr3_evidence_routes(const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
                                                     const std::vector<lpr::LprContact>& contacts,
                                                     const std::vector<lpr::LprEpisode>& episodes,
                                                     const std::vector<std::string>& inpatient_types,
                                                     const std::vector<registers::Lpr3RawContact>& raw_contacts) {
  const auto inpatient = evidence_via_inpatient_contacts(diagnoses, raw_contacts, inpatient_types);
  const auto episode = evidence_via_unified_episodes(diagnoses, contacts, episodes);
  using Key = std::pair<std::string_view, std::string_view>;
  // Sets drop repeated pairs, and dates are left out of the key. Pairs A, B against B, C give 2,
  // one from each side. The views point into the two row lists above, which must stay alive until
  // the count is done.
  std::set<Key> a;
  std::set<Key> b;
  for (const auto& row : inpatient) a.emplace(row.person_id, row.diagnosis_code);
  for (const auto& row : episode) b.emplace(row.person_id, row.diagnosis_code);
  std::uint64_t one_route = 0;
  for (const auto& key : a) one_route += b.contains(key) ? 0 : 1;
  for (const auto& key : b) one_route += a.contains(key) ? 0 : 1;
  return Lpr3EvidenceRouteCounts{diagnoses.size(), inpatient.size(), episode.size(), one_route};
}

}  // namespace korvane::outcomes
