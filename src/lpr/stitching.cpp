#include "lpr/stitching.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "lpr/concat.h"
#include "runtime/text_order.h"
#include "runtime/saturating.h"

namespace korvane::lpr {
namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

int type_rank(LprPatientType t) {
  switch (t) {
    case LprPatientType::Inpatient: return 0;
    case LprPatientType::Emergency: return 1;
    case LprPatientType::AcuteOutpatient: return 2;
    case LprPatientType::ElectiveOutpatient: return 3;
    case LprPatientType::Outpatient: return 4;
    case LprPatientType::Unknown: return 5;
  }
  return 5;
}

const std::optional<registers::DateTime>& effective_start(const LprContact& c) { return c.start ? c.start : c.end; }
const std::optional<registers::DateTime>& effective_end(const LprContact& c) { return c.end ? c.end : c.start; }

// Seconds since 1970-01-01T00:00:00. Dates span about ±262,000 years, so
// this never comes near the 64-bit range.
std::int64_t seconds_of(const registers::DateTime& t) {
  return registers::epoch_days(t.date) * 86400 + static_cast<std::int64_t>(t.seconds_of_day);
}

// Stitching order: person bytes, dateless contacts first, then effective start.
bool contact_less(const LprContact* a, const LprContact* b) {
  const int byperson = a->person_id.compare(b->person_id);
  if (byperson != 0) return byperson < 0;
  const auto& sa = effective_start(*a);
  const auto& sb = effective_start(*b);
  if (!sa || !sb) return !sa && sb;
  return *sa < *sb;
}

bool has_episode_id(const LprEpisode& e, const registers::ShortText& id) {
  return std::find(e.source_episode_ids.begin(), e.source_episode_ids.end(), id) != e.source_episode_ids.end();
}

}  // namespace

LprStitchSettings LprStitchSettings::derive(std::optional<std::int64_t> hours, std::optional<std::uint64_t> partitions,
                                            std::size_t contact_count) {
  LprStitchSettings s;
  s.window_hours = hours ? std::max<std::int64_t>(*hours, 0) : 4;
  // The configuration refuses windows beyond the duration range; saturate
  // here as well so no value can overflow.
  s.window_seconds = s.window_hours > kMaxI64 / 3600 ? kMaxI64 : s.window_hours * 3600;
  s.partitions_configured = partitions.has_value();
  s.partition_count = 1;
  if (partitions && *partitions >= 2 && contact_count >= 2) {
    s.partition_count = std::min<std::uint64_t>(*partitions, contact_count);
  }
  return s;
}

LprPatientType merge_patient_types(LprPatientType a, LprPatientType b) { return type_rank(a) <= type_rank(b) ? a : b; }

LprEpisode open_episode(const LprContact& contact, std::string_view person_id, std::uint64_t k) {
  LprEpisode e;
  e.person_id = person_id;
  std::string id;
  id.reserve(person_id.size() + 21);
  id.append(person_id).push_back('-');
  char digits[20];
  id.append(digits, std::to_chars(digits, digits + sizeof digits, k).ptr);
  e.episode_id = id;
  e.start = effective_start(contact);
  e.end = effective_end(contact);
  e.patient_type = contact.patient_type;
  e.contact_count = 1;
  e.sources.push_back(contact.source);
  if (contact.episode_id) e.source_episode_ids.push_back(*contact.episode_id);
  return e;
}

void insertion_sort_contacts(std::span<const LprContact*> run) {
  for (std::size_t i = 1; i < run.size(); ++i) {
    const LprContact* item = run[i];
    std::size_t j = i;
    while (j > 0 && contact_less(item, run[j - 1])) {
      run[j] = run[j - 1];
      --j;
    }
    run[j] = item;
  }
}

