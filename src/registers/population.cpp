/*
 * Reads person id tables and two kinds of relation tables into sharded id sets and relation
 * records. A reader first resolves column positions from the file's column names, then passes rows
 * or batches to a decoder through a context that holds those positions, the row counter and the
 * sink. SAS rows are decoded one by one and collected in the sink, which is emptied after the
 * scan. Parquet batches go to decoders that accept only batches without rows. The public readers
 * at the end choose between the two paths by file format.
 */
#include "registers/population.h"

#include <limits>

#include "registers/parquet_readers.h"
#include "registers/register_readers.h"
#include "runtime/error.h"
#include "registers/text.h"

namespace korvane::registers {

// The list is built once, on first use, and handed out by reference. It serves both the column
// lookup and the text of the missing column error, so a new spelling added here reaches both.
const std::vector<std::string_view>& population_person_aliases() {
  static const std::vector<std::string_view> aliases = {"CPR",        "cpr",        "PNR",       "pnr",
                                                        "CPRNUMMER",  "cprnummer",  "CPR_NUMMER", "cpr_nummer",
                                                        "PERSON_ID",  "person_id"};
  return aliases;
}

std::expected<PopulationTableColumns, RegisterFieldError> resolve_population_table_columns(const ColumnIndex& index) {
  const auto p = index.find_first(population_person_aliases());
  if (!p) return missing_column(kPopulationTableRegister, join_aliases(population_person_aliases()));
  return PopulationTableColumns{*p};
}

// Required columns are checked in the order person, relative, kind, and the first one missing is
// the one reported. If all three are absent, the error names CPR_POP1, which relation_map_failure
// treats differently from the other two.
std::expected<RelationColumns, RegisterFieldError> resolve_population_relation_columns(const ColumnIndex& index) {
  RelationColumns c;
  const auto p = index.find_first({"CPR_POP1"});
  if (!p) return missing_column(kPopulationRelationRegister, "CPR_POP1");
  const auto r = index.find_first({"CPR_POP2"});
  if (!r) return missing_column(kPopulationRelationRegister, "CPR_POP2");
  const auto k = index.find_first({"SLAEGT_TYPE"});
  if (!k) return missing_column(kPopulationRelationRegister, "SLAEGT_TYPE");
  c.person_id = *p, c.relative_id = *r, c.kind = *k;
  // Optional: when the column is absent this stays empty, and rows are decoded without a register
  // code instead of failing.
  c.register_code = index.find_first({"REGISTER", "register"});
  return c;
}

// The partner table has no separate kind column, so REGISTER fills the kind position and the
// register_code position stays unset. The partner flag tells decode_population_row to copy the
// value across.
std::expected<RelationColumns, RegisterFieldError> resolve_population_partner_relation_columns(const ColumnIndex& index) {
  RelationColumns c;
  c.partner = true;
  const auto p = index.find_first({"CPR_POP3"});
  if (!p) return missing_column(kPopulationPartnerRegister, "CPR_POP3");
  const auto r = index.find_first({"CPR_POP4"});
  if (!r) return missing_column(kPopulationPartnerRegister, "CPR_POP4");
  const auto k = index.find_first({"REGISTER"});
  if (!k) return missing_column(kPopulationPartnerRegister, "REGISTER");
  c.person_id = *p, c.relative_id = *r, c.kind = *k;
  return c;
}

// A cell that cannot be read ends the decoding with that error, while a missing value only leaves
// its field empty. Whether a row with empty fields is usable is decided later, in relation_record.
RowResult<RelationRow> decode_population_row(SasRow row, const RelationColumns& columns) {
  RelationRow out;
  KORVANE_ASSIGN_OR_RETURN(auto person, row_value(row, columns.person_id));
  out.person = sas_value_to_key_text(person);
  KORVANE_ASSIGN_OR_RETURN(auto relative, row_value(row, columns.relative_id));
  out.relative = sas_value_to_key_text(relative);
  KORVANE_ASSIGN_OR_RETURN(auto kind, row_value(row, columns.kind));
  out.kind_code = sas_value_to_i32(kind);
  if (columns.partner) {
    out.register_code = out.kind_code;
  } else if (columns.register_code) {
    KORVANE_ASSIGN_OR_RETURN(auto reg, row_value(row, *columns.register_code));
    out.register_code = sas_value_to_i32(reg);
  }
  return out;
}

// Gives no record when either id is missing or blank after trimming, since a relation needs both
// ends. An unknown kind does not drop the row.
std::optional<RelationRecord> relation_record(const RelationRow& row, bool partner) {
  if (!row.person || !row.relative) return std::nullopt;
  // The views point into the row's own strings. The record copies them, so it stays valid after
  // the row is gone.
  const std::string_view person = trim_ws(*row.person);
  const std::string_view relative = trim_ws(*row.relative);
  if (person.empty() || relative.empty()) return std::nullopt;
  RelationRecord r{std::string(person), std::string(relative), row.register_code, RelationKind::Unclassified};
  if (partner) {
    r.kind = RelationKind::Partner;
    // Rows from decode_population_row with the partner flag set already carry the same value in
    // both fields; the fallback matters for a row filled in some other way.
    if (!r.register_code) r.register_code = row.kind_code;
  } else {
    // A missing kind becomes 0 and falls to the default with the unknown codes: 2 gives Father,
    // while 7 or no value gives Unclassified.
    switch (row.kind_code.value_or(0)) {
      case 1: r.kind = RelationKind::Mother; break;
      case 2: r.kind = RelationKind::Father; break;
      case 3: r.kind = RelationKind::Sibling; break;
      default: r.kind = RelationKind::Unclassified; break;
    }
  }
  return r;
}

// Counts the row first, then either counts it as missing or stores its trimmed id. The rows " 12
// ", no value and "  " give total_rows 3, missing_persons 2 and the single id "12".
void fold_population_person(PopulationIdShard& shard, const std::optional<std::string>& key_text) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The counter stops at its maximum instead of wrapping to 0.
  if (shard.total_rows < kMax) ++shard.total_rows;
  const std::string_view t = key_text ? trim_ws(*key_text) : std::string_view();
  if (t.empty()) {
    if (shard.missing_persons < kMax) ++shard.missing_persons;
    return;
  }
  shard.person_ids.emplace(t);
}


