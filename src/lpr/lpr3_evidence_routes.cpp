#include "lpr/lpr3_evidence_routes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <optional>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>

#include "lpr/concat.h"
#include "registers/lpr3.h"
#include "registers/text_index.h"
#include "runtime/text.h"

namespace korvane::lpr {

namespace {

constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
constexpr std::size_t kGrain = 16384;

// A diagnosis joined to a person: the diagnosis's position in its list, the
// person text and the evidence date. The texts refer into the inputs; a row
// copies them only when it is made.
struct Match {
  std::size_t diagnosis;
  std::string_view person_id;
  std::optional<registers::Date> date;
};

std::vector<KvrDiagnosisView> views_of(const Lpr3DiagnosisList& diagnoses,
                                       const std::vector<Match>& matches) {
  std::vector<KvrDiagnosisView> views(matches.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, matches.size(), kGrain), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      const Match& m = matches[i];
      views[i] = KvrDiagnosisView{m.person_id, diagnoses[m.diagnosis].diagnosis_code, m.date};
    }
  });
  return views;
}

std::vector<KvrDiagnosisRow> rows_of(const Lpr3DiagnosisList& diagnoses,
                                     const std::vector<Match>& matches) {
  return rows_of_views(views_of(diagnoses, matches));
}

// Looks up every diagnosis with `find(diagnosis)` (a pointer to its link or
// null; it must depend on the diagnosis's contact id only) and keeps, in
// diagnosis order, those whose link `accept`s and whose code is not blank.
// The lookups run in blocks on the pool, a block's matches one part of the
// result; the diagnoses of one contact mostly follow each other, so a
// contact id like the one before reuses its look-up.
template <class Find, class ToMatch>
std::vector<std::vector<Match>> match_diagnoses_in_parts(const Lpr3DiagnosisList& diagnoses,
                                                         Find&& find, ToMatch&& to_match) {
  const std::size_t n = diagnoses.size();
  std::vector<std::vector<Match>> parts((n + kGrain - 1) / kGrain);
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t b) {
    auto& part = parts[b];
    const std::size_t end = std::min(n, (b + 1) * kGrain);
    const registers::ShortText* last_id = nullptr;
    std::optional<Match> match;
    for (std::size_t i = b * kGrain; i < end; ++i) {
      const auto& d = diagnoses[i];
      if (!last_id || d.contact_id != *last_id) {
        const auto* link = find(d);
        match = link ? to_match(*link) : std::nullopt;
        last_id = &d.contact_id;
      }
      if (!match || is_blank(d.diagnosis_code)) continue;
      match->diagnosis = i;
      part.push_back(*match);
    }
  });
  return parts;
}

template <class Find, class ToMatch>
std::vector<Match> match_diagnoses(const Lpr3DiagnosisList& diagnoses, Find&& find,
                                   ToMatch&& to_match) {
  auto parts = match_diagnoses_in_parts(diagnoses, std::forward<Find>(find), std::forward<ToMatch>(to_match));
  std::vector<std::vector<Match>*> all;
  for (auto& part : parts) all.push_back(&part);
  std::vector<Match> out;
  append_parts(out, all);
  return out;
}

// The distinct texts of a list, numbered: the texts are spread over shards
// by their hash, and each shard, built on its own worker, takes its texts in
// list order. A text's number depends on the list alone, not on the number of
// workers.
class ShardedTextNumbers {
 public:
  static constexpr std::size_t kShards = 16;