namespace {

// Contacts below this many are sorted and stitched on the calling thread.
constexpr std::size_t kParallelContacts = 1 << 15;

// The stitching order of one contact as plain values: the first sixteen
// bytes of the person id (big-endian, zero-padded: comparing them never
// contradicts comparing the bytes), then the whole id when it is longer,
// dateless first, the effective start, and the place in the input list,
// which makes the order total and so the same as a stable sort's. Person ids
// of up to sixteen bytes are ordered without reading the contacts.
// Forty bytes: dates lie within about ±96 million days of 1970, and a sort
// takes fewer than 2^32 references.
struct SortKey {
  std::uint64_t prefix;
  std::uint64_t prefix2;  // bytes 8 to 15
  const LprContact* contact;
  std::int32_t days;
  std::int32_t seconds;
  std::uint32_t place;
  std::uint8_t id_size;  // the person id's length, at most 17 (longer ids count as 17)
  bool dated;
};
static_assert(sizeof(void*) != 8 || sizeof(SortKey) == 40);

SortKey sort_key(const LprContact* c, std::size_t place) {
  SortKey k{};
  const std::string_view p = c->person_id.view();
  k.prefix = text_word(p, 0);
  k.prefix2 = text_word(p, 8);
  k.id_size = static_cast<std::uint8_t>(std::min<std::size_t>(p.size(), 17));
  k.contact = c;
  const auto& start = effective_start(*c);
  k.dated = start.has_value();
  if (start) {
    k.days = static_cast<std::int32_t>(registers::epoch_days(start->date));
    k.seconds = start->seconds_of_day;
  }
  k.place = static_cast<std::uint32_t>(place);
  return k;
}

bool key_less(const SortKey& a, const SortKey& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  if (a.prefix2 != b.prefix2) return a.prefix2 < b.prefix2;
  if (a.id_size > 16 || b.id_size > 16) {
    const int byperson = a.contact->person_id.compare(b.contact->person_id);
    if (byperson != 0) return byperson < 0;
  } else if (a.id_size != b.id_size) {
    return a.id_size < b.id_size;
  }
  if (a.dated != b.dated) return !a.dated;
  if (a.dated) {
    if (a.days != b.days) return a.days < b.days;
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
  }
  return a.place < b.place;
}

// Sorts the references into stitching order, stably.
void sort_for_stitching(ContactRefs& refs) {
  if (refs.size() <= 20) {
    insertion_sort_contacts(refs);
    return;
  }
  if (refs.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::stable_sort(refs.begin(), refs.end(), contact_less);
    return;
  }
  std::vector<SortKey> keys;
  grow_for_fill(keys, refs.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, refs.size(), 16384), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) keys[i] = sort_key(refs[i], i);
  });
  if (refs.size() < kParallelContacts) {
    std::sort(keys.begin(), keys.end(), key_less);
  } else {
    tbb::parallel_sort(keys.begin(), keys.end(), key_less);
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, refs.size(), 16384), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) refs[i] = keys[i].contact;
  });
}

// Counts the episodes stitch_sorted makes of sorted references [begin, end):
// the same decisions, without building the episodes.
std::size_t count_episodes(const ContactRefs& sorted, std::size_t begin, std::size_t end,
                           std::int64_t window_seconds) {
  std::size_t n = 0;
  const registers::ShortText* person = nullptr;
  bool open = false;
  std::optional<registers::DateTime> open_end;
  std::vector<const registers::ShortText*> ids;  // the open episode's register episode keys
  const auto has_id = [&](const registers::ShortText& id) {
    for (const registers::ShortText* known : ids) {
      if (*known == id) return true;
    }
    return false;
  };
  const auto open_new = [&](const LprContact* c) {
    open = true;
    ++n;
    open_end = effective_end(*c);
    ids.clear();
    if (c->episode_id) ids.push_back(&*c->episode_id);
  };
  for (std::size_t i = begin; i < end; ++i) {
    const LprContact* c = sorted[i];
    const auto& start = effective_start(*c);
    const auto& stop = effective_end(*c);
    if (person == nullptr || *person != c->person_id) {
      open = false;
      person = &c->person_id;
    }
    if (!open) {
      open_new(c);
      continue;
    }
    bool joins = c->episode_id && has_id(*c->episode_id);
    if (!joins && open_end && start) {
      joins = seconds_of(*start) <= add_saturating(seconds_of(*open_end), window_seconds);
    }
    if (!joins) {
      open_new(c);
      continue;
    }
    if (stop && (!open_end || *stop > *open_end)) open_end = stop;
    if (c->episode_id && !has_id(*c->episode_id)) ids.push_back(&*c->episode_id);
  }
  return n;
}

