#include "lpr/lpr3_evidence_routes.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "registers/lpr3.h"
#include "runtime/text.h"

namespace korvane::lpr {

namespace {

struct RawContactLink {
  std::string_view person_id;
  std::optional<registers::Date> date;
  const std::optional<std::string>* contact_type;
};

std::unordered_map<std::string_view, RawContactLink> index_raw_contacts(
    const std::vector<registers::Lpr3RawContact>& contacts) {
  std::unordered_map<std::string_view, RawContactLink> index;
  index.reserve(contacts.size());
  for (const auto& c : contacts) {
    if (is_blank(c.person_id)) continue;
    index.insert_or_assign(std::string_view(c.contact_id),
                           RawContactLink{c.person_id, registers::lpr3_event_date(c), &c.contact_type});
  }
  return index;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

template <class Accept>
std::vector<KvrDiagnosisRow> via_contacts(const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
                                          const std::vector<registers::Lpr3RawContact>& raw_contacts, Accept&& accept) {
  const auto index = index_raw_contacts(raw_contacts);
  std::vector<KvrDiagnosisRow> rows;
  for (const auto& d : diagnoses) {
    const auto hit = index.find(std::string_view(d.contact_id));
    if (hit == index.end()) continue;
    if (!accept(hit->second)) continue;
    if (is_blank(d.diagnosis_code)) continue;
    rows.push_back({std::string(hit->second.person_id), d.diagnosis_code, hit->second.date});
  }
  return rows;
}

struct EpisodeWindow {
  registers::DateTime start;
  registers::DateTime end;
  LprPatientType type;
};

struct EpisodeContactLink {
  std::string_view person_id;
  registers::Date date;
  LprPatientType type;
};

struct LinkKey {
  LprContactSource source;
  std::string_view contact_id;
  bool operator==(const LinkKey&) const = default;
};
struct LinkKeyHash {
  std::size_t operator()(const LinkKey& k) const {
    return std::hash<std::string_view>{}(k.contact_id) ^ (static_cast<std::size_t>(k.source) * 0x9e3779b97f4a7c15ULL);
  }
};

}  // namespace

std::vector<KvrDiagnosisRow> evidence_via_inpatient_contacts(
    const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
    const std::vector<registers::Lpr3RawContact>& raw_contacts, const std::vector<std::string>& inpatient_types) {
  return via_contacts(diagnoses, raw_contacts, [&](const RawContactLink& link) {
    const std::string_view type = *link.contact_type ? std::string_view(**link.contact_type) : std::string_view();
    return std::any_of(inpatient_types.begin(), inpatient_types.end(),
                       [&](const std::string& wanted) { return ascii_equal_ignoring_case(type, wanted); });
  });
}

std::vector<KvrDiagnosisRow> evidence_via_all_contacts(const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
                                                       const std::vector<registers::Lpr3RawContact>& raw_contacts) {
  return via_contacts(diagnoses, raw_contacts, [](const RawContactLink&) { return true; });
}

std::vector<KvrDiagnosisRow> evidence_via_unified_episodes(const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
                                                           const std::vector<LprContact>& contacts,
                                                           const std::vector<LprEpisode>& episodes) {
  std::unordered_map<std::string_view, std::vector<EpisodeWindow>> windows;
  for (const auto& e : episodes) {
    if (is_blank(e.person_id) || !e.start) continue;
    windows[e.person_id].push_back({*e.start, e.end ? *e.end : *e.start, e.patient_type});
  }
  for (auto& [person, list] : windows) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  }

  std::vector<const LprContact*> ordered;
  for (const auto& c : contacts) {
    if (is_blank(c.person_id) || !c.start || is_blank(c.contact_id)) continue;
    ordered.push_back(&c);
  }
  std::sort(ordered.begin(), ordered.end(), [](const LprContact* a, const LprContact* b) {
    if (a->person_id != b->person_id) return a->person_id < b->person_id;
    if (*a->start != *b->start) return *a->start < *b->start;
    return a->contact_id < b->contact_id;
  });

  std::unordered_map<LinkKey, EpisodeContactLink, LinkKeyHash> links;
  const std::vector<EpisodeWindow>* person_windows = nullptr;
  std::string_view current_person;
  std::size_t cursor = 0;
  bool first = true;
  for (const LprContact* c : ordered) {
    if (first || c->person_id != current_person) {
      first = false;
      current_person = c->person_id;
      const auto found = windows.find(current_person);
      person_windows = found == windows.end() ? nullptr : &found->second;
      cursor = 0;
    }
    if (!person_windows) continue;
    const auto& start = *c->start;
    while (cursor < person_windows->size() && (*person_windows)[cursor].end < start) ++cursor;
    if (cursor == person_windows->size()) continue;
    const EpisodeWindow& w = (*person_windows)[cursor];
    if (start < w.start) continue;
    links.insert_or_assign(LinkKey{c->source, c->contact_id}, EpisodeContactLink{c->person_id, w.start.date, w.type});
  }

  std::vector<KvrDiagnosisRow> rows;
  for (const auto& d : diagnoses) {
    const auto hit = links.find(LinkKey{LprContactSource::Contacts, d.contact_id});
    if (hit == links.end()) continue;
    if (hit->second.type != LprPatientType::Inpatient) continue;
    if (is_blank(d.diagnosis_code)) continue;
    rows.push_back({std::string(hit->second.person_id), d.diagnosis_code, hit->second.date});
  }
  return rows;
}

Lpr3EvidenceRouteCounts compare_lpr3_evidence_routes(const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
                                                     const std::vector<LprContact>& contacts,
                                                     const std::vector<LprEpisode>& episodes,
                                                     const std::vector<std::string>& inpatient_types,
                                                     const std::vector<registers::Lpr3RawContact>& raw_contacts) {
  const auto by_contact = evidence_via_inpatient_contacts(diagnoses, raw_contacts, inpatient_types);
  const auto by_episode = evidence_via_unified_episodes(diagnoses, contacts, episodes);
  using Key = std::pair<std::string_view, std::string_view>;
  std::set<Key> a, b;
  for (const auto& r : by_contact) a.emplace(r.person_id, r.diagnosis_code);
  for (const auto& r : by_episode) b.emplace(r.person_id, r.diagnosis_code);
  std::uint64_t one_route = 0;
  for (const auto& k : a) one_route += b.contains(k) ? 0 : 1;
  for (const auto& k : b) one_route += a.contains(k) ? 0 : 1;
  return {diagnoses.size(), by_contact.size(), by_episode.size(), one_route};
}

}  // namespace korvane::lpr