  // Numbers the texts of items [0, n): `text_of(i)` gives item i's text, or
  // nothing to leave it out. `visit(shard, local, added, i)` is called for
  // every numbered item, in list order within its shard (the shards side by
  // side), with the text's number within the shard and whether the text is
  // new there.
  template <class TextOf, class Visit>
  ShardedTextNumbers(std::size_t n, TextOf&& text_of, Visit&& visit) {
    constexpr std::uint8_t kSkip = 0xFF;
    std::vector<std::uint8_t> shard_of(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const auto& range) {
      for (std::size_t i = range.begin(); i < range.end(); ++i) {
        const std::optional<std::string_view> text = text_of(i);
        shard_of[i] = text ? shard(registers::text_index_hash(*text)) : kSkip;
      }
    });
    tbb::parallel_for(std::size_t{0}, kShards, [&](std::size_t s) {
      registers::TextIndex& index = index_[s];
      index.reserve(n / kShards + n / (4 * kShards) + 16);
      for (std::size_t i = 0; i < n; ++i) {
        if (shard_of[i] != s) continue;
        const auto [local, added] = index.insert(*text_of(i));
        visit(s, local, added, i);
      }
    });
    for (std::size_t s = 0; s < kShards; ++s) {
      first_[s + 1] = first_[s] + static_cast<std::uint32_t>(index_[s].size());
    }
  }

  // The number of `text` among all the distinct texts, or kNone.
  std::uint32_t find(std::string_view text) const {
    const auto [s, local] = find_local(text);
    return local == kNone ? kNone : first_[s] + local;
  }
  // The shard of `text` and its number there, or kNone.
  std::pair<std::size_t, std::uint32_t> find_local(std::string_view text) const {
    const std::uint64_t h = registers::text_index_hash(text);
    const std::size_t s = shard(h);
    const std::uint32_t local = index_[s].find_hashed(text, h);
    return {s, local == registers::TextIndex::kAbsent ? kNone : local};
  }
  std::size_t size() const { return first_[kShards]; }

 private:
  // The top bits of the hash: the indexes' slots take the low ones.
  static std::uint8_t shard(std::uint64_t h) { return static_cast<std::uint8_t>(h >> 60); }

  std::array<registers::TextIndex, kShards> index_;
  std::array<std::uint32_t, kShards + 1> first_{};
};

// The raw contacts by contact identifier: of the contacts with a person, the
// last in list order for each identifier.
class RawContactIndex {
 public:
  explicit RawContactIndex(const Lpr3RawContactList& contacts)
      : contacts_(contacts),
        ids_(
            contacts.size(),
            [&](std::size_t i) -> std::optional<std::string_view> {
              if (is_blank(contacts[i].person_id)) return std::nullopt;
              return std::string_view(contacts[i].contact_id);
            },
            [&](std::size_t s, std::uint32_t local, bool added, std::size_t i) {
              if (added) {
                last_[s].push_back(static_cast<std::uint32_t>(i));
              } else {
                last_[s][local] = static_cast<std::uint32_t>(i);
              }
            }) {}

  // The contact of `contact_id`, or null.
  const registers::Lpr3RawContact* find(std::string_view contact_id) const {
    const auto [s, local] = ids_.find_local(contact_id);
    return local == kNone ? nullptr : &contacts_[last_[s][local]];
  }

 private:
  const Lpr3RawContactList& contacts_;
  std::array<std::vector<std::uint32_t>, ShardedTextNumbers::kShards> last_;
  ShardedTextNumbers ids_;  // after last_: filling it fills them
};

// The matches through the raw contacts that `accept`, in parts.
template <class Accept>
std::vector<std::vector<Match>> contact_matches_in_parts(const Lpr3DiagnosisList& diagnoses,
                                                         const Lpr3RawContactList& raw_contacts,
                                                         Accept&& accept) {
  const RawContactIndex index(raw_contacts);
  return match_diagnoses_in_parts(
      diagnoses, [&](const registers::Lpr3DiagnosisRecord& d) { return index.find(d.contact_id); },
      [&](const registers::Lpr3RawContact& contact) -> std::optional<Match> {
        if (!accept(contact)) return std::nullopt;
        return Match{0, contact.person_id, registers::lpr3_event_date(contact)};
      });
}

// Whether the contact's type (absent: the empty text) is one of `types`,
// ASCII case ignored.
bool has_type(const registers::Lpr3RawContact& contact, const std::vector<std::string>& types) {
  const std::string_view type = contact.contact_type ? std::string_view(*contact.contact_type) : std::string_view();
  return std::any_of(types.begin(), types.end(), [&](const std::string& wanted) { return ascii_iequals(type, wanted); });
}

std::vector<std::vector<Match>> contact_matches_in_parts(const Lpr3DiagnosisList& diagnoses,
                                                         const Lpr3RawContactList& raw_contacts,
                                                         const std::vector<std::string>* inpatient_types) {
  if (!inpatient_types) {
    return contact_matches_in_parts(diagnoses, raw_contacts, [](const registers::Lpr3RawContact&) { return true; });
  }
  // No configured type accepts no contact: nothing can match.
  if (inpatient_types->empty()) return {};
  return contact_matches_in_parts(diagnoses, raw_contacts, [&](const registers::Lpr3RawContact& contact) {
    return has_type(contact, *inpatient_types);
  });
}

