#include "outcomes/cache_evidence.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "registers/lpr3.h"
#include "registers/text_index.h"
#include "runtime/text.h"

namespace korvane::outcomes {

namespace {

// Diagnoses are joined in blocks on the worker pool; each block's rows
// become one part of the evidence list, in diagnosis order, so no rows are
// copied to join the blocks.
constexpr std::size_t kBlock = 16384;

std::size_t block_count(std::size_t n) { return (n + kBlock - 1) / kBlock; }

void append_parts(EvidenceRows& rows, std::vector<std::vector<EvidenceView>>& parts) {
  for (auto& part : parts) rows.append(std::move(part));
}

// The raw contacts by contact identifier: of the contacts with a person, the
// last in list order for each identifier. The identifiers are spread over
// shards by their hash; each shard takes its contacts in list order, so the
// shards are built side by side and the result does not depend on the
// number of workers.
class RawContactIndex {
 public:
  static constexpr std::uint32_t kAbsent = registers::TextIndex::kAbsent;

  explicit RawContactIndex(const std::vector<registers::Lpr3RawContact>& contacts) : contacts_(contacts) {
    const std::size_t n = contacts.size();
    constexpr std::uint8_t kSkip = 0xFF;
    std::vector<std::uint8_t> shard_of(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kBlock), [&](const auto& range) {
      for (std::size_t i = range.begin(); i < range.end(); ++i) {
        const auto& c = contacts[i];
        shard_of[i] = is_blank(c.person_id) ? kSkip : shard(registers::text_index_hash(c.contact_id));
      }
    });
    tbb::parallel_for(std::size_t{0}, kShards, [&](std::size_t s) {
      registers::TextIndex& index = index_[s];
      std::vector<std::uint32_t>& last = last_[s];
      index.reserve(n / kShards + n / (4 * kShards) + 16);
      for (std::size_t i = 0; i < n; ++i) {
        if (shard_of[i] != s) continue;
        const auto [id, added] = index.insert(contacts[i].contact_id);
        if (added) {
          last.push_back(static_cast<std::uint32_t>(i));
        } else {
          last[id] = static_cast<std::uint32_t>(i);
        }
      }
    });
  }

  // The contact of `contact_id`, or null.
  const registers::Lpr3RawContact* find(std::string_view contact_id) const {
    const std::uint64_t h = registers::text_index_hash(contact_id);
    const std::size_t s = shard(h);
    const std::uint32_t id = index_[s].find_hashed(contact_id, h);
    return id == kAbsent ? nullptr : &contacts_[last_[s][id]];
  }

 private:
  static constexpr std::size_t kShardBits = 4;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
  // The top bits of the hash: the indexes' slots take the low ones.
  static std::uint8_t shard(std::uint64_t h) { return static_cast<std::uint8_t>(h >> (64 - kShardBits)); }

  const std::vector<registers::Lpr3RawContact>& contacts_;
  std::array<registers::TextIndex, kShards> index_;
  std::array<std::vector<std::uint32_t>, kShards> last_;
};

bool accepts_type(const registers::Lpr3RawContact& contact, const std::vector<std::string>& inpatient_types) {
  const std::string_view type = contact.contact_type ? std::string_view(*contact.contact_type) : std::string_view();
  return std::any_of(inpatient_types.begin(), inpatient_types.end(),
                     [&](const std::string& wanted) { return ascii_iequals(type, wanted); });
}

}  // namespace

EvidenceRows lpr2_cache_evidence(const std::vector<registers::Lpr2DiagnosisRecord>& diagnoses,
                                 const lpr::Lpr2AdmissionLookup& admissions) {
  EvidenceRows rows;
  if (admissions.empty()) return rows;
  const std::size_t n = diagnoses.size();
  std::vector<std::vector<EvidenceView>> parts(block_count(n));
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t b) {
    std::vector<EvidenceView>& part = parts[b];
    const std::size_t begin = b * kBlock;
    const std::size_t end = std::min(n, begin + kBlock);
    part.reserve(end - begin);
    // The diagnoses of one admission mostly follow each other: a RECNUM
    // like the one before reuses its look-up.
    const std::string* last_recnum = nullptr;
    const lpr::Lpr2AdmissionLookup::mapped_type* admission = nullptr;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& d = diagnoses[i];
      if (!last_recnum || d.recnum != *last_recnum) {
        const auto hit = admissions.find(d.recnum);
        admission = hit == admissions.end() ? nullptr : &hit->second;
        last_recnum = &d.recnum;
      }
      if (!admission || is_blank(d.diagnosis_code)) continue;
      const auto& [person, admitted] = *admission;
      part.push_back({person, d.diagnosis_code, admitted ? admitted : d.diagnosis_date});
    }
  });
  append_parts(rows, parts);
  return rows;
}

EvidenceRows lpr3_contact_evidence(const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
                                   const std::vector<registers::Lpr3RawContact>& raw_contacts,
                                   const std::vector<std::string>* inpatient_types) {
  EvidenceRows rows;
  // No configured type accepts no contact: nothing can match.
  if (inpatient_types && inpatient_types->empty()) return rows;
  const RawContactIndex index(raw_contacts);
  const std::size_t n = diagnoses.size();
  std::vector<std::vector<EvidenceView>> parts(block_count(n));
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t b) {
    std::vector<EvidenceView>& part = parts[b];
    const std::size_t begin = b * kBlock;
    const std::size_t end = std::min(n, begin + kBlock);
    part.reserve(end - begin);
    // The diagnoses of one contact mostly follow each other.
    const std::string* last_id = nullptr;
    const registers::Lpr3RawContact* contact = nullptr;
    bool accepted = false;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& d = diagnoses[i];
      if (!last_id || d.contact_id != *last_id) {
        contact = index.find(d.contact_id);
        accepted = contact && (!inpatient_types || accepts_type(*contact, *inpatient_types));
        last_id = &d.contact_id;
      }
      if (!accepted || is_blank(d.diagnosis_code)) continue;
      part.push_back({contact->person_id, d.diagnosis_code, registers::lpr3_event_date(*contact)});
    }
  });
  append_parts(rows, parts);
  return rows;
}

}  // namespace korvane::outcomes
