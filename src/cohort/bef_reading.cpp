/*
 * Reads one register snapshot and turns its records into cohort base batches, with check counters
 * gathered on the way. The file extension picks the path: CSV rows are parsed here into a full
 * list and then batched one by one, while other formats are streamed by the register reader into
 * SnapshotPieces. On both paths a record passes the birth year test, is counted, has its geography
 * recoded and is then appended. Finished batches go to the sink if there is one, otherwise into
 * SnapshotBuild.
 */
#include "cohort/bef_reading.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "columnar/csv.h"
#include "registers/bef_mfr.h"
#include "registers/conversions.h"
#include "registers/geography.h"
#include "registers/read_errors.h"
#include "registers/register_readers.h"
#include "registers/text.h"

namespace korvane::cohort {
namespace {

using registers::BefField;
using registers::BefRecord;

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// characters stay intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// CSV header names of each field, in record order after the person.
const std::array<std::vector<std::string_view>, registers::kBefFieldCount>& csv_aliases() {
  // The entries must stand in the order of the BefField values, because read_bef_csv fills pos by
  // this index and looks it up by the enum value. An entry out of place would silently load one
  // field from another's column.
  static const std::array<std::vector<std::string_view>, registers::kBefFieldCount> aliases = {{
      {"KOEN", "sex"},
      {"ALDER", "age"},
      {"FOED_DAG", "birth_date"},
      {"CIVST", "civil_status"},
      {"KOM", "municipality"},
      {"REG", "region"},
      {"ANTPERSH", "household_size"},
      {"ANTBOERNH", "household_children"},
      {"ANTPERSF", "family_size"},
      {"ANTBOERNF", "family_children"},
      {"HUSTYPE", "household_type"},
      {"FAMILIE_TYPE", "family_type"},
      {"FAMILIE_ID", "family_id"},
      {"FM_MARK", "fm_mark"},
      {"AEGTE_ID", "spouse_id"},
      {"SAMBO_ID", "cohabiting_partner_id", "cohabiting_id"},
      {"MOR_ID", "mother_id"},
      {"FAR_ID", "father_id"},
      {"OPR_LAND", "origin_country"},
      {"IE_TYPE", "ie_type"},
      {"STATSB", "citizenship"},
      {"BOP_VFRA", "residence_from"},
      {"CIV_VFRA", "civil_status_from"},
      {"PLADS", "family_position"},
      {"CPRTJEK", "cpr_check"},
      {"CPRTYPE", "cpr_type"},
      {"VERSION", "version"},
  }};
  return aliases;
}

// The leftmost header equal (trimmed, lower-cased) to any alias.
std::optional<std::size_t> csv_header_position(const std::vector<std::string>& lowered,
                                               const std::vector<std::string_view>& aliases) {
  // Headers form the outer loop, so column order beats alias order: with the headers "cpr,pnr" the
  // person column is 0, although PNR is the first alias. The caller passes headers already trimmed
  // and lower-cased; only the aliases are lowered here.
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    for (auto a : aliases) {
      if (lowered[i] == ascii_lower(a)) return i;
    }
  }
  return std::nullopt;
}

// A blank cell counts as absent, so text fields never hold an empty string.
std::optional<std::string> csv_text(std::string_view v) {
  const auto t = registers::trim_ws(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Loads the whole file into memory, keeping the rows that pass the person and age filters, in file
// order. An error while reading any row discards the rows gathered so far.
std::expected<std::vector<BefRecord>, BefSourceError> read_bef_csv(const std::filesystem::path& path,
                                                                   std::optional<registers::Date> reference_date,
                                                                   std::optional<std::int32_t> min_age,
                                                                   std::optional<std::int32_t> max_age,
                                                                   const registers::PersonSet* persons) {
  // Opening the file once beforehand lets a failure carry the system's own reason from errno; the
  // file is closed again before the CSV reader opens it.
  if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    return std::unexpected(
        BefSourceError::io(fmt::format("csv_open {}: {}", path.string(), std::error_code(errno, std::generic_category()).message())));
  }
  auto reader = columnar::CsvReader::open(path);
  if (!reader) {
    return std::unexpected(BefSourceError::io(fmt::format("failed reading BEF CSV headers: {}", reader.error().to_string())));
  }
  registers::warn_if_not_comma_separated(*reader, "study_kvr_prepare::cohort");
  std::vector<std::string> lowered;
  for (const auto& h : reader->header()) lowered.push_back(ascii_lower(registers::trim_ws(h)));
  const auto person = csv_header_position(lowered, {"PNR", "person_id", "CPR"});
  // The person column is the only required one. Any other missing column leaves its position
  // empty, and its field is then unset in every record.
  if (!person) return std::unexpected(BefSourceError::missing_column("PNR"));
  std::array<std::optional<std::size_t>, registers::kBefFieldCount> pos{};
  for (std::size_t i = 0; i < registers::kBefFieldCount; ++i) pos[i] = csv_header_position(lowered, csv_aliases()[i]);

  std::vector<BefRecord> out;
  std::vector<std::string_view> fields;
  while (true) {
    auto more = reader->next(fields);
    if (!more) return std::unexpected(BefSourceError::io(fmt::format("failed reading BEF CSV row: {}", more.error().to_string())));
    if (!*more) break;
    // A column missing from the header and a row too short to reach it both give an absent cell,
    // so a short row is not an error here.
    const auto cell = [&](std::optional<std::size_t> p) -> std::optional<std::string_view> {
      if (!p || *p >= fields.size()) return std::nullopt;
      return fields[*p];
    };
    const auto id = cell(person);
    if (!id) continue;
    const auto trimmed = registers::trim_ws(*id);
    if (trimmed.empty()) continue;
    // A null set means no person filter, whereas an empty set rejects every row.
    if (persons && (persons->empty() || !persons->contains(trimmed))) continue;
    BefRecord r;
    r.person_id = std::string(trimmed);
    // The enum value serves directly as the index into pos.
    const auto at = [&](BefField f) { return cell(pos[static_cast<std::size_t>(f)]); };
    const auto integer = [&](BefField f) -> std::optional<std::int32_t> {
      const auto v = at(f);
      return v ? registers::parse_lenient_i32(*v) : std::nullopt;
    };
    const auto date = [&](BefField f) -> std::optional<registers::Date> {
      const auto v = at(f);
      return v ? registers::parse_date_text(*v) : std::nullopt;
    };
    const auto text = [&](BefField f) -> std::optional<std::string> {
      const auto v = at(f);
      return v ? csv_text(*v) : std::nullopt;
    };
    if (const auto s = at(BefField::sex)) r.sex = registers::sex_from_text(*s);
    r.age = integer(BefField::age);
    r.birth_date = date(BefField::birth_date);
    r.civil_status = text(BefField::civil_status);
    r.municipality = text(BefField::municipality);
    r.region = text(BefField::region);
    r.household_size = integer(BefField::household_size);
    r.household_children = integer(BefField::household_children);
    r.family_size = integer(BefField::family_size);
    r.family_children = integer(BefField::family_children);
    r.household_type = integer(BefField::household_type);
    r.family_type = integer(BefField::family_type);
    r.family_id = text(BefField::family_id);
    r.fm_mark = integer(BefField::fm_mark);
    r.spouse_id = text(BefField::spouse_id);
    r.cohabiting_partner_id = text(BefField::cohabiting_partner_id);
    r.mother_id = text(BefField::mother_id);
    r.father_id = text(BefField::father_id);
    r.origin_country = integer(BefField::origin_country);
    r.ie_type = integer(BefField::ie_type);
    r.citizenship = integer(BefField::citizenship);
    r.residence_from = date(BefField::residence_from);
    r.civil_status_from = date(BefField::civil_status_from);
    r.family_position = integer(BefField::family_position);
    r.cpr_check = text(BefField::cpr_check);
    r.cpr_type = text(BefField::cpr_type);
    r.version = integer(BefField::version);
    // This check receives the record itself, so it runs only after the age and birth date have
    // been filled in.
    if (!registers::age_year_bounds(r, reference_date, min_age, max_age)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// Gives the same kind of record list for every format. For CSV the filter's settings are passed
// one by one and person_index is not used; other files go to the register reader with the whole
// filter, and its error is converted to BefSourceError.
std::expected<std::vector<BefRecord>, BefSourceError> read_bef_records(const std::filesystem::path& path,
                                                                       const registers::BefKeepFilter& filter) {
  if (ascii_lower(path.extension().string()) == ".csv") {
    return read_bef_csv(path, filter.reference_date, filter.min_age, filter.max_age, filter.persons);
  }
  auto records = registers::read_bef_file(path, filter);
  KORVANE_RETURN_IF_ERROR_WITH(records, BefSourceError::from_field_error);
  return std::move(*records);
}

// Both year limits are inclusive, and an unset limit is not tested: with 1990 and 2000, births in
// 1990 and 2000 pass and 2001 does not. A record without a birth date is refused even when no
// limits are set.
bool writes_cohort_row(const BefRecord& record, const SnapshotSettings& settings) {
  if (!record.birth_date) return false;
  const std::int64_t year = record.birth_date->year;
  if (settings.data_start_year && year < *settings.data_start_year) return false;
  if (settings.data_end_year && year > *settings.data_end_year) return false;
  return true;
}

namespace {

// Keeps a finished batch of a snapshot, or hands it to the sink.
Status keep_batch(columnar::RecordBatch batch, SnapshotBatchSink* sink, SnapshotBuild& out) {
  // With a sink the batch moves to it and out.batches stays empty.
  if (sink) return sink->take(std::move(batch));
  out.batches.push_back(std::move(batch));
  return {};
}

// The kept records of a SAS7BDAT or Parquet snapshot, piece by piece: each
// piece becomes one cohort base batch, built on the thread that fills the
// piece, with check counters of its own; the batches follow one another in
// file row order, each handed on as soon as its window is complete.
class SnapshotPieces final : public registers::BefPieceConsumer {
 public:
  // Settings, schema and out are kept as references, so they must outlive this object.
  SnapshotPieces(const SnapshotSettings& settings, const columnar::SchemaPtr& schema, registers::Date reference_date,
                 bool numbers_known, SnapshotBatchSink* sink, SnapshotBuild& out)
      : settings_(settings),
        schema_(schema),
        reference_date_(reference_date),
        reference_day_(static_cast<std::int32_t>(registers::epoch_days(reference_date))),
        numbers_known_(numbers_known),
        sink_(sink),
        out_(out) {
    // One slot for each piece index the reader may use; the vector is never resized afterwards, so
    // record() can reach its slot without a lock.
    slots_.resize(registers::bef_piece_slots());
    for (Slot& slot : slots_) slot.counters = out_.counters.piece();
  }

  // Touches only the slot of its own piece, which lets different pieces be filled on different
  // threads. Calls for the same index must not overlap, nor may take_pieces run at the same time.
  void record(std::size_t index, BefRecord& record, std::uint32_t person_number) override {
    if (!writes_cohort_row(record, settings_)) return;
    Slot& slot = slots_[index];
    // Counting comes before the recoding below, so the counters see the geography codes as they
    // were read.
    slot.counters.observe(record, numbers_known_ ? std::optional<std::uint32_t>(person_number) : std::nullopt);
    // The record is the reader's to reuse: it is recoded in place and
    // appended from there, its texts keeping their room.
    registers::recode_geography(
        registers::GeographyFields{record.municipality, record.region, record.version, reference_date_});
    slot.builders.append(record, reference_day_);
  }

  // Empties the first count slots in index order, which keeps the batches in file row order
  // however the threads finished. Counters are merged and builders emptied even after a failure,
  // leaving each slot ready for the next window.
  void take_pieces(std::size_t count) override {
    for (std::size_t index = 0; index < count; ++index) {
      Slot& slot = slots_[index];
      out_.counters.merge(std::move(slot.counters));
      // The old counters were moved away by the merge, so the slot needs a new set before it is
      // filled again.
      slot.counters = out_.counters.piece();
      // Taken before finish(), which empties the builders.
      const auto rows = static_cast<std::uint64_t>(slot.builders.rows());
      if (rows == 0) continue;
      // The builders start empty again even after a failure; the batch is then dropped.
      auto batch = slot.builders.finish(schema_);
      // Only the first failure is kept, and no later batch is passed on, so the sink never
      // receives rows beyond a gap.
      if (failure_) continue;
      if (!batch) {
        failure_ = BefSourceError::io(batch.error().to_string());
        continue;
      }
      out_.records = add_saturating(out_.records, rows);
      if (auto kept = keep_batch(std::move(*batch), sink_, out_); !kept) {
        failure_ = BefSourceError::io(kept.error().to_string());
      }
    }
  }

  void scan_done() override {
    if (sink_) sink_->scan_done();
  }

  // take_pieces returns nothing, so errors wait here; the caller must look once the scan has
  // ended.
  const std::optional<BefSourceError>& failure() const { return failure_; }

 private:
  struct Slot {
    // Each batch takes the room the last one of its slot took.
    CohortBaseColumnBuilders builders = CohortBaseColumnBuilders::with_capacity(0);
    BefSnapshotQcCounters counters;
  };
  const SnapshotSettings& settings_;
  const columnar::SchemaPtr& schema_;
  registers::Date reference_date_;
  // Computed once in the constructor, since every appended row of the snapshot carries the same
  // day.
  std::int32_t reference_day_;
  bool numbers_known_;
  SnapshotBatchSink* sink_;
  SnapshotBuild& out_;
  std::vector<Slot> slots_;
  std::optional<BefSourceError> failure_;
};

}  // namespace

// Chooses between the streaming path and the CSV path. On an error the partly filled SnapshotBuild
// is dropped, but batches already handed to the sink stay with it.
std::expected<SnapshotBuild, BefSourceError> build_snapshot_batches(const BefSnapshot& snapshot,
                                                                    const SnapshotSettings& settings,
                                                                    const columnar::SchemaPtr& schema,
                                                                    SnapshotBatchSink* sink) {
  registers::BefKeepFilter filter;
  filter.persons = settings.universe;
  filter.person_index = settings.universe_index;
  filter.reference_date = snapshot.reference_date;
  filter.min_age = settings.min_age;
  filter.max_age = settings.max_age;
  SnapshotBuild out;
  // Must come before SnapshotPieces is constructed, because its slots take their counters from
  // out.counters.
  if (!settings.keep_person_ids) out.counters.numbered = settings.universe_index;
  if (ascii_lower(snapshot.path.extension().string()) != ".csv") {
    // The reader finds each kept identifier's number in the universe table:
    // the counters take it from there when they number by the same table.
    const bool numbers_known = filter.person_index != nullptr && filter.person_index == out.counters.numbered;
    // When the reader numbers persons by another table than the counters, or by none,
    // numbers_known is false and record() passes no number on.
    SnapshotPieces pieces(settings, schema, snapshot.reference_date, numbers_known, sink, out);
    auto read = registers::for_each_bef_piece(snapshot.path, filter, pieces);
    KORVANE_RETURN_IF_ERROR_WITH(read, BefSourceError::from_field_error);
    // The reader can finish without error although a batch failed to build or was refused by the
    // sink, so this second check is needed.
    if (pieces.failure()) return std::unexpected(*pieces.failure());
    return out;
  }
  auto records = read_bef_csv(snapshot.path, filter.reference_date, filter.min_age, filter.max_age, filter.persons);
  KORVANE_RETURN_IF_ERROR(records);
  // batch_rows sets the batch size on this path only; the streaming path makes one batch from each
  // non-empty piece.
  CohortBaseBatcher batcher(schema, settings.batch_rows);
  // Each kept record, in file row order, becomes a row of the current batch.
  // One row object serves every record, so its texts keep their room.
  CohortBaseRow row;
  row.reference_date = snapshot.reference_date;
  for (BefRecord& record : *records) {
    if (!writes_cohort_row(record, settings)) continue;
    // Must stay ahead of the next line, which moves the record's contents away.
    out.counters.observe(record);
    // Assigns only the BefRecord part of the row, so the reference date set before the loop
    // remains.
    static_cast<BefRecord&>(row) = std::move(record);
    registers::recode_geography(row);
    auto full = batcher.append(row);
    if (!full) return std::unexpected(BefSourceError::io(full.error().to_string()));
    out.records = add_saturating(out.records, 1);
    // Most appends merely add to the current batch; a value here means one has just been completed
    // and must be passed on before the next row.
    if (*full) {
      if (auto kept = keep_batch(std::move(**full), sink, out); !kept) {
        return std::unexpected(BefSourceError::io(kept.error().to_string()));
      }
    }
  }
  // Hands over the rows left in the last, incomplete batch; without this call they would be lost.
  // An empty result means that nothing was pending.
  auto rest = batcher.flush();
  if (!rest) return std::unexpected(BefSourceError::io(rest.error().to_string()));
  if (*rest) {
    if (auto kept = keep_batch(std::move(**rest), sink, out); !kept) {
      return std::unexpected(BefSourceError::io(kept.error().to_string()));
    }
  }
  return out;
}

}  // namespace korvane::cohort
