#include "config/parquet_tunables.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "config/pipeline_config.h"
#include "config/text.h"
#include "runtime/number_format.h"
#include "runtime/settings.h"

namespace korvane::config {
namespace {


// The variable's value; absent gives none; invalid Unicode is reported.
std::optional<std::string> env_text(const char* name, bool& bad) {
  std::optional<std::string> s = settings::environment_value(name);
  if (s && !is_valid_utf8(*s)) bad = true;
  return s;
}

// An unsigned decimal with an optional leading "+", after trimming.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  return parse_u64_decimal(trim_unicode(text));
}

std::string compression_of(const std::optional<std::string>& text) {
  if (!text) return "snappy";
  std::string t(trim_unicode(*text));
  return t.empty() ? "snappy" : t;
}

}  // namespace

std::uint64_t clamped_u64_setting(std::optional<std::string_view> text, std::uint64_t fallback, std::uint64_t min,
                                  std::uint64_t max) {
  std::uint64_t v = fallback;
  if (text) {
    if (auto parsed = parse_unsigned(*text); parsed && *parsed != 0) v = *parsed;
  }
  return std::clamp(v, min, max);
}

ReportParquetTunablesLayer compute_report_parquet_tunables() {
  ReportParquetTunablesLayer out;
  bool bad = false;
  std::optional<std::string> texts[6];
  const char* names[6] = {"TAMSEL_PARQUET_CHUNK_ROWS",         "TAMSEL_COMPONENT_PANEL_PARQUET_CHUNK_ROWS",
                          "TAMSEL_PARQUET_WRITE_BATCH_SIZE",   "TAMSEL_PARQUET_MAX_ROW_GROUP_SIZE",
                          "TAMSEL_PARQUET_COMPRESSION",        "TAMSEL_PARQUET_FLUSH_BYTES"};
  for (int i = 0; i < 6; ++i) {
    texts[i] = env_text(names[i], bad);
    if (bad) return ReportParquetTunablesLayer{};
  }
  out.parquet_chunk_rows = clamped_u64_setting(texts[0], 250000, 25000, 1000000);
  out.component_panel_parquet_chunk_rows = clamped_u64_setting(texts[1], out.parquet_chunk_rows, 25000, 1000000);
  out.parquet_write_batch_size = clamped_u64_setting(texts[2], 16384, 1024, 1000000);
  out.parquet_max_row_group_size = clamped_u64_setting(texts[3], 131072, 8192, 2000000);
  out.parquet_compression = compression_of(texts[4]);
  out.parquet_flush_bytes = clamped_u64_setting(texts[5], 268435456ull, 8388608ull, 8589934592ull);
  return out;
}

ParquetTunablesLayer compute_parquet_tunables() {
  ParquetTunablesLayer out;
  bool bad = false;
  struct Size {
    const char* name;
    std::uint64_t* field;
    std::uint64_t lo, hi;
  } sizes[] = {{"TAMSEL_PARQUET_READER_BATCH_SIZE", &out.reader_batch_size, 1024, 1000000},
               {"TAMSEL_PARQUET_WRITE_BATCH_SIZE", &out.write_batch_size, 1024, 1000000},
               {"TAMSEL_PARQUET_MAX_ROW_GROUP_SIZE", &out.max_row_group_size, 8192, 2000000}};
  for (auto& s : sizes) {
    auto text = env_text(s.name, bad);
    if (bad) return ParquetTunablesLayer{};
    if (!text || text->empty()) continue;  // no value: the default stays
    auto parsed = parse_unsigned(*text);
    if (!parsed) return ParquetTunablesLayer{};  // an unusable value resets the whole record
    *s.field = std::clamp(*parsed, s.lo, s.hi);
  }
  auto compression = env_text("TAMSEL_PARQUET_COMPRESSION", bad);
  if (bad) return ParquetTunablesLayer{};
  out.compression = compression_of(compression);
  return out;
}

const ReportParquetTunablesLayer& report_parquet_tunables() {
  static const ReportParquetTunablesLayer value = compute_report_parquet_tunables();
  return value;
}

const ParquetTunablesLayer& parquet_tunables() {
  static const ParquetTunablesLayer value = compute_parquet_tunables();
  return value;
}

}  // namespace korvane::config