std::vector<Match> inpatient_contact_matches(const Lpr3DiagnosisList& diagnoses,
                                             const Lpr3RawContactList& raw_contacts,
                                             const std::vector<std::string>& inpatient_types) {
  auto parts = contact_matches_in_parts(diagnoses, raw_contacts, &inpatient_types);
  std::vector<std::vector<Match>*> all;
  for (auto& part : parts) all.push_back(&part);
  std::vector<Match> out;
  append_parts(out, all);
  return out;
}

struct EpisodeWindow {
  registers::DateTime start;
  registers::DateTime end;
  LprPatientType type;
};

// The contact that decides a contact identifier's link and the window it fell
// into.
struct EpisodeContactLink {
  const LprContact* contact;
  const EpisodeWindow* window;
};

// True when `a` comes before `b` in the linking order: person (bytewise),
// start, contact identifier (bytewise).
bool links_before(const LprContact& a, const LprContact& b) {
  if (a.person_id != b.person_id) return a.person_id < b.person_id;
  if (*a.start != *b.start) return *a.start < *b.start;
  return a.contact_id < b.contact_id;
}

// The link of every contact identifier: of the candidate links of one
// identifier (in list order), the first whose contact is last in the linking
// order.
class EpisodeLinks {
 public:
  // Candidates [0, n): `id_of(i)` gives candidate i's identifier, or nothing
  // when it has no link; `link_of(i)` gives its link.
  template <class IdOf, class LinkOf>
  EpisodeLinks(std::size_t n, IdOf&& id_of, LinkOf&& link_of)
      : ids_(n, id_of, [&](std::size_t s, std::uint32_t local, bool added, std::size_t i) {
          auto& links = links_[s];
          if (added) {
            links.push_back(link_of(i));
          } else if (const EpisodeContactLink link = link_of(i); links_before(*links[local].contact, *link.contact)) {
            links[local] = link;
          }
        }) {}

  // The link of `contact_id`, or null.
  const EpisodeContactLink* find(std::string_view contact_id) const {
    const auto [s, local] = ids_.find_local(contact_id);
    return local == kNone ? nullptr : &links_[s][local];
  }

 private:
  std::array<std::vector<EpisodeContactLink>, ShardedTextNumbers::kShards> links_;
  ShardedTextNumbers ids_;  // after links_: filling it fills them
};

// Rows [first[k], first[k + 1]) of `out` get the items of group k, in item
// order (a stable counting sort by group).
template <class T, class Group>
std::vector<std::uint32_t> group_in_order(const std::vector<T>& items, std::size_t groups, Group&& group_of,
                                          std::vector<T>& out) {
  std::vector<std::uint32_t> first(groups + 1, 0);
  for (const auto& item : items) ++first[group_of(item) + 1];
  for (std::size_t g = 0; g < groups; ++g) first[g + 1] += first[g];
  std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
  out.resize(items.size());
  for (const auto& item : items) out[next[group_of(item)]++] = item;
  return first;
}