// ---- Reading population table and relation table files ---------------------------------------------

using namespace reading;

// The scan may call this from several threads, so the row count is atomic and ids go through the
// sink's own-shard access. The context's skip_log must not be null here. The ordinal is ignored
// because the shards keep no row order.
SasRowStatus decode_population_table_sas_row(const PopulationTableReadContext& context, SasRow row, std::uint64_t) {
  const std::string_view reg = context.register_text;
  context.skip_log->rows_read.fetch_add(1);
  const auto cell = row_value(row, context.columns.person_id);
  if (!cell) return std::unexpected(fatal_decode_error(reg, row_read_error(cell.error())));
  const auto key = sas_value_to_key_text(*cell);
  if (!context.sink.with_own_shard([&](PopulationIdShard& shard) { fold_population_person(shard, key); })) {
    return std::unexpected(shard_error(reg, converted_sink_error(reg, kSasSinkPoisoned).to_string()));
  }
  return {};
}

namespace {

// A relation table without its person column fails as the reader's
// configuration error, as the population tables do; a missing relative or
// kind column is reported as it is.
RegisterFieldError relation_map_failure(std::string_view reg, const RegisterFieldError& error) {
  // These names must match the ones the two resolvers pass to missing_column for the person
  // column; renaming one there without changing it here would alter the kind of error reported.
  if (error.field() == "CPR_POP1" || error.field() == "CPR_POP3") return carried_map_failure(reg, error);
  return decoder_fatal_error(reg, error.to_string());
}

SasRowStatus decode_relation_sas_row(const RelationReadContext& context, SasRow row, std::uint64_t ordinal,
                                     bool partner) {
  const std::string_view reg = context.register_text;
  context.skip_log->rows_read.fetch_add(1);
  const auto decoded = decode_population_row(row, context.columns);
  if (!decoded) return std::unexpected(fatal_decode_error(reg, row_read_error(decoded.error())));
  auto record = relation_record(*decoded, partner);
  if (!record) {
    // A row without both ids is counted if the caller asked for it and then reported as success,
    // so the scan goes on.
    if (context.dropped_rows) context.dropped_rows->fetch_add(1);
    return {};
  }
  return push_converted(reg, context.sink, std::move(*record), ordinal);
}

// Works for both context types, as it needs only their skip log and register name. An empty batch
// passes; a batch of 500 rows adds 1 to rows_read, not 500, and returns the error.
template <class Context>
ParquetBatchStatus fail_first_row(const Context& context, const ParquetRegisterBatch& batch) {
  if (batch.num_rows == 0) return {};
  if (context.skip_log) context.skip_log->rows_read.fetch_add(1);
  return std::unexpected(no_batch_decoding(context.register_text));
}

}  // namespace

