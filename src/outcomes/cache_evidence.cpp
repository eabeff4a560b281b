#include "outcomes/cache_evidence.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "registers/lpr3.h"
#include "runtime/text.h"

namespace korvane::outcomes {

namespace {

constexpr std::size_t kBlock = 16384;

// Runs `row_of(i, out)` for every position of [0, n) in blocks on the pool
// and joins the blocks' rows in position order.
template <class RowOf>
EvidenceRows rows_in_blocks(std::size_t n, RowOf&& row_of) {
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<std::vector<EvidenceView>> parts(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    const std::size_t end = std::min(n, (b + 1) * kBlock);
    auto& part = parts[b];
    part.reserve(end - b * kBlock);
    for (std::size_t i = b * kBlock; i < end; ++i) row_of(i, part);
  });
  EvidenceRows rows;
  for (auto& part : parts) rows.append(std::move(part));
  return rows;
}

struct ContactLink {
  std::string_view person_id;
  std::optional<registers::Date> date;
  bool accepted = true;
};

}  // namespace

EvidenceRows lpr2_cache_evidence(const std::vector<registers::Lpr2DiagnosisRecord>& diagnoses,
                                 const lpr::Lpr2AdmissionLookup& admissions) {
  if (admissions.empty()) return {};
  return rows_in_blocks(diagnoses.size(), [&](std::size_t i, std::vector<EvidenceView>& out) {
    const auto& d = diagnoses[i];
    const auto hit = admissions.find(d.recnum);
    if (hit == admissions.end()) return;
    if (is_blank(d.diagnosis_code)) return;
    const auto& [person, admitted] = hit->second;
    out.push_back(EvidenceView{person, d.diagnosis_code, admitted ? admitted : d.diagnosis_date});
  });
}

EvidenceRows lpr3_contact_evidence(const std::vector<registers::Lpr3DiagnosisRecord>& diagnoses,
                                   const std::vector<registers::Lpr3RawContact>& raw_contacts,
                                   const std::vector<std::string>* inpatient_types) {
  // No configured type accepts no contact: nothing can match.
  if (inpatient_types && inpatient_types->empty()) return {};
  // The index is built in shards by the identifier's hash, each shard on
  // its own over the contacts in list order, so the last contact of an
  // identifier wins as in one pass.
  constexpr std::size_t kShards = 64;
  const std::hash<std::string_view> hash;
  std::vector<std::uint8_t> shard_of(raw_contacts.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, raw_contacts.size(), kBlock), [&](const auto& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) {
      shard_of[i] = static_cast<std::uint8_t>(hash(std::string_view(raw_contacts[i].contact_id)) % kShards);
    }
  });
  std::vector<std::unordered_map<std::string_view, ContactLink>> shards(kShards);
  tbb::parallel_for(std::size_t{0}, kShards, [&](std::size_t shard) {
    auto& index = shards[shard];
    index.reserve(raw_contacts.size() / kShards + 1);
    for (std::size_t i = 0; i < raw_contacts.size(); ++i) {
      if (shard_of[i] != shard) continue;
      const auto& c = raw_contacts[i];
      if (is_blank(c.person_id)) continue;
      ContactLink link{c.person_id, registers::lpr3_event_date(c), true};
      if (inpatient_types) {
        const std::string_view type = c.contact_type ? std::string_view(*c.contact_type) : std::string_view();
        link.accepted = std::any_of(inpatient_types->begin(), inpatient_types->end(), [&](const std::string& wanted) {
          return ascii_iequals(type, wanted);
        });
      }
      index.insert_or_assign(std::string_view(c.contact_id), link);
    }
  });
  return rows_in_blocks(diagnoses.size(), [&](std::size_t i, std::vector<EvidenceView>& out) {
    const auto& d = diagnoses[i];
    const std::string_view id = d.contact_id;
    const auto& index = shards[hash(id) % kShards];
    const auto hit = index.find(id);
    if (hit == index.end() || !hit->second.accepted) return;
    if (is_blank(d.diagnosis_code)) return;
    out.push_back(EvidenceView{hit->second.person_id, d.diagnosis_code, hit->second.date});
  });
}

}  // namespace korvane::outcomes
