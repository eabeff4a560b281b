// "kvr_diagnoses.parquet": every evidence row, in evidence order, codes
// exactly as read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "artifacts/artifact_writer.h"
#include "lpr/lpr_types.h"
#include "outcomes/evidence_rows.h"
#include "runtime/error.h"

namespace korvane::outcomes {

Status write_kvr_diagnoses(const std::filesystem::path& path, const EvidenceRows& rows,
                           std::uint64_t chunk_rows);
// Every batch written, the file not yet closed (close_parquet_chunks).
Result<artifacts::ReportParquetWriter> write_kvr_diagnoses_open(const std::filesystem::path& path,
                                                                const EvidenceRows& rows, std::uint64_t chunk_rows);

}  // namespace korvane::outcomes