SasRowStatus decode_population_relation_sas_row(const RelationReadContext& context, SasRow row, std::uint64_t ordinal) {
  return decode_relation_sas_row(context, row, ordinal, false);
}

SasRowStatus decode_population_partner_relation_sas_row(const RelationReadContext& context, SasRow row,
                                                        std::uint64_t ordinal) {
  return decode_relation_sas_row(context, row, ordinal, true);
}

ParquetBatchStatus decode_population_table_parquet_batch(const PopulationTableReadContext& context,
                                                         const ParquetRegisterBatch& batch, std::uint64_t) {
  return fail_first_row(context, batch);
}

ParquetBatchStatus decode_population_relation_parquet_batch(const RelationReadContext& context,
                                                            const ParquetRegisterBatch& batch, std::uint64_t) {
  return fail_first_row(context, batch);
}

ParquetBatchStatus decode_population_partner_relation_parquet_batch(const RelationReadContext& context,
                                                                    const ParquetRegisterBatch& batch, std::uint64_t) {
  return fail_first_row(context, batch);
}

// The order matters: columns are resolved before a row is scanned, and the shards are drained only
// after the scan has succeeded and the skip budget has been checked.
RegisterResult<std::vector<PopulationIdShard>> read_population_table_sas(SasSource& source) {
  constexpr std::string_view reg = kPopulationTableRegister;
  const auto columns = resolve_population_table_columns(ColumnIndex::build(source.column_names()));
  if (!columns) return std::unexpected(carried_map_failure(reg, columns.error()));
  SkipLog log;
  ShardedSink<PopulationIdShard> sink;
  const PopulationTableReadContext context{reg, &log, *columns, nullptr, sink};
  auto scanned = source.scan(sas_scan_threads(), [&](SasRow row, std::uint64_t ordinal) {
    return decode_population_table_sas_row(context, row, ordinal);
  });
  if (!scanned) return std::unexpected(sas_scan_error(reg, scanned.error().text));
  if (auto budget = check_skip_budget(log); !budget) return std::unexpected(budget_error(reg, budget.error()));
  auto drained = sink.drain_shards();
  if (!drained) return std::unexpected(drain_error(reg, kSasSinkPoisoned));
  return std::move(*drained);
}

RegisterResult<std::vector<RelationRecord>> read_relations_sas(SasSource& source, bool partner,
                                                             std::uint64_t* blank_rows) {
  const std::string_view reg = partner ? kPopulationPartnerRegister : kPopulationRelationRegister;
  const auto index = ColumnIndex::build(source.column_names());
  const auto columns =
      partner ? resolve_population_partner_relation_columns(index) : resolve_population_relation_columns(index);
  if (!columns) return std::unexpected(relation_map_failure(reg, columns.error()));
  SkipLog log;
  UnorderedRecordSink<RelationRecord> sink;
  // Atomic because rows may be decoded on several scan threads at once.
  std::atomic<std::uint64_t> blank{0};
  const RelationReadContext context{reg, &log, *columns, nullptr, sink, &blank};
  // Both row functions have the same signature, so the choice is made once per file and not for
  // each row.
  const auto row_sink = partner ? decode_population_partner_relation_sas_row : decode_population_relation_sas_row;
  auto records = run_sas_read(reg, source, &log, sink, [&](SasRow row, std::uint64_t ordinal) {
    return row_sink(context, row, ordinal);
  });
  // Written even when the read failed, but not when a column was missing, since that returns
  // earlier. A caller that needs a defined value must set one beforehand.
  if (blank_rows) *blank_rows = blank.load();
  return records;
}

