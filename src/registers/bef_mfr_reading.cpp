#include "registers/bef_mfr_reading.h"

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <array>

#include "registers/packed_records.h"

#include "registers/conversions.h"
#include "runtime/error.h"
#include "registers/parquet_cells.h"
#include "registers/parquet_readers.h"
#include "registers/register_readers.h"
#include "registers/text.h"

namespace korvane::registers {

using namespace reading;

// ---- SAS7BDAT row sinks ------------------------------------------------------------------------

SasRowStatus decode_bef_sas_row(const BefReadContext& context, SasRow row, std::uint64_t ordinal) {
  const std::string_view reg = context.register_text;
  context.skip_log->rows_read.fetch_add(1);
  // The keep rule reads only the key fields: a rejected row is not decoded further.
  auto rec = decode_bef_row_key(row, context.columns);
  if (!rec) return row_error(reg, *context.skip_log, row_read_error(rec.error()));
  if (!*rec || !keep_bef_record(*context.filter, **rec)) return {};
  if (auto rest = decode_bef_row_rest(row, context.columns, **rec); !rest) {
    return row_error(reg, *context.skip_log, row_read_error(rest.error()));
  }
  return push_converted(reg, context.sink, std::move(**rec), ordinal);
}

SasRowStatus decode_mfr_sas_row(const MfrReadContext& context, SasRow row, std::uint64_t ordinal) {
  const std::string_view reg = context.register_text;
  const MfrColumns& columns = context.columns;
  context.skip_log->rows_read.fetch_add(1);
  auto rec = decode_mfr_row(row, columns.map, columns.year, columns.default_year);
  if (!rec) return row_error(reg, *context.skip_log, mfr_decoder_fatal_error(rec.error().display()));
  if (!*rec || !keep_mfr_record(*context.filter, **rec)) return {};
  return push_converted(reg, context.sink, std::move(**rec), ordinal);
}

// ---- Parquet row decoders and batch decoders ------------------------------------------------------

namespace {

// The cells of a BEF batch: each integer column's type is looked at once
// per batch instead of once per cell.
class BefBatchCells {
 public:
  BefBatchCells(const Columns& c, const BefColumnMap& map) : c_(c), map_(map) {
    for (std::size_t f = 0; f < kBefFieldCount; ++f) ints_[f] = Int32Cells(c, map.at(static_cast<BefField>(f)));
    const columnar::Array* ids = map.person_id < c.size() ? c[map.person_id].get() : nullptr;
    if (ids && columnar::is_text(ids->type_id())) text_ids_ = ids;
  }
  const Columns& columns() const { return c_; }
  const BefColumnMap& map() const { return map_; }
  std::optional<std::int32_t> integer(BefField field, std::int64_t row) const {
    return ints_[static_cast<std::size_t>(field)](row);
  }
  // The identifier column when it holds text (tested in place), else none.
  const columnar::Array* text_ids() const { return text_ids_; }
  // The trimmed identifier of a text identifier column's row; none when the
  // cell is null or blank or the column holds no text.
  std::optional<std::string_view> person_text(std::int64_t row) const {
    if (!text_ids_ || row >= text_ids_->length() || text_ids_->is_null(row)) return std::nullopt;
    const std::string_view person = trim_ws(text_ids_->string_value(row));
    if (person.empty()) return std::nullopt;
    return person;
  }

