// Contact and episode stitching: the unified contacts of one person become
// care episodes. Contacts that share a register episode key, or that start
// within the window after the open episode's end, join that episode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lpr/lpr_types.h"

namespace korvane::lpr {

// The stitching settings the cache loader derives from `stitch_window_hours`
// and `stitch_partitions`.
struct LprStitchSettings {
  std::int64_t window_hours = 4;    // effective hours, never negative
  std::int64_t window_seconds = 4 * 3600;  // saturates at the largest value
  bool partitions_configured = false;
  std::uint64_t partition_count = 1;

  // Absent hours give 4, negative hours 0. Partitions: a configured value of
  // at least 2 with at least 2 contacts gives min(value, contacts), else 1.
  static LprStitchSettings derive(std::optional<std::int64_t> hours, std::optional<std::uint64_t> partitions,
                                  std::size_t contact_count);
  // "configured" or "auto_serial".
  std::string_view partition_mode() const { return partitions_configured ? "configured" : "auto_serial"; }
};

struct StitchResult {
  std::vector<LprEpisode> episodes;
  std::uint64_t contacts_seen = 0;
  std::uint64_t contacts_missing_dates = 0;
};

using ContactRefs = std::vector<const LprContact*>;

// The type that wins when two meet in one episode: Inpatient, Emergency,
// AcuteOutpatient, ElectiveOutpatient, Outpatient, Unknown.
LprPatientType merge_patient_types(LprPatientType a, LprPatientType b);

// A new episode numbered `k` of `person_id` from one contact.
LprEpisode open_episode(const LprContact& contact, std::string_view person_id, std::uint64_t k);

// Sorts a short run by (person id bytes, dateless first, effective start), stably.
void insertion_sort_contacts(std::span<const LprContact*> run);

// Stitches one partition (every contact of a person must be in it). The
// references are reordered; the contacts are only read.
StitchResult stitch_partition(ContactRefs& partition, std::int64_t window_seconds);

// Stitches the partitions on the worker pool; episodes in partition order,
// counters summed with saturation.
StitchResult stitch_partitions_parallel(std::vector<ContactRefs>& partitions, std::int64_t window_seconds);

// The fixed 64-bit hash (FNV-1a) that places a person in a partition.
std::uint64_t person_partition_hash(std::string_view person_id);

// Stitches the whole contact list as the settings say: one serial pass, or
// partitions by person hash stitched in parallel.
StitchResult stitch_contacts(const std::vector<LprContact>& contacts, const LprStitchSettings& settings);

}  // namespace korvane::lpr
