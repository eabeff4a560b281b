// Process-wide Parquet reader and writer settings from the environment,
// computed once on first use and then shared read-only by every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::config {

// Settings of the Parquet artifact writers.
struct ReportParquetTunablesLayer {
  std::uint64_t parquet_chunk_rows = 250000;                   // TAMSEL_PARQUET_CHUNK_ROWS, 25000..1000000
  std::uint64_t component_panel_parquet_chunk_rows = 250000;   // TAMSEL_COMPONENT_PANEL_PARQUET_CHUNK_ROWS
  std::uint64_t parquet_write_batch_size = 16384;              // TAMSEL_PARQUET_WRITE_BATCH_SIZE, 1024..1000000
  std::uint64_t parquet_max_row_group_size = 131072;           // TAMSEL_PARQUET_MAX_ROW_GROUP_SIZE, 8192..2000000
  std::string parquet_compression = "snappy";                  // TAMSEL_PARQUET_COMPRESSION
  std::uint64_t parquet_flush_bytes = 268435456;               // TAMSEL_PARQUET_FLUSH_BYTES, 8 MiB..8 GiB
};

// Settings of the Parquet readers (the writer copies have no consumer).
struct ParquetTunablesLayer {
  std::uint64_t reader_batch_size = 65536;   // TAMSEL_PARQUET_READER_BATCH_SIZE, 1024..1000000
  std::uint64_t write_batch_size = 16384;
  std::uint64_t max_row_group_size = 131072;
  std::string compression = "snappy";
};

const ReportParquetTunablesLayer& report_parquet_tunables();
const ParquetTunablesLayer& parquet_tunables();

// A non-zero unsigned decimal read from `text` (trimmed, optional "+"), else
// `fallback`; the result clamped to [min, max] either way.
std::uint64_t clamped_u64_setting(std::optional<std::string_view> text, std::uint64_t fallback, std::uint64_t min,
                                  std::uint64_t max);

// The computations behind the accessors, reading the environment anew.
ReportParquetTunablesLayer compute_report_parquet_tunables();
ParquetTunablesLayer compute_parquet_tunables();

}  // namespace korvane::config