 private:
  const Columns& c_;
  const BefColumnMap& map_;
  std::array<Int32Cells, kBefFieldCount> ints_;
  const columnar::Array* text_ids_ = nullptr;
};

// One of the other fields of a record whose key fields are decoded.
void decode_bef_parquet_field(const BefBatchCells& cells, BefField field, std::int64_t row, BefRecord& r) {
  using F = BefField;
  const Columns& c = cells.columns();
  const auto at = cells.map().at(field);
  const auto i = [&] { return cells.integer(field, row); };
  const auto t = [&](std::optional<std::string>& out) { assign_text_value(out, c, at, row); };
  const auto id = [&](std::optional<std::string>& out) { assign_identifier_value(out, c, at, row); };
  switch (field) {
    case F::sex:
      r.sex = i();
      if (!r.sex) {
        if (auto text = text_value(c, at, row)) r.sex = sex_from_text(*text);
      }
      return;
    case F::age:
    case F::birth_date: return;  // key fields
    case F::civil_status: return t(r.civil_status);
    case F::municipality: return t(r.municipality);
    case F::region: return t(r.region);
    case F::household_size: r.household_size = i(); return;
    case F::household_children: r.household_children = i(); return;
    case F::family_size: r.family_size = i(); return;
    case F::family_children: r.family_children = i(); return;
    case F::household_type: r.household_type = i(); return;
    case F::family_type: r.family_type = i(); return;
    case F::family_id: return t(r.family_id);
    case F::fm_mark: r.fm_mark = i(); return;
    case F::spouse_id: return id(r.spouse_id);
    case F::cohabiting_partner_id: return id(r.cohabiting_partner_id);
    case F::mother_id: return id(r.mother_id);
    case F::father_id: return id(r.father_id);
    case F::origin_country: r.origin_country = i(); return;
    case F::ie_type: r.ie_type = i(); return;
    case F::citizenship: r.citizenship = i(); return;
    case F::residence_from: r.residence_from = date_value(c, at, row); return;
    case F::civil_status_from: r.civil_status_from = date_value(c, at, row); return;
    case F::family_position: r.family_position = i(); return;
    case F::cpr_check: return t(r.cpr_check);
    case F::cpr_type: return t(r.cpr_type);
    case F::version: r.version = i(); return;
  }
}

// Decodes the key fields of a row into `r` (the person, the age and the
// birth date) when it has a person and passes the keep rule; the keep rule
// reads only the key fields, so a rejected row is not decoded further.
bool decode_kept_bef_parquet_key(const BefBatchCells& cells, std::int64_t row, const BefKeepFilter& filter,
                                 BefRecord& r, std::uint32_t& number) {
  number = TextIndex::kAbsent;
  const auto age = cells.integer(BefField::age, row);
  // A stored age outside the window rejects the row whatever its other
  // cells hold (the keep rule reads the birth date only without an age).
  if (age && bef_age_rejects(filter, *age)) return false;
  const auto birth = date_value(cells.columns(), cells.map().at(BefField::birth_date), row);
  if (cells.text_ids()) {
    // The identifier is tested in place: only a kept row's is copied.
    const auto person = cells.person_text(row);
    if (!person || !keep_bef_key(filter, *person, age, birth, number)) return false;
    r.person_id.assign(*person);
  } else {
    auto person = identifier_value(cells.columns(), cells.map().person_id, row);
    if (!person || !keep_bef_key(filter, *person, age, birth, number)) return false;
    r.person_id = std::move(*person);
  }
  r.age = age;
  r.birth_date = birth;
  return true;
}

// Rows looked ahead of the one decoded: the universe slot of each one that
// may be kept is brought into the cache meanwhile.
constexpr std::int64_t kBefLookAhead = 8;
// Rows whose kept records are decoded together. A kept row reads a cell of
// every column; the columns of a decoded row group are far larger than the
// caches, so the kept rows of a stretch are decoded one field at a time
// (each column read forward) rather than one row at a time (every column
// at once).
constexpr std::int64_t kBefRowsPerPass = 1024;

// Decodes the kept rows of a batch in row order, handing each to `keep`.
template <class Keep>
void for_each_kept_bef_parquet_row(const ParquetRegisterBatch& batch, const BefColumnMap& map,
                                   const BefKeepFilter& filter, Keep&& keep) {
  const BefBatchCells cells(batch.columns, map);
  const TextIndex* index = filter.persons && filter.person_index && cells.text_ids() ? filter.person_index : nullptr;
  const auto look_ahead = [&](std::int64_t row) {
    if (!index || row >= batch.num_rows) return;
    const auto age = cells.integer(BefField::age, row);
    if (age && bef_age_rejects(filter, *age)) return;
    if (const auto person = cells.person_text(row)) index->prefetch(*person);
  };
  for (std::int64_t row = 0; row < kBefLookAhead; ++row) look_ahead(row);
  const std::size_t most = static_cast<std::size_t>(std::min<std::int64_t>(batch.num_rows, kBefRowsPerPass));
  std::vector<BefRecord> records(most);
  std::vector<std::int64_t> rows(most);
  std::vector<std::uint32_t> numbers(most);
  for (std::int64_t first = 0; first < batch.num_rows; first += kBefRowsPerPass) {
    const std::int64_t last = std::min(batch.num_rows, first + kBefRowsPerPass);
    std::size_t kept = 0;
    for (std::int64_t row = first; row < last; ++row) {
      look_ahead(row + kBefLookAhead);
      if (decode_kept_bef_parquet_key(cells, row, filter, records[kept], numbers[kept])) rows[kept++] = row;
    }
    if (kept == 0) continue;
    for (std::size_t f = 0; f < kBefFieldCount; ++f) {
      for (std::size_t k = 0; k < kept; ++k) {
        decode_bef_parquet_field(cells, static_cast<BefField>(f), rows[k], records[k]);
      }
    }
    for (std::size_t k = 0; k < kept; ++k) keep(rows[k], records[k], numbers[k]);
  }
}

// The kept records of one scan thread of a SAS7BDAT read, with the ordinal
// of each one's row and its identifier's number, and the rows the thread saw.
struct SasKeptRecords {
  PackedBefRecords records;
  std::vector<std::uint64_t> ordinals;
  std::vector<std::uint32_t> numbers;
  std::uint64_t rows = 0;
};

// Hands the kept records of every scan thread to `pieces` in file row order:
// consecutive pieces of sas_piece_records() records, a window of them filled
// on the worker pool at a time.
void hand_over_in_pieces(tbb::enumerable_thread_specific<SasKeptRecords>& kept, BefPieceConsumer& pieces) {
  struct Key {
    std::uint64_t row;
    std::uint32_t thread;
    std::uint32_t index;
  };
  std::vector<const SasKeptRecords*> threads;
  std::size_t total = 0;
  for (const auto& k : kept) {
    threads.push_back(&k);
    total += k.records.size();
  }
  std::vector<Key> keys;
  keys.reserve(total);
  for (std::uint32_t t = 0; t < threads.size(); ++t) {
    for (std::uint32_t i = 0; i < threads[t]->ordinals.size(); ++i) keys.push_back(Key{threads[t]->ordinals[i], t, i});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.row < b.row; });
  const std::size_t per_piece = std::max<std::size_t>(1, pieces.sas_piece_records());
  const std::size_t slots = bef_piece_slots();
  for (std::size_t first = 0; first < keys.size(); first += per_piece * slots) {
    const std::size_t count = std::min(slots, (keys.size() - first + per_piece - 1) / per_piece);
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t slot) {
      const std::size_t begin = first + slot * per_piece;
      const std::size_t end = std::min(keys.size(), begin + per_piece);
      BefRecord r;
      for (std::size_t k = begin; k < end; ++k) {
        const SasKeptRecords& from = *threads[keys[k].thread];
        from.records.unpack(keys[k].index, r);
        pieces.record(slot, r, from.numbers[keys[k].index]);
      }
    });
    pieces.take_pieces(count);
  }
}

