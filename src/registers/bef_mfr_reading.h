// Reading BEF and MFR files: the SAS7BDAT row sinks and the Parquet batch
// decoders of the two registers, over the column maps and row decoders of
// bef_mfr.h.
#pragma once

#include <cstdint>
#include <optional>

#include "registers/bef_mfr.h"
#include "registers/keep_filters.h"
#include "registers/reading_path.h"
#include "registers/record_sink.h"

namespace korvane::registers {

using BefReadContext = RegisterReadContext<UnorderedRecordSink<BefRecord>, BefColumnMap, BefKeepFilter>;
using MfrReadContext = RegisterReadContext<UnorderedRecordSink<MfrRecord>, MfrColumns, MfrKeepFilter>;

// Row sinks of the SAS7BDAT scans: count the row, decode it (a malformed row
// is skipped under the skip budget), apply the keep filter, push.
SasRowStatus decode_bef_sas_row(const BefReadContext& context, SasRow row, std::uint64_t ordinal);
SasRowStatus decode_mfr_sas_row(const MfrReadContext& context, SasRow row, std::uint64_t ordinal);

// Row decoders of the Parquet batches; they never fail.
std::optional<BefRecord> decode_bef_parquet_row(const Columns& columns, std::int64_t row, const BefColumnMap& map);
std::optional<MfrRecord> decode_mfr_parquet_row(const Columns& columns, std::int64_t row, const MfrColumnMap& map,
                                                std::optional<std::size_t> year_position,
                                                std::optional<std::int32_t> default_year);

// Parquet batch decoders: every row counted, decoded, filtered and pushed.
ParquetBatchStatus decode_bef_parquet_batch(const BefReadContext& context, const ParquetRegisterBatch& batch,
                                            std::uint64_t first_row);
ParquetBatchStatus decode_mfr_parquet_batch(const MfrReadContext& context, const ParquetRegisterBatch& batch,
                                            std::uint64_t first_row);

}  // namespace korvane::registers
