// Geography recoding of cohort base rows: municipality codes are normalised
// against the Danish code lists of their period and given their region
// number (81 to 85).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "registers/calendar.h"

namespace korvane::registers {

// One stored code list: its name and its SAS Proc Format text.
struct GeographyText {
  std::string_view name;
  std::string_view text;
};

// The eight lists, in the order KOM_V1_KT..KOM_V4_KT, KOMAMT_V1_KT..
// KOMAMT_V3_KT, KOMREG_V4_KT.
const std::array<GeographyText, 8>& geography_texts();

struct GeographyTables {
  std::array<std::unordered_set<std::uint16_t>, 4> municipalities;                    // versions 1-4
  std::array<std::unordered_map<std::uint16_t, std::uint16_t>, 3> counties;          // versions 1-3
  std::unordered_map<std::uint16_t, std::uint8_t> regions;                           // version 4
  // The region number of each code read under each version (1-4), after a
  // code only one list knows has moved to that list's version; kNoRegion:
  // none.
  static constexpr std::uint16_t kNoRegion = 0xFFFF;
  std::array<std::array<std::uint16_t, 65536>, 4> region_of{};
};

// The process-wide tables, parsed from the stored texts on first use.
const GeographyTables& geography_tables();

// Code → leading number of a Proc Format text; numbers above `max_value`
// are skipped.
std::unordered_map<std::uint16_t, std::uint32_t> parse_proc_format(std::string_view text, std::uint32_t max_value);

// Trimmed text, its ASCII digits, read as a number of at most 65535.
std::optional<std::uint16_t> parse_digits_u32(std::string_view text);

// The region of a county number, or none.
std::optional<std::uint8_t> county_region(std::uint16_t county);

// The fields of a cohort base row that the recoding reads and writes.
struct GeographyFields {
  std::optional<std::string>& municipality;
  std::optional<std::string>& region;
  std::optional<std::int32_t> version;
  Date reference_date;
};

// Rewrites municipality and region in place. Never fails.
void recode_geography(GeographyFields row);

// Recodes any row type with municipality, region, version and reference_date
// members (the cohort base row).
template <class Row>
void recode_geography(Row& row) {
  recode_geography(GeographyFields{row.municipality, row.region, row.version, row.reference_date});
}

}  // namespace korvane::registers