// Pieces handed to a record-by-record consumer: each piece waits packed until
// its window is handed over.
class ConsumerPieces final : public BefPieceConsumer {
 public:
  explicit ConsumerPieces(const BefRecordConsumer& consumer) : consumer_(consumer), kept_(bef_piece_slots()) {}
  void record(std::size_t slot, BefRecord& record, std::uint32_t) override { kept_[slot].append(record); }
  void take_pieces(std::size_t count) override {
    BefRecord r;
    for (std::size_t slot = 0; slot < count; ++slot) {
      for (std::size_t i = 0; i < kept_[slot].size(); ++i) {
        kept_[slot].unpack(i, r);
        consumer_(std::move(r));
      }
      kept_[slot].clear();
    }
  }

 private:
  const BefRecordConsumer& consumer_;
  std::vector<PackedBefRecords> kept_;
};

}  // namespace

std::optional<BefRecord> decode_bef_parquet_row(const Columns& c, std::int64_t row, const BefColumnMap& map) {
  auto person = identifier_value(c, map.person_id, row);
  if (!person) return std::nullopt;
  const BefBatchCells cells(c, map);
  BefRecord r;
  r.person_id = std::move(*person);
  r.age = cells.integer(BefField::age, row);
  r.birth_date = date_value(c, map.at(BefField::birth_date), row);
  for (std::size_t f = 0; f < kBefFieldCount; ++f) decode_bef_parquet_field(cells, static_cast<BefField>(f), row, r);
  return r;
}

