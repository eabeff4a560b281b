// Child birth facts: the birth-register (MFR) records of the cohort's
// children within the study years, one row per record, in
// "mfr_child_birth_fact.parquet".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "registers/keep_filters.h"
#include "registers/records.h"
#include "registers/register_error.h"

namespace korvane::cohort {

inline constexpr std::string_view kMfrChildBirthFactFile = "mfr_child_birth_fact.parquet";

// A row of the file: a field-for-field copy of a birth-register record.
using MfrChildBirthFactRow = registers::MfrRecord;

// Every file the source names (a path, a glob, a directory or a ";" list):
// sorted, each read once, records of earlier files first. SAS7BDAT and
// Parquet records come in file row order, CSV records in file order.
std::expected<std::vector<registers::MfrRecord>, CohortBuilderError> read_mfr_records(
    std::string_view source_path, const registers::MfrKeepFilter& filter);

// A CSV birth-register file read by header name.
std::expected<std::vector<registers::MfrRecord>, CohortBuilderError> read_mfr_csv(
    const std::filesystem::path& path, const registers::MfrKeepFilter& filter);

// The rows of the file in file order; none when it is missing or unusable.
std::optional<std::vector<MfrChildBirthFactRow>> read_mfr_child_birth_facts(const std::filesystem::path& output_dir);

}  // namespace korvane::cohort