// The episode route's link of every LPR3 contact identifier. Only links of
// LPR3 contacts are ever looked up (a diagnosis's link key is the LPR3
// source with its contact identifier), and a contact's window depends on its
// own start and its person's windows alone, so only the LPR3 contacts are
// linked. A contact gets the first window of its person (in start order,
// stable) that contains its start; of several contacts with one identifier
// that found a window, the last in the linking order decides.
EpisodeLinks episode_links(const std::vector<LprContact>& contacts, const std::vector<LprEpisode>& episodes,
                           std::vector<EpisodeWindow>& window_store) {
  // The usable LPR3 contacts, in list order (found in blocks on the pool),
  // and their persons.
  const std::size_t contact_blocks = (contacts.size() + kGrain - 1) / kGrain;
  std::vector<std::vector<const LprContact*>> linked_parts(contact_blocks);
  tbb::parallel_for(std::size_t{0}, contact_blocks, [&](std::size_t b) {
    const std::size_t end = std::min(contacts.size(), (b + 1) * kGrain);
    for (std::size_t i = b * kGrain; i < end; ++i) {
      const LprContact& c = contacts[i];
      if (c.source != LprContactSource::Contacts) continue;
      if (!c.start || is_blank(c.person_id) || is_blank(c.contact_id)) continue;
      linked_parts[b].push_back(&c);
    }
  });
  std::vector<const LprContact*> linked;
  for (const auto& part : linked_parts) linked.insert(linked.end(), part.begin(), part.end());
  linked_parts = {};
  const ShardedTextNumbers persons(
      linked.size(), [&](std::size_t i) { return std::optional<std::string_view>(linked[i]->person_id); },
      [](std::size_t, std::uint32_t, bool, std::size_t) {});
  struct ContactRef {
    const LprContact* contact;
    std::uint32_t person;
  };
  std::vector<ContactRef> refs(linked.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, linked.size(), kGrain), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) refs[i] = {linked[i], persons.find(linked[i]->person_id)};
  });
  const std::size_t person_count = persons.size();

  // The windows of those persons, in episode-list order. A blank person is
  // never among them.
  std::vector<std::uint32_t> episode_person(episodes.size(), kNone);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, episodes.size(), kGrain), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      const LprEpisode& e = episodes[i];
      if (e.start) episode_person[i] = persons.find(e.person_id);
    }
  });
  struct WindowRef {
    std::uint32_t episode;
    std::uint32_t person;
  };
  // The windows and the contacts are grouped by person side by side.
  std::vector<WindowRef> windows_by_person;
  std::vector<std::uint32_t> window_first;
  std::vector<ContactRef> contacts_by_person;
  std::vector<std::uint32_t> contact_first;
  tbb::parallel_invoke(
      [&] {
        std::vector<WindowRef> window_refs;
        for (std::size_t i = 0; i < episodes.size(); ++i) {
          if (episode_person[i] != kNone) window_refs.push_back({static_cast<std::uint32_t>(i), episode_person[i]});
        }
        window_first =
            group_in_order(window_refs, person_count, [](const WindowRef& w) { return w.person; }, windows_by_person);
      },
      [&] {
        contact_first =
            group_in_order(refs, person_count, [](const ContactRef& c) { return c.person; }, contacts_by_person);
      });
  window_store.resize(windows_by_person.size());

  // Per person: windows by start (stable), contacts by start, then one pass
  // with a cursor that only moves forward.
  std::vector<const EpisodeWindow*> contact_window(contacts_by_person.size(), nullptr);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, person_count, 1024), [&](const auto& r) {
    for (std::size_t p = r.begin(); p < r.end(); ++p) {
      const auto wb = window_store.begin() + window_first[p];
      const auto we = window_store.begin() + window_first[p + 1];
      for (std::uint32_t k = window_first[p]; k < window_first[p + 1]; ++k) {
        const LprEpisode& e = episodes[windows_by_person[k].episode];
        window_store[k] = EpisodeWindow{*e.start, e.end ? *e.end : *e.start, e.patient_type};
      }
      std::stable_sort(wb, we, [](const EpisodeWindow& a, const EpisodeWindow& b) { return a.start < b.start; });
      if (wb == we) continue;
      const auto cb = contacts_by_person.begin() + contact_first[p];
      const auto ce = contacts_by_person.begin() + contact_first[p + 1];
      std::sort(cb, ce, [](const ContactRef& a, const ContactRef& b) { return *a.contact->start < *b.contact->start; });
      auto cursor = wb;
      for (auto c = cb; c != ce; ++c) {
        const auto& start = *c->contact->start;
        while (cursor != we && cursor->end < start) ++cursor;
        if (cursor == we) break;
        if (start < cursor->start) continue;
        contact_window[static_cast<std::size_t>(c - contacts_by_person.begin())] = &*cursor;
      }
    }
  });

  return EpisodeLinks(contacts_by_person.size(), [&](std::size_t i) -> std::optional<std::string_view> {
    if (!contact_window[i]) return std::nullopt;
    return std::string_view(contacts_by_person[i].contact->contact_id);
  }, [&](std::size_t i) { return EpisodeContactLink{contacts_by_person[i].contact, contact_window[i]}; });
}

std::vector<Match> episode_matches(const Lpr3DiagnosisList& diagnoses,
                                   const std::vector<LprContact>& contacts, const std::vector<LprEpisode>& episodes) {
  std::vector<EpisodeWindow> windows;
  const auto links = episode_links(contacts, episodes, windows);
  return match_diagnoses(
      diagnoses,
      [&](const registers::Lpr3DiagnosisRecord& d) -> const EpisodeContactLink* { return links.find(d.contact_id); },
      [](const EpisodeContactLink& link) -> std::optional<Match> {
        if (link.window->type != LprPatientType::Inpatient) return std::nullopt;
        return Match{0, link.contact->person_id, link.window->start.date};
      });
}

using PairKey = std::pair<std::string_view, std::string_view>;