std::optional<MfrRecord> decode_mfr_parquet_row(const Columns& c, std::int64_t row, const MfrColumnMap& m,
                                                std::optional<std::size_t> year_position,
                                                std::optional<std::int32_t> default_year) {
  auto person = identifier_value(c, m.person_id, row);
      if (!person) return std::nullopt;
      std::optional<std::int32_t> year = int32_value(c, year_position, row);
      if (!year && m.birth_date) {
        if (auto d = date_value(c, m.birth_date, row)) {
          year = static_cast<std::int32_t>(year_of(*d));
        } else if (auto t = text_value(c, m.birth_date, row)) {
          year = parse_flexible_date(*t);
        }
        if (!year) return std::nullopt;
      } else if (!year) {
        year = default_year;
      }
      if (!year) return std::nullopt;
      MfrRecord r;
      r.person_id = std::move(*person);
      r.year = *year;
      r.mother_id = identifier_value(c, m.mother_id, row);
      r.father_id = identifier_value(c, m.father_id, row);
      auto i = [&](std::optional<std::size_t> p) { return int32_value(c, p, row); };
      r.parity = i(m.parity);
      r.births_count = i(m.births_count);
      r.multiple_birth_number = i(m.multiple_birth_number);
      r.multiple_birth_flag = i(m.multiple_birth_flag);
      r.gestational_age_days =
          gestational_age_days(i(m.gestational_days), i(m.gestational_weeks), i(m.gestational_days_after_weeks));
      r.birth_weight_grams = i(m.birth_weight_grams);
      r.apgar_score_5min = i(m.apgar_score_5min);
      r.maternal_age = i(m.maternal_age);
      r.paternal_age = i(m.paternal_age);
      r.source_table = text_value(c, m.source_table, row);
  return r;
}

ParquetBatchStatus decode_bef_parquet_batch(const BefReadContext& context, const ParquetRegisterBatch& batch,
                                            std::uint64_t first_row) {
  context.skip_log->rows_read.fetch_add(static_cast<std::uint64_t>(batch.num_rows));
  ParquetBatchStatus status;
  for_each_kept_bef_parquet_row(batch, context.columns, *context.filter,
                                [&](std::int64_t row, BefRecord& r, std::uint32_t) {
                                  if (!status) return;
                                  status = push_parquet(context.register_text, context.sink, std::move(r),
                                                        first_row + static_cast<std::uint64_t>(row));
                                });
  return status;
}

ParquetBatchStatus decode_mfr_parquet_batch(const MfrReadContext& context, const ParquetRegisterBatch& batch,
                                            std::uint64_t first_row) {
  const MfrColumns& columns = context.columns;
  for (std::int64_t row = 0; row < batch.num_rows; ++row) {
    context.skip_log->rows_read.fetch_add(1);
    auto r = decode_mfr_parquet_row(batch.columns, row, columns.map, columns.year, columns.default_year);
    if (!r || !keep_mfr_record(*context.filter, *r)) continue;
    KORVANE_RETURN_IF_ERROR(push_parquet(context.register_text, context.sink, std::move(*r),
                                         first_row + static_cast<std::uint64_t>(row)));
  }
  return {};
}

