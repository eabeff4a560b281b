// dod_deaths.parquet: every DOD record as read, and the death map (each
// person's earliest death date) that censoring and the outcome step use.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "columnar/schema.h"
#include "registers/records.h"
#include "vital/vital_readers.h"

namespace korvane::vital {

// person_id, death_date, age_at_death, cpr_check, cpr_type.
columnar::SchemaPtr dod_deaths_schema();

// Walks the records in order: a person's first dated record enters the map;
// a later one replaces the date only when strictly earlier. Undated records
// add nothing.
std::unordered_map<std::string, registers::Date> build_death_date_map(
    const std::vector<registers::DodDeathRecord>& records);

// One row per record, in chunks of the report tunables' chunk rows.
VitalResult<void> write_dod_deaths(const std::vector<registers::DodDeathRecord>& records,
                                   const std::filesystem::path& path);

}  // namespace korvane::vital
