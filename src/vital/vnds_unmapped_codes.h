// vnds_unmapped_codes.csv: how many VNDS records carry each event code that
// is neither an immigration nor an emigration code ("MISSING" for records
// without a code), most frequent first, equal counts in code order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vital/vnds_person_summary.h"

namespace korvane::vital {

struct VndsCodeCount {
  std::string code;
  std::uint64_t count = 0;
  bool operator==(const VndsCodeCount&) const = default;
};

// Codes counted exactly as stored (no trimming, no case folding).
std::vector<VndsCodeCount> count_unmapped_vnds_codes(const VndsEventsByPerson& events,
                                                     const std::vector<std::string>& immigration,
                                                     const std::vector<std::string>& emigration);

// The header line "code,count", then one line per count.
VitalResult<void> write_vnds_unmapped_codes(const std::vector<VndsCodeCount>& counts,
                                            const std::filesystem::path& path);

}  // namespace korvane::vital