// ---- Readers ---------------------------------------------------------------------------------------

namespace {

// Most rows of a population snapshot are of ages outside the filter's window,
// and such a row is dropped whatever else it holds: it is passed over before
// it is decoded, on its age cell alone, and `count` counts it as the row
// callback would have (a row read, nothing kept). A missing or unreadable age
// leaves the row to the birth date, so the row is decoded. The hook is taken
// off when the scan is done.
class BefAgeSkip {
 public:
  template <class Count>
  BefAgeSkip(SasSource& source, const BefColumnMap& map, const BefKeepFilter& filter, Count count) : source_(source) {
    const auto age = map.at(BefField::age);
    const auto birth = map.at(BefField::birth_date);
    const std::size_t columns = source.column_names().size();
    // The key fields decoded for a row must all be in it: a position beyond
    // the row is a decoding failure that is reported, never passed over.
    if ((!filter.min_age && !filter.max_age) || !age || *age >= columns || map.person_id >= columns ||
        (birth && *birth >= columns)) {
      return;
    }
    position_ = *age;
    const auto rejects = [&filter, count](const SasCell& cell) {
      const auto years = sas_value_to_i32_lenient(cell);
      if (!years || !bef_age_rejects(filter, *years)) return false;
      count();
      return true;
    };
    if (source.skip_rows_by_number(*position_, rejects)) return;
    // An age stored as text: the hook gets it as the decoder gives it.
    source.skip_rows_by_text(*position_, [rejects](std::string_view text) { return rejects(SasCell::of_text(text)); });
  }
  ~BefAgeSkip() {
    if (position_) source_.skip_rows_by_number(*position_, nullptr);
  }
  BefAgeSkip(const BefAgeSkip&) = delete;
  BefAgeSkip& operator=(const BefAgeSkip&) = delete;

 private:
  SasSource& source_;
  std::optional<std::size_t> position_;
};

}  // namespace

RegisterResult<std::vector<BefRecord>> read_bef_sas(SasSource& source, const BefKeepFilter& filter,
                                                    const BefAliases& aliases, BefPieceConsumer& pieces) {
  constexpr std::string_view reg = kBefRegister;
  const auto map = resolve_bef_columns(ColumnIndex::build(source.column_names()), aliases);
  if (!map) return std::unexpected(carried_map_failure(reg, map.error()));
  SkipLog log;
  // The kept records wait packed, per scan thread, until the scan is done.
  tbb::enumerable_thread_specific<SasKeptRecords> kept;
  const BefAgeSkip skip(source, *map, filter, [&kept] { ++kept.local().rows; });
  auto scanned = source.scan(sas_scan_threads(), [&](SasRow row, std::uint64_t ordinal) -> SasRowStatus {
    SasKeptRecords& mine = kept.local();
    ++mine.rows;
    auto rec = decode_bef_row_key(row, *map);
    if (!rec) return row_error(reg, log, row_read_error(rec.error()));
    if (!*rec) return {};
    std::uint32_t number = TextIndex::kAbsent;
    if (!keep_bef_key(filter, (*rec)->person_id, (*rec)->age, (*rec)->birth_date, number)) return {};
    if (auto rest = decode_bef_row_rest(row, *map, **rec); !rest) {
      return row_error(reg, log, row_read_error(rest.error()));
    }
    mine.ordinals.push_back(ordinal);
    mine.numbers.push_back(number);
    mine.records.append(**rec);
    return {};
  });
  pieces.scan_done();
  if (!scanned) return std::unexpected(sas_scan_error(reg, scanned.error().text));
  for (const auto& k : kept) log.rows_read.fetch_add(k.rows);
  if (auto budget = check_skip_budget(log); !budget) return std::unexpected(budget_error(reg, budget.error()));
  hand_over_in_pieces(kept, pieces);
  return std::vector<BefRecord>();
}