// Stitches sorted references [begin, end), which hold every contact of their
// persons, into `out`, which has room for exactly their episodes
// (count_episodes); the returned result holds the counters only.
StitchResult stitch_sorted_into(const ContactRefs& sorted, std::size_t begin, std::size_t end,
                                std::int64_t window_seconds, LprEpisode* out) {
  StitchResult counts;
  std::optional<LprEpisode> open;
  const registers::ShortText* person = nullptr;
  std::uint64_t k = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const LprContact* c = sorted[i];
    counts.contacts_seen = add_saturating(counts.contacts_seen, std::uint64_t{1});
    const auto& start = effective_start(*c);
    const auto& stop = effective_end(*c);
    if (!start) counts.contacts_missing_dates = add_saturating(counts.contacts_missing_dates, std::uint64_t{1});
    if (person == nullptr || *person != c->person_id) {
      if (open) *out++ = std::move(*open);
      open.reset();
      person = &c->person_id;
      k = 0;
    }
    if (!open) {
      open = open_episode(*c, c->person_id, ++k);
      continue;
    }
    bool joins = c->episode_id && has_episode_id(*open, *c->episode_id);
    if (!joins && open->end && start) {
      joins = seconds_of(*start) <= add_saturating(seconds_of(*open->end), window_seconds);
    }
    if (!joins) {
      *out++ = std::move(*open);
      open = open_episode(*c, c->person_id, ++k);
      continue;
    }
    if (start && (!open->start || *start < *open->start)) open->start = start;
    if (stop && (!open->end || *stop > *open->end)) open->end = stop;
    open->patient_type = merge_patient_types(open->patient_type, c->patient_type);
    open->contact_count = add_saturating(open->contact_count, std::uint64_t{1});
    open->sources.push_back(c->source);
    if (c->episode_id && !has_episode_id(*open, *c->episode_id)) open->source_episode_ids.push_back(*c->episode_id);
  }
  if (open) *out++ = std::move(*open);
  return counts;
}

// Appends the parts' episodes in part order and sums their counters.
StitchResult combine(std::vector<StitchResult>& parts) {
  StitchResult out;
  std::vector<std::vector<LprEpisode>*> lists;
  for (auto& p : parts) {
    lists.push_back(&p.episodes);
    out.contacts_seen = add_saturating(out.contacts_seen, p.contacts_seen);
    out.contacts_missing_dates = add_saturating(out.contacts_missing_dates, p.contacts_missing_dates);
  }
  append_parts(out.episodes, lists);
  return out;
}

}  // namespace