ParquetResult<std::vector<PopulationIdShard>> read_population_table_parquet(const std::filesystem::path& path) {
  constexpr std::string_view reg = kPopulationTableRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<PopulationIdShard>> {
    const auto columns = resolve_population_table_columns(f.index);
    if (!columns) return std::unexpected(carried_map_failure(reg, columns.error()));
    // The shards stay empty: a file with rows fails at its first row.
    SkipLog log;
    ShardedSink<PopulationIdShard> shards;
    // decode_batches needs a record sink, but person ids belong in the shards held by the context,
    // so this one receives nothing.
    UnorderedRecordSink<PopulationIdShard> none;
    const PopulationTableReadContext context{reg, &log, *columns, nullptr, shards};
    auto decoded = decode_batches(reg, path, f, {columns->person_id}, nullptr, none,
                                  [&](const ParquetRegisterBatch& batch, std::uint64_t first_row) {
                                    return decode_population_table_parquet_batch(context, batch, first_row);
                                  });
    KORVANE_RETURN_IF_ERROR(decoded);
    // Reached only when no batch held a row. The result is then a list of kSinkShardCount empty
    // shards, not an empty list.
    return std::vector<PopulationIdShard>(kSinkShardCount);
  });
}

ParquetResult<std::vector<RelationRecord>> read_relations_parquet(const std::filesystem::path& path, bool partner) {
  const std::string_view reg = partner ? kPopulationPartnerRegister : kPopulationRelationRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<RelationRecord>> {
    const auto columns = partner ? resolve_population_partner_relation_columns(f.index)
                                 : resolve_population_relation_columns(f.index);
    if (!columns) return std::unexpected(relation_map_failure(reg, columns.error()));
    // Only mapped columns are requested. A partner table gives three, as its resolver leaves
    // register_code unset; a relation table gives three or four.
    std::vector<std::size_t> mapped{columns->person_id, columns->relative_id, columns->kind};
    if (columns->register_code) mapped.push_back(*columns->register_code);
    SkipLog log;
    UnorderedRecordSink<RelationRecord> sink;
    const RelationReadContext context{reg, &log, *columns, nullptr, sink};
    const auto batch_decoder =
        partner ? decode_population_partner_relation_parquet_batch : decode_population_relation_parquet_batch;
    return decode_batches(reg, path, f, std::move(mapped), nullptr, sink,
                          [&](const ParquetRegisterBatch& batch, std::uint64_t first_row) {
                            return batch_decoder(context, batch, first_row);
                          });
  });
}

RegisterResult<std::vector<PopulationIdShard>> read_population_table(const std::filesystem::path& path) {
  return dispatch(
      kPopulationTableRegister, path, true, [](SasSource& s) { return read_population_table_sas(s); },
      [&]() { return read_population_table_parquet(path); });
}

// Only the SAS branch receives blank_rows. For a Parquet file the caller's value is left
// untouched.
RegisterResult<std::vector<RelationRecord>> read_population_relations(const std::filesystem::path& path,
                                                                      std::uint64_t* blank_rows) {
  return dispatch(
      kPopulationRelationRegister, path, true, [&](SasSource& s) { return read_relations_sas(s, false, blank_rows); },
      [&]() { return read_relations_parquet(path, false); });
}

// The register name and the true passed to both readers must change together, because each reader
// derives its own register name and columns from that flag. blank_rows behaves as in
// read_population_relations.
RegisterResult<std::vector<RelationRecord>> read_population_partner_relations(const std::filesystem::path& path,
                                                                              std::uint64_t* blank_rows) {
  return dispatch(
      kPopulationPartnerRegister, path, true, [&](SasSource& s) { return read_relations_sas(s, true, blank_rows); },
      [&]() { return read_relations_parquet(path, true); });
}

}  // namespace korvane::registers