RegisterResult<std::vector<BefRecord>> read_bef_sas(SasSource& source, const BefKeepFilter& filter,
                                                    const BefAliases& aliases,
                                                    const std::function<void(BefRecord&&)>* consumer) {
  constexpr std::string_view reg = kBefRegister;
  if (consumer) {
    ConsumerPieces pieces(*consumer);
    return read_bef_sas(source, filter, aliases, pieces);
  }
  const auto map = resolve_bef_columns(ColumnIndex::build(source.column_names()), aliases);
  if (!map) return std::unexpected(carried_map_failure(reg, map.error()));
  SkipLog log;
  UnorderedRecordSink<BefRecord> sink;
  const BefReadContext context{reg, &log, *map, &filter, sink};
  const BefAgeSkip skip(source, *map, filter, [&log] { log.rows_read.fetch_add(1); });
  return run_sas_read(reg, source, &log, sink,
                      [&](SasRow row, std::uint64_t ordinal) { return decode_bef_sas_row(context, row, ordinal); });
}

RegisterResult<std::vector<MfrRecord>> read_mfr_sas(SasSource& source, const std::filesystem::path& path,
                                                    const MfrKeepFilter& filter) {
  constexpr std::string_view reg = kMfrRegister;
  const auto columns = resolve_mfr_columns(ColumnIndex::build(source.column_names()), path);
  if (!columns) return std::unexpected(carried_map_failure(reg, columns.error()));
  SkipLog log;
  UnorderedRecordSink<MfrRecord> sink;
  const MfrReadContext context{reg, &log, *columns, &filter, sink};
  return run_sas_read(reg, source, &log, sink,
                      [&](SasRow row, std::uint64_t ordinal) { return decode_mfr_sas_row(context, row, ordinal); });
}

