// Population tables: the person identifiers of population1..4 and the
// parent/sibling and partner relation tables.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "registers/column_errors.h"
#include "registers/reading_path.h"
#include "registers/record_sink.h"
#include "registers/records.h"
#include "registers/sas_values.h"
#include "registers/source_format.h"

namespace korvane::registers {

inline constexpr std::string_view kPopulationTableRegister = "POPULATION_TABLE";
inline constexpr std::string_view kPopulationRelationRegister = "POPULATION_RELATION";
inline constexpr std::string_view kPopulationPartnerRegister = "POPULATION_PARTNER_RELATION";

// "CPR", "cpr", "PNR", "pnr", "CPRNUMMER", "cprnummer", "CPR_NUMMER", "cpr_nummer", "PERSON_ID", "person_id".
const std::vector<std::string_view>& population_person_aliases();

struct PopulationTableColumns {
  std::size_t person_id = 0;
};
std::expected<PopulationTableColumns, RegisterFieldError> resolve_population_table_columns(const ColumnIndex& index);

struct RelationColumns {
  bool partner = false;  // the partner table (CPR_POP3, CPR_POP4, REGISTER)
  std::size_t person_id = 0;
  std::size_t relative_id = 0;
  std::size_t kind = 0;  // SLAEGT_TYPE, or REGISTER for the partner table
  std::optional<std::size_t> register_code;
};
std::expected<RelationColumns, RegisterFieldError> resolve_population_relation_columns(const ColumnIndex& index);
std::expected<RelationColumns, RegisterFieldError> resolve_population_partner_relation_columns(const ColumnIndex& index);

struct RelationRow {
  std::optional<std::string> person;
  std::optional<std::string> relative;
  std::optional<std::int32_t> kind_code;
  std::optional<std::int32_t> register_code;
};

RowResult<RelationRow> decode_population_row(SasRow row, const RelationColumns& columns);
// The relation record of a decoded row, or none when an identifier is missing or blank.
std::optional<RelationRecord> relation_record(const RelationRow& row, bool partner);
// Folds one population-table identifier cell into a shard.
void fold_population_person(PopulationIdShard& shard, const std::optional<std::string>& key_text);

// ---- Decoding a population table or relation table file ------------------------------------------
// None of these skips rows: every row is counted as read, and every decode
// error is fatal.

using PopulationTableReadContext = RegisterReadContext<ShardedSink<PopulationIdShard>, PopulationTableColumns>;
// The relation contexts count the rows dropped for a missing identifier in `dropped_rows` when set.
using RelationReadContext = RegisterReadContext<UnorderedRecordSink<RelationRecord>, RelationColumns>;

// Row sinks of the SAS7BDAT scans.
SasRowStatus decode_population_table_sas_row(const PopulationTableReadContext& context, SasRow row,
                                             std::uint64_t ordinal);
SasRowStatus decode_population_relation_sas_row(const RelationReadContext& context, SasRow row, std::uint64_t ordinal);
SasRowStatus decode_population_partner_relation_sas_row(const RelationReadContext& context, SasRow row,
                                                        std::uint64_t ordinal);

// Parquet batch decoders: the population step reads Parquet population
// files itself, so these fail at the first row of a batch.
ParquetBatchStatus decode_population_table_parquet_batch(const PopulationTableReadContext& context,
                                                         const ParquetRegisterBatch& batch, std::uint64_t first_row);
ParquetBatchStatus decode_population_relation_parquet_batch(const RelationReadContext& context,
                                                            const ParquetRegisterBatch& batch, std::uint64_t first_row);
ParquetBatchStatus decode_population_partner_relation_parquet_batch(const RelationReadContext& context,
                                                                    const ParquetRegisterBatch& batch,
                                                                    std::uint64_t first_row);

}  // namespace korvane::registers
