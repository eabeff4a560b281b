// vnds_person_summary.parquet: one row per person with migration events,
// from the person's events in read order and the configured immigration
// and emigration codes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "columnar/schema.h"
#include "registers/records.h"
#include "vital/vital_readers.h"

namespace korvane::vital {

using VndsEventsByPerson = std::unordered_map<std::string, std::vector<registers::VndsRecord>>;

enum class VndsEventType : std::uint8_t { Immigration = 0, Emigration = 1, Unknown = 2 };

// "Immigration", "Emigration", "Unknown".
std::string_view vnds_event_type_label(VndsEventType type);

// An immigration code (ASCII case ignored, nothing trimmed) wins over an
// emigration code; no code, or a code in neither list, is Unknown.
VndsEventType classify_vnds_event(const std::optional<std::string>& code, const std::vector<std::string>& immigration,
                                  const std::vector<std::string>& emigration);

struct VndsPersonSummaryRow {
  std::string person_id;
  std::optional<Date> last_event_date;
  VndsEventType last_event_type = VndsEventType::Unknown;
  std::optional<Date> last_immigration;
  std::optional<Date> last_emigration;
  bool ever_immigrated = false;
  bool ever_emigrated = false;
  bool operator==(const VndsPersonSummaryRow&) const = default;
};

// Each person's records, in read order, in one list per person.
VndsEventsByPerson group_vnds_events(std::vector<registers::VndsRecord> records);

// One summary per person, ordered by person_id (byte order). Undated events
// change nothing but the row's existence; among dated events the latest
// date sets last_event_date, and of several events on that date the last
// one in the person's list sets last_event_type.
std::vector<VndsPersonSummaryRow> summarize_vnds_persons(const VndsEventsByPerson& events,
                                                        const std::vector<std::string>& immigration,
                                                        const std::vector<std::string>& emigration);

columnar::SchemaPtr vnds_person_summary_schema();
VitalResult<void> write_vnds_person_summary(const std::vector<VndsPersonSummaryRow>& rows,
                                            const std::filesystem::path& path);

}  // namespace korvane::vital