namespace {
// The rows of a snapshot whose stored age does not reject them (a missing
// age leaves the row to the birth date), when the age column holds 32-bit
// integers; none for another column type, whose cells are converted row by
// row.
std::shared_ptr<const columnar::RowFilter> bef_age_row_filter(const ParquetRegisterFile& f, const BefColumnMap& map,
                                                              const BefKeepFilter& filter) {
  const auto age = map.at(BefField::age);
  if (!age || (!filter.min_age && !filter.max_age)) return nullptr;
  if (f.types[*age].id != columnar::TypeId::Int32) return nullptr;
  auto out = std::make_shared<columnar::RowFilter>();
  out->column = *age;
  out->select = [&filter](const columnar::Array& ages, std::vector<std::uint32_t>& rows) {
    const std::int64_t n = ages.length();
    rows.reserve(static_cast<std::size_t>(n / 8));
    const std::int32_t* values = n > 0 ? ages.values<std::int32_t>() : nullptr;
    const std::uint8_t* valid = ages.validity();
    for (std::int64_t i = 0; i < n; ++i) {
      if ((valid && valid[i] == 0) || !bef_age_rejects(filter, values[i])) rows.push_back(static_cast<std::uint32_t>(i));
    }
  };
  return out;
}

ParquetResult<std::vector<BefRecord>> read_bef_parquet_into(const std::filesystem::path& path, const BefKeepFilter& filter,
                                                       const BefAliases& aliases,
                                                       BefPieceConsumer* pieces) {
  constexpr std::string_view reg = kBefRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<BefRecord>> {
    const auto map = resolve_bef_columns(f.index, aliases);
    if (!map) return std::unexpected(carried_map_failure(reg, map.error()));
    using F = BefField;
    const auto at = [&](F field) { return map->at(field); };
    const std::vector<TypedColumn> typed = {
        {map->person_id, FieldShape::Identifier}, {at(F::sex), FieldShape::Int32OrText},
         {at(F::age), FieldShape::Int32}, {at(F::birth_date), FieldShape::Date},
         {at(F::civil_status), FieldShape::Text}, {at(F::municipality), FieldShape::Text},
         {at(F::region), FieldShape::Text}, {at(F::household_size), FieldShape::Int32},
         {at(F::household_children), FieldShape::Int32}, {at(F::family_size), FieldShape::Int32},
         {at(F::family_children), FieldShape::Int32}, {at(F::household_type), FieldShape::Int32},
         {at(F::family_type), FieldShape::Int32}, {at(F::family_id), FieldShape::Text},
         {at(F::fm_mark), FieldShape::Int32}, {at(F::spouse_id), FieldShape::Identifier},
         {at(F::cohabiting_partner_id), FieldShape::Identifier}, {at(F::mother_id), FieldShape::Identifier},
         {at(F::father_id), FieldShape::Identifier}, {at(F::origin_country), FieldShape::Int32},
         {at(F::ie_type), FieldShape::Int32}, {at(F::citizenship), FieldShape::Int32},
         {at(F::residence_from), FieldShape::Date}, {at(F::civil_status_from), FieldShape::Date},
         {at(F::family_position), FieldShape::Int32}, {at(F::cpr_check), FieldShape::Text},
         {at(F::cpr_type), FieldShape::Text}, {at(F::version), FieldShape::Int32}};
    std::vector<std::size_t> mapped;
    KORVANE_RETURN_IF_ERROR(check_column_types(reg, path, f, mapped, typed));
    const std::vector<std::size_t> converted = converted_integer_columns(f, typed);
    SkipLog log;
    if (pieces) {
      // Each batch of a window is decoded into its piece on the pool; the
      // window's pieces are handed over in order. Rows whose stored age
      // rejects them are left out as the file is read (only the rest is
      // decoded); the keep rule then runs on the rows that remain.
      const std::size_t slots = bef_piece_slots();
      auto streamed = stream_batches_in_order(
          reg, path, f, std::move(mapped),
          [&](const ParquetRegisterBatch& batch, std::uint64_t, std::size_t slot) -> ParquetBatchStatus {
            if (slot >= slots) return std::unexpected(decoder_fatal_error(reg, "batch window overflow"));
            KORVANE_RETURN_IF_ERROR(check_whole_numbers(reg, path, f, batch, converted));
            for_each_kept_bef_parquet_row(batch, *map, filter, [&](std::int64_t, BefRecord& r, std::uint32_t number) {
              pieces->record(slot, r, number);
            });
            return {};
          },
          [&](std::size_t count) { pieces->take_pieces(count); }, bef_age_row_filter(f, *map, filter));
      KORVANE_RETURN_IF_ERROR(streamed);
      log.rows_read.fetch_add(static_cast<std::uint64_t>(f.file->num_rows()));
      if (auto budget = check_skip_budget(log); !budget) return std::unexpected(budget_error(reg, budget.error()));
      return std::vector<BefRecord>();
    }
    UnorderedRecordSink<BefRecord> sink;
    const BefReadContext context{reg, &log, *map, &filter, sink};
    return decode_batches(reg, path, f, std::move(mapped), &log, sink,
                          [&](const ParquetRegisterBatch& batch, std::uint64_t first_row) -> ParquetBatchStatus {
                            KORVANE_RETURN_IF_ERROR(check_whole_numbers(reg, path, f, batch, converted));
                            return decode_bef_parquet_batch(context, batch, first_row);
                          });
  });
}

}  // namespace

ParquetResult<std::vector<BefRecord>> read_bef_parquet(const std::filesystem::path& path, const BefKeepFilter& filter,
                                                       const BefAliases& aliases,
                                                       const std::function<void(BefRecord&&)>* consumer) {
  if (!consumer) return read_bef_parquet_into(path, filter, aliases, nullptr);
  ConsumerPieces pieces(*consumer);
  return read_bef_parquet_into(path, filter, aliases, &pieces);
}

ParquetResult<std::vector<BefRecord>> read_bef_parquet(const std::filesystem::path& path, const BefKeepFilter& filter,
                                                       const BefAliases& aliases, BefPieceConsumer& pieces) {
  return read_bef_parquet_into(path, filter, aliases, &pieces);
}

