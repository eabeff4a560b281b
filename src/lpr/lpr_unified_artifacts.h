// "lpr_unified_contacts.parquet" and "lpr_unified_episodes.parquet": the
// contact cache's unified contacts and stitched episodes as files, their
// readers (also used by the analysis stage) and the label texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/schema.h"
#include "lpr/lpr_types.h"
#include "runtime/error.h"

namespace korvane::lpr {

// "LPR_ADM", "LPR_BES", "LPR3_CONTACTS": the contacts file's source column.
std::string_view contact_source_label(LprContactSource source);
// "Admissions", "Visits", "Contacts": the elements of an episode's sources.
std::string_view contact_source_name(LprContactSource source);
// "inpatient", "elective_outpatient", ..., "unknown".
std::string_view patient_type_label(LprPatientType type);

// The trimmed text against the labels and the type's own names, exactly;
// none for any other text.
std::optional<LprContactSource> parse_contact_source(std::string_view text);
std::optional<LprPatientType> parse_patient_type(std::string_view text);

// A compact JSON array of strings (no white space; quotation mark,
// backslash and control characters escaped, everything else as it is).
std::string json_string_list(const std::vector<std::string_view>& items);
// The strings of a JSON array of strings; none for any other JSON text.
std::optional<std::vector<std::string>> parse_json_string_list(std::string_view text);

columnar::SchemaPtr unified_contacts_schema();
columnar::SchemaPtr unified_episodes_schema();

// The writer is write_lpr_cache_artifacts (lpr_step.h): the two files of
// the cache (also when its lists are empty), then the diagnosis artifacts.
// Without a cache there is nothing current to write, and the files of an
// earlier run are removed.

// The files read back in file order; none when the file is missing or
// unusable. Rows without a required text are left out.
std::optional<std::vector<LprContact>> read_unified_contacts(const std::filesystem::path& output_dir);
std::optional<std::vector<LprEpisode>> read_unified_episodes(const std::filesystem::path& output_dir);

}  // namespace korvane::lpr