// The distinct (person, code) pairs of the matches, sorted.
std::vector<PairKey> distinct_pairs(const Lpr3DiagnosisList& diagnoses,
                                    const std::vector<Match>& matches) {
  std::vector<PairKey> keys(matches.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, matches.size(), kGrain), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      keys[i] = {matches[i].person_id, diagnoses[matches[i].diagnosis].diagnosis_code};
    }
  });
  tbb::parallel_sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

std::vector<KvrDiagnosisRow> rows_of_views(const std::vector<KvrDiagnosisView>& views) {
  std::vector<KvrDiagnosisRow> rows(views.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, views.size(), kGrain), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      const KvrDiagnosisView& v = views[i];
      rows[i] = KvrDiagnosisRow{std::string(v.person_id), std::string(v.diagnosis_code), v.diagnosis_date};
    }
  });
  return rows;
}

std::vector<KvrDiagnosisView> joined_parts(KvrDiagnosisViewParts parts) {
  std::vector<std::vector<KvrDiagnosisView>*> all;
  for (auto& part : parts) all.push_back(&part);
  std::vector<KvrDiagnosisView> out;
  append_parts(out, all);
  return out;
}

KvrDiagnosisViewParts contact_evidence_parts(const Lpr3DiagnosisList& diagnoses,
                                             const Lpr3RawContactList& raw_contacts,
                                             const std::vector<std::string>* inpatient_types) {
  const auto matches = contact_matches_in_parts(diagnoses, raw_contacts, inpatient_types);
  KvrDiagnosisViewParts parts(matches.size());
  tbb::parallel_for(std::size_t{0}, matches.size(), [&](std::size_t b) {
    parts[b].reserve(matches[b].size());
    for (const Match& m : matches[b]) parts[b].push_back({m.person_id, diagnoses[m.diagnosis].diagnosis_code, m.date});
  });
  return parts;
}

std::vector<KvrDiagnosisView> contact_evidence_views(const Lpr3DiagnosisList& diagnoses,
                                                     const Lpr3RawContactList& raw_contacts,
                                                     const std::vector<std::string>* inpatient_types) {
  return joined_parts(contact_evidence_parts(diagnoses, raw_contacts, inpatient_types));
}

std::vector<KvrDiagnosisRow> evidence_via_inpatient_contacts(
    const Lpr3DiagnosisList& diagnoses,
    const Lpr3RawContactList& raw_contacts, const std::vector<std::string>& inpatient_types) {
  return rows_of_views(contact_evidence_views(diagnoses, raw_contacts, &inpatient_types));
}

std::vector<KvrDiagnosisRow> evidence_via_all_contacts(const Lpr3DiagnosisList& diagnoses,
                                                       const Lpr3RawContactList& raw_contacts) {
  return rows_of_views(contact_evidence_views(diagnoses, raw_contacts, nullptr));
}

std::vector<KvrDiagnosisRow> evidence_via_unified_episodes(const Lpr3DiagnosisList& diagnoses,
                                                           const std::vector<LprContact>& contacts,
                                                           const std::vector<LprEpisode>& episodes) {
  return rows_of(diagnoses, episode_matches(diagnoses, contacts, episodes));
}

Lpr3EvidenceRouteCounts compare_lpr3_evidence_routes(const Lpr3DiagnosisList& diagnoses,
                                                     const std::vector<LprContact>& contacts,
                                                     const std::vector<LprEpisode>& episodes,
                                                     const std::vector<std::string>& inpatient_types,
                                                     const Lpr3RawContactList& raw_contacts) {
  // The two routes share nothing but their read-only inputs.
  std::vector<Match> by_contact, by_episode;
  std::vector<PairKey> a, b;
  tbb::task_group group;
  group.run([&] {
    by_contact = inpatient_contact_matches(diagnoses, raw_contacts, inpatient_types);
    a = distinct_pairs(diagnoses, by_contact);
  });
  group.run([&] {
    by_episode = episode_matches(diagnoses, contacts, episodes);
    b = distinct_pairs(diagnoses, by_episode);
  });
  group.wait();
  // Size of the symmetric difference of the two sorted sets.
  std::uint64_t common = 0;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++common;
      ++i;
      ++j;
    }
  }
  const std::uint64_t one_route = (a.size() - common) + (b.size() - common);
  return {diagnoses.size(), by_contact.size(), by_episode.size(), one_route};
}

}  // namespace korvane::lpr