ParquetResult<std::vector<MfrRecord>> read_mfr_parquet(const std::filesystem::path& path, const MfrKeepFilter& filter) {
  constexpr std::string_view reg = kMfrRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<MfrRecord>> {
    const auto cols = resolve_mfr_columns(f.index, path);
    if (!cols) return std::unexpected(carried_map_failure(reg, cols.error()));
    const MfrColumnMap& m = cols->map;
    const std::vector<TypedColumn> typed = {
        {m.person_id, FieldShape::Identifier}, {m.mother_id, FieldShape::Identifier},
         {m.father_id, FieldShape::Identifier}, {cols->year, FieldShape::Int32}, {m.birth_date, FieldShape::Date},
         {m.parity, FieldShape::Int32OrText}, {m.births_count, FieldShape::Int32OrText},
         {m.multiple_birth_number, FieldShape::Int32OrText}, {m.multiple_birth_flag, FieldShape::Int32OrText},
         {m.gestational_days, FieldShape::Int32OrText}, {m.gestational_weeks, FieldShape::Int32OrText},
         {m.gestational_days_after_weeks, FieldShape::Int32OrText}, {m.birth_weight_grams, FieldShape::Int32OrText},
         {m.apgar_score_5min, FieldShape::Int32OrText}, {m.maternal_age, FieldShape::Int32OrText},
         {m.paternal_age, FieldShape::Int32OrText}, {m.source_table, FieldShape::Text}};
    std::vector<std::size_t> mapped;
    KORVANE_RETURN_IF_ERROR(check_column_types(reg, path, f, mapped, typed));
    const std::vector<std::size_t> converted = converted_integer_columns(f, typed);
    SkipLog log;
    UnorderedRecordSink<MfrRecord> sink;
    const MfrReadContext context{reg, &log, *cols, &filter, sink};
    return decode_batches(reg, path, f, std::move(mapped), &log, sink,
                          [&](const ParquetRegisterBatch& batch, std::uint64_t first_row) -> ParquetBatchStatus {
                            KORVANE_RETURN_IF_ERROR(check_whole_numbers(reg, path, f, batch, converted));
                            return decode_mfr_parquet_batch(context, batch, first_row);
                          });
  });
}

RegisterResult<std::vector<BefRecord>> read_bef_file(const std::filesystem::path& path, const BefKeepFilter& filter,
                                                     const BefAliases& aliases) {
  return dispatch(
      kBefRegister, path, false, [&](SasSource& s) { return read_bef_sas(s, filter, aliases); },
      [&]() { return read_bef_parquet(path, filter, aliases); });
}

RegisterResult<void> for_each_bef_record(const std::filesystem::path& path, const BefKeepFilter& filter,
                                         const BefRecordConsumer& consumer) {
  auto done = dispatch(
      kBefRegister, path, false, [&](SasSource& s) { return read_bef_sas(s, filter, {}, &consumer); },
      [&]() { return read_bef_parquet(path, filter, {}, &consumer); });
  KORVANE_RETURN_IF_ERROR(done);
  return {};
}

std::size_t bef_piece_slots() { return decode_window(); }

RegisterResult<void> for_each_bef_piece(const std::filesystem::path& path, const BefKeepFilter& filter,
                                        BefPieceConsumer& pieces) {
  auto done = dispatch(
      kBefRegister, path, false, [&](SasSource& s) { return read_bef_sas(s, filter, {}, pieces); },
      [&]() { return read_bef_parquet(path, filter, {}, pieces); });
  KORVANE_RETURN_IF_ERROR(done);
  return {};
}

RegisterResult<std::vector<MfrRecord>> read_mfr_file(const std::filesystem::path& path, const MfrKeepFilter& filter) {
  return dispatch(
      kMfrRegister, path, false, [&](SasSource& s) { return read_mfr_sas(s, path, filter); },
      [&]() { return read_mfr_parquet(path, filter); });
}

}  // namespace korvane::registers