namespace {

// Sorts a partition and stitches it: in one run, or, when `split` and the
// partition is long, in runs cut at person boundaries (episodes never span
// persons) stitched on the pool. The episodes come in run order.
StitchResult stitch_runs(ContactRefs& partition, std::int64_t window_seconds, bool split) {
  sort_for_stitching(partition);
  std::vector<std::size_t> cuts{0};
  if (split && partition.size() >= kParallelContacts) {
    const std::size_t runs = std::min<std::size_t>(partition.size() / (kParallelContacts / 4), 256);
    for (std::size_t r = 1; r < runs; ++r) {
      std::size_t at = std::max(cuts.back(), partition.size() * r / runs);
      while (at > cuts.back() && at < partition.size() && partition[at]->person_id == partition[at - 1]->person_id) ++at;
      if (at > cuts.back() && at < partition.size()) cuts.push_back(at);
    }
  }
  cuts.push_back(partition.size());
  const std::size_t runs = cuts.size() - 1;
  // Each run's episodes are counted first, so every run stitches straight
  // into its place in the one episode list, which is sized once.
  std::vector<std::size_t> offsets(runs + 1, 0);
  tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t i) {
    offsets[i + 1] = count_episodes(partition, cuts[i], cuts[i + 1], window_seconds);
  });
  for (std::size_t i = 0; i < runs; ++i) offsets[i + 1] += offsets[i];
  StitchResult out;
  grow_for_fill(out.episodes, offsets[runs]);
  std::vector<StitchResult> counts(runs);
  tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t i) {
    counts[i] = stitch_sorted_into(partition, cuts[i], cuts[i + 1], window_seconds, out.episodes.data() + offsets[i]);
  });
  for (const auto& c : counts) {
    out.contacts_seen = add_saturating(out.contacts_seen, c.contacts_seen);
    out.contacts_missing_dates = add_saturating(out.contacts_missing_dates, c.contacts_missing_dates);
  }
  return out;
}

}  // namespace

StitchResult stitch_partition(ContactRefs& partition, std::int64_t window_seconds) {
  return stitch_runs(partition, window_seconds, true);
}

StitchResult stitch_partitions_parallel(std::vector<ContactRefs>& partitions, std::int64_t window_seconds) {
  // The partitions already keep the pool busy: each is stitched in one run,
  // and all episodes are joined once, in partition order.
  std::vector<StitchResult> parts(partitions.size());
  tbb::parallel_for(std::size_t{0}, partitions.size(), [&](std::size_t i) {
    parts[i] = stitch_runs(partitions[i], window_seconds, partitions.size() < 4);
  });
  return combine(parts);
}

std::uint64_t person_partition_hash(std::string_view person_id) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char ch : person_id) {
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ull;
  }
  return h;
}

StitchResult stitch_contacts(const std::vector<LprContact>& contacts, const LprStitchSettings& settings) {
  if (settings.partition_count < 2) {
    ContactRefs all;
    grow_for_fill(all, contacts.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, contacts.size(), 16384), [&](const auto& r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) all[i] = &contacts[i];
    });
    return stitch_partition(all, settings.window_seconds);
  }
  const std::uint64_t k = settings.partition_count;
  // Hash on the pool; then place the references in contact order.
  std::vector<std::uint64_t> slot(contacts.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, contacts.size(), 16384), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) slot[i] = person_partition_hash(contacts[i].person_id) % k;
  });
  // Each block of contacts counts its references per partition; the blocks'
  // places follow from the counts in block order, so the blocks fill the
  // partitions in parallel and every partition keeps contact order.
  const std::size_t block = 1 << 16;
  const std::size_t blocks = (contacts.size() + block - 1) / block;
  std::vector<std::vector<std::size_t>> counts(blocks, std::vector<std::size_t>(k, 0));
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    const std::size_t end = std::min(contacts.size(), (b + 1) * block);
    for (std::size_t i = b * block; i < end; ++i) ++counts[b][slot[i]];
  });
  std::vector<ContactRefs> partitions(k);
  for (std::uint64_t p = 0; p < k; ++p) {
    std::size_t place = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t n = counts[b][p];
      counts[b][p] = place;
      place += n;
    }
    partitions[p].resize(place);
  }
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    auto& next = counts[b];
    const std::size_t end = std::min(contacts.size(), (b + 1) * block);
    for (std::size_t i = b * block; i < end; ++i) partitions[slot[i]][next[slot[i]]++] = &contacts[i];
  });
  return stitch_partitions_parallel(partitions, settings.window_seconds);
}

}  // namespace korvane::lpr
