/*
 * Writes and reads back the parquet artifacts for LPR2 admissions and diagnoses and for LPR3
 * diagnoses and raw contacts. Each artifact has a schema, an enum giving its column positions, a
 * writer that fills one builder per column, and a reader that looks columns up by name. The
 * writers are wrapped as jobs for the group writer, which runs them in parallel and puts the files
 * in place in list order. The readers share one row loop that gives up on a file lacking a
 * required column but skips single rows lacking a required cell.
 */
#include "lpr/lpr_diagnosis_artifacts.h"

#include <algorithm>
#include <cstdint>

#include "columnar/builder.h"
#include "lpr/lpr_artifact_files.h"

namespace korvane::lpr {

namespace {

using columnar::DataType;
using columnar::Field;
using columnar::TimeUnit;
using registers::Columns;

// Text columns state whether they may hold nulls. The date and timestamp helpers below make their
// columns nullable, since those values are optional in the records.
Field text(std::string name, bool nullable) { return Field{std::move(name), DataType::utf8(), nullable, {}}; }
Field date(std::string name) { return Field{std::move(name), DataType::date32(), true, {}}; }
Field stamp(std::string name) { return Field{std::move(name), DataType::timestamp(TimeUnit::Milli), true, {}}; }

void put(columnar::StringBuilder& b, const registers::OptionalShortText& v) { append_optional_text(b, v); }
// The overloads of put are picked by builder type, so a writer makes the same call for an optional
// text, date or timestamp. Each call appends exactly one entry, a null when there is no value,
// which keeps the columns of a chunk equally long.
void put(columnar::Date32Builder& b, const std::optional<registers::Date>& v) {
  if (v) {
    b.append(date32_days(*v));
  } else {
    b.append_null();
  }
}
// The number is in milliseconds, so the builder passed in must have been made with the millisecond
// unit.
void put(columnar::TimestampBuilder& b, const std::optional<registers::DateTime>& v) {
  if (v) {
    b.append(timestamp_millis(*v));
  } else {
    b.append_null();
  }
}

std::vector<columnar::StringBuilder> text_builders(std::size_t count, std::int64_t rows) {
  std::vector<columnar::StringBuilder> out(count);
  // Reserves room for at least 1024 rows, even when the chunk is shorter.
  for (auto& b : out) b.reserve(std::max<std::int64_t>(rows, 1024), 1024);
  return out;
}

// The names come out in schema order, which is what lets the field enums below serve as indexes
// into the looked-up positions.
std::vector<std::string> names_of(const columnar::SchemaPtr& schema) {
  std::vector<std::string> names;
  for (const auto& f : schema->fields()) names.push_back(f.name);
  return names;
}

// Fields of lpr3_diagnoses, in schema order.
struct Lpr3DiagnosisField {
  // These values index the names taken from the schema, so a column added or moved there must be
  // added or moved here too. For example, kSourceTable is 5 and source_table is the sixth field. A
  // mismatch would compile and read the wrong column.
  enum : std::size_t {
    kContactId,
    kDiagnosisCode,
    kDiagnosisType,
    kDiagnosisTypeText,
    kDiagnosisCodeType,
    kSourceTable,
    kLaterInvalidated
  };
};
// Fields of lpr3_raw_contacts, in schema order.
struct RawContactField {
  // These are positions in the schema, not in the writer's array of text builders. The two part
  // after kContactType, because dates and timestamps have builders of their own: kSourceSystem is
  // 8 here, but its builder is t[4].
  enum : std::size_t {
    kContactId,
    kPersonId,
    kEpisodeId,
    kContactType,
    kStartDate,
    kEndDate,
    kStartTimestamp,
    kEndTimestamp,
    kSourceSystem,
    kReportingSystem,
    kReferralReason,
    kReferralMethod,
    kContactReason,
    kPriority,
    kUnitAnswering,
    kUnitReferring,
    kUnitAdmitting
  };
};
// Fields of lpr2_diagnoses, in schema order.
struct Lpr2DiagnosisField {
  // The date comes last, after the four text columns, in the schema as in the writer's output.
  enum : std::size_t { kRecnum, kDiagnosisCode, kDiagnosisType, kDiagnosisSubtype, kDiagnosisDate };
};
// Fields of lpr2_admission_index, in schema order.
struct AdmissionIndexField {
  enum : std::size_t { kPersonId, kRecnum, kAdmissionDate, kDischargeDate };
};

// The positions of one artifact's columns in a batch, looked up once per
// batch in the order of the artifact's schema.
struct BatchColumns {
  // Keeps a reference to the batch's columns, not a copy, so an object of this type must not
  // outlive its batch. Looking up by name means the column order in the file does not matter.
  BatchColumns(const columnar::RecordBatch& batch, const std::vector<std::string>& names) : cols(batch.columns()) {
    for (const auto& name : names) positions.push_back(batch_column(batch, name));
  }
  // Gives none when the batch has no such column. The index itself is not checked and must be a
  // value of the enum that belongs to the names passed in.
  std::optional<std::size_t> operator[](std::size_t field) const { return positions[field]; }
  const Columns& cols;
  std::vector<std::optional<std::size_t>> positions;
};

}  // namespace

// Only the two keys are required. The discharge date is part of the schema although the writer
// below fills it with nulls.
columnar::SchemaPtr lpr2_admission_index_schema() {
  return columnar::make_schema(
      {text("person_id", false), text("recnum", false), date("admission_date"), date("discharge_date")});
}

// A diagnosis without its record number or code has no place here, while type, subtype and date
// may be null. The reader requires the same two columns.
columnar::SchemaPtr lpr2_diagnoses_schema() {
  return columnar::make_schema({text("recnum", false), text("diagnosis_code", false), text("diagnosis_type", true),
                                text("diagnosis_subtype", true), date("diagnosis_date")});
}

// The three columns that may not be null, contact_id, diagnosis_code and source_table, are the
// ones read_lpr3_diagnoses insists on. A change of nullability here needs a matching change there.
columnar::SchemaPtr lpr3_diagnoses_schema() {
  return columnar::make_schema({text("contact_id", false), text("diagnosis_code", false), text("diagnosis_type", true),
                                text("diagnosis_type_text", true), text("diagnosis_code_type", true),
                                text("source_table", false), text("later_invalidated", true)});
}

// The order of these 17 fields is repeated in RawContactField and in the array list built by
// write_raw_contacts, so all three must change together.
columnar::SchemaPtr lpr3_raw_contacts_schema() {
  return columnar::make_schema(
      {text("contact_id", false), text("person_id", false), text("episode_id", true), text("contact_type", true),
       date("start_date"), date("end_date"), stamp("start_timestamp"), stamp("end_timestamp"),
       text("source_system", true), text("reporting_system", true), text("referral_reason", true),
       text("referral_method", true), text("contact_reason", true), text("priority", true),
       text("unit_answering", true), text("unit_referring", true), text("unit_admitting", true)});
}

// Copies the lookup into records of the kind the artifact reader returns. The discharge date is
// left empty, as in the written file, so both sources give the same shape.
std::vector<registers::Lpr2AdmissionIndexEntry> admission_index_rows(const Lpr2AdmissionLookup& index) {
  std::vector<registers::Lpr2AdmissionIndexEntry> rows;
  rows.reserve(index.size());
  for (const auto& entry : index) rows.push_back({entry.person_id, entry.recnum, entry.admission_date, std::nullopt});
  return rows;
}

namespace {

using OpenWriter = Result<artifacts::ReportParquetWriter>;

OpenWriter write_admission_index(const std::filesystem::path& path, const Lpr2AdmissionLookup& index) {
  // The lookup keeps its entries in RECNUM byte order, the artifact's order.
  const auto& rows = index.entries();
  return write_artifact_chunks_open(
      path, lpr2_admission_index_schema(), rows.size(), [&](std::size_t begin, std::size_t end) {
        const auto n = static_cast<std::int64_t>(end - begin);
        auto t = text_builders(2, n);
        columnar::Date32Builder admitted, discharged;
        admitted.reserve(n);
        discharged.reserve(n);
        // The range holds positions in the whole list, while the builders start empty for each
        // chunk. A chunk for rows 1000 to 1500 thus appends 500 entries to each column.
        for (std::size_t i = begin; i < end; ++i) {
          t[0].append(rows[i].person_id);
          t[1].append(rows[i].recnum);
          put(admitted, rows[i].admission_date);
          discharged.append_null();  // the index keeps no discharge date
        }
        return std::vector<columnar::ArrayPtr>{t[0].finish(), t[1].finish(), admitted.finish(), discharged.finish()};
      });
}

OpenWriter write_lpr2_diagnoses(const std::filesystem::path& path, const Lpr2DiagnosisList& rows) {
  return write_artifact_chunks_open(path, lpr2_diagnoses_schema(), rows.size(), [&](std::size_t begin, std::size_t end) {
    const auto n = static_cast<std::int64_t>(end - begin);
    // The four text builders follow the schema order of the text columns. The date has its own
    // builder and is put last when the arrays are returned.
    auto t = text_builders(4, n);
    columnar::Date32Builder dates;
    dates.reserve(n);
    for (std::size_t i = begin; i < end; ++i) {
      const auto& r = rows[i];
      t[0].append(r.recnum);
      t[1].append(r.diagnosis_code);
      put(t[2], r.diagnosis_type);
      put(t[3], r.diagnosis_subtype);
      put(dates, r.diagnosis_date);
    }
    return std::vector<columnar::ArrayPtr>{t[0].finish(), t[1].finish(), t[2].finish(), t[3].finish(), dates.finish()};
  });
}

OpenWriter write_lpr3_diagnoses(const std::filesystem::path& path,
                                const Lpr3DiagnosisList& rows) {
  return write_artifact_chunks_open(path, lpr3_diagnoses_schema(), rows.size(), [&](std::size_t begin, std::size_t end) {
    // The seven columns are all text, so here the builder index equals the schema position and the
    // arrays can be finished in one loop.
    auto t = text_builders(7, static_cast<std::int64_t>(end - begin));
    for (std::size_t i = begin; i < end; ++i) {
      const auto& r = rows[i];
      t[0].append(r.contact_id);
      t[1].append(r.diagnosis_code);
      put(t[2], r.diagnosis_type);
      put(t[3], r.diagnosis_type_text);
      put(t[4], r.diagnosis_code_type);
      t[5].append(r.source_table);
      put(t[6], r.later_invalidated);
    }
    std::vector<columnar::ArrayPtr> out;
    for (auto& b : t) out.push_back(b.finish());
    return out;
  });
}

OpenWriter write_raw_contacts(const Lpr3RawContactList& contacts,
                              const std::filesystem::path& path) {
  return write_artifact_chunks_open(
      path, lpr3_raw_contacts_schema(), contacts.size(), [&](std::size_t begin, std::size_t end) {
        const auto n = static_cast<std::int64_t>(end - begin);
        // Thirteen text builders, two for dates and two for timestamps make up the 17 fields of
        // the schema.
        auto t = text_builders(13, n);
        columnar::Date32Builder start_date, end_date;
        // The unit must agree with both the schema's timestamp type and the millisecond values
        // that put appends.
        columnar::TimestampBuilder start_ts(TimeUnit::Milli), end_ts(TimeUnit::Milli);
        start_date.reserve(n);
        end_date.reserve(n);
        start_ts.reserve(n);
        end_ts.reserve(n);
        for (std::size_t i = begin; i < end; ++i) {
          const auto& c = contacts[i];
          t[0].append(c.contact_id);
          t[1].append(c.person_id);
          put(t[2], c.episode_id);
          put(t[3], c.contact_type);
          // Dates and timestamps are written from separate fields of the contact. Neither is
          // derived from the other, so a contact may have a date and no timestamp.
          put(start_date, c.start_date);
          put(end_date, c.end_date);
          put(start_ts, c.start_timestamp);
          put(end_ts, c.end_timestamp);
          put(t[4], c.source_system);
          put(t[5], c.reporting_system);
          put(t[6], c.referral_reason);
          put(t[7], c.referral_method);
          put(t[8], c.contact_reason);
          put(t[9], c.priority);
          put(t[10], c.unit_answering);
          put(t[11], c.unit_referring);
          put(t[12], c.unit_admitting);
        }
        // The arrays must leave in schema order, not in builder order: four texts, two dates, two
        // timestamps, then the remaining texts.
        std::vector<columnar::ArrayPtr> out{t[0].finish(),       t[1].finish(),     t[2].finish(),     t[3].finish(),
                                            start_date.finish(), end_date.finish(), start_ts.finish(), end_ts.finish()};
        // Continues with t[4], source_system, which lands at position 8 behind the eight arrays
        // above. t[12], unit_admitting, ends the list at position 16.
        for (std::size_t k = 4; k < t.size(); ++k) out.push_back(t[k].finish());
        return out;
      });
}

}  // namespace

// Writes this one file on its own, outside a group. An empty list still gives a file with the
// schema and no rows, whereas the group treats empty contacts as not due and removes the file.
Status write_lpr3_raw_contacts(const Lpr3RawContactList& contacts,
                               const std::filesystem::path& path) {
  KORVANE_ASSIGN_OR_RETURN(auto writer, write_raw_contacts(contacts, path));
  return close_artifact_chunks(writer);
}

// The jobs hold the payload by reference, so it must stay alive and unchanged until the group has
// been written. The order of the jobs is the order in which files are put in place, and so decides
// which ones are already replaced when a later one fails.
std::vector<ArtifactJob> diagnosis_artifact_jobs(const LprCachePayload& payload) {
  std::vector<ArtifactJob> jobs;
  jobs.push_back({kLpr2AdmissionIndexFile, !payload.lpr2_admission_index.empty(),
                  [&](const std::filesystem::path& path) {
                    return write_admission_index(path, payload.lpr2_admission_index);
                  }});
  // A missing list and an empty one both make the job not due. The group calls the write function
  // only for due jobs, so the dereference inside it is never reached without a list.
  jobs.push_back({kLpr2DiagnosesFile, payload.lpr2_diagnoses && !payload.lpr2_diagnoses->empty(),
                  [&](const std::filesystem::path& path) { return write_lpr2_diagnoses(path, *payload.lpr2_diagnoses); }});
  jobs.push_back({kLpr3DiagnosesFile, payload.lpr3_diagnoses && !payload.lpr3_diagnoses->empty(),
                  [&](const std::filesystem::path& path) { return write_lpr3_diagnoses(path, *payload.lpr3_diagnoses); }});
  jobs.push_back({kLpr3RawContactsFile, !payload.lpr3_raw_contacts.empty(),
                  [&](const std::filesystem::path& path) { return write_raw_contacts(payload.lpr3_raw_contacts, path); }});
  return jobs;
}

Result<std::vector<std::string>> write_diagnosis_artifacts(const std::filesystem::path& output_dir,
                                                           const LprCachePayload& payload) {
  return write_artifact_group(output_dir, diagnosis_artifact_jobs(payload));
}

// Has the same effect as a group in which none of the four jobs is due. It stops at the first file
// that cannot be removed and leaves the later ones where they are.
Status remove_stale_diagnosis_artifacts(const std::filesystem::path& output_dir) {
  for (const auto name : {kLpr2AdmissionIndexFile, kLpr2DiagnosesFile, kLpr3DiagnosesFile, kLpr3RawContactsFile}) {
    KORVANE_RETURN_IF_ERROR(remove_stale_artifact(output_dir, name));
  }
  return {};
}

namespace {

// Reads an artifact row by row: `row` returns false to give up on the file,
// and gets the batch's columns by name.
template <class T, class RowFn>
std::optional<std::vector<T>> read_rows(const std::filesystem::path& output_dir, std::string_view file,
                                        const columnar::SchemaPtr& schema, const std::vector<std::size_t>& required,
                                        RowFn&& row_fn) {
  // No file gives none, whereas a readable file without usable rows gives an empty list. Callers
  // can use the difference to decide whether to turn to another source.
  const auto path = locate_artifact(output_dir, file);
  if (!path) return std::nullopt;
  const std::vector<std::string> names = names_of(schema);
  std::vector<T> out;
  const bool ok = read_artifact_batches(*path, names, [&](const columnar::RecordBatch& batch) {
    const BatchColumns at(batch, names);
    for (const auto field : required) {
      // Returning false gives up on the whole file, not just this batch. Only the required columns
      // are tested, so a file that lacks an optional one is still read.
      if (!at[field]) return false;
    }
    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      // A row for which the function gives none is left out and reading goes on: three rows, one
      // of them with a null key, give two records in file order.
      if (auto record = row_fn(at, row)) out.push_back(std::move(*record));
    }
    return true;
  });
  // Rows gathered from earlier batches are dropped as well, so a caller never gets part of a file.
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<registers::Lpr3DiagnosisRecord>> read_lpr3_diagnoses(
    const std::filesystem::path& output_dir) {
  return read_rows<registers::Lpr3DiagnosisRecord>(
      output_dir, kLpr3DiagnosesFile, lpr3_diagnoses_schema(),
      {Lpr3DiagnosisField::kContactId, Lpr3DiagnosisField::kDiagnosisCode, Lpr3DiagnosisField::kSourceTable},
      [](const BatchColumns& at, std::int64_t row) -> std::optional<registers::Lpr3DiagnosisRecord> {
        // The required cells are read first and the row is given up at the first one missing,
        // before a record is built. The schema forbids nulls in these columns, but the file on
        // disk may not follow it.
        auto contact = text_cell(at.cols, at[Lpr3DiagnosisField::kContactId], row);
        if (!contact) return std::nullopt;
        auto code = text_cell(at.cols, at[Lpr3DiagnosisField::kDiagnosisCode], row);
        if (!code) return std::nullopt;
        auto table = text_cell(at.cols, at[Lpr3DiagnosisField::kSourceTable], row);
        if (!table) return std::nullopt;
        registers::Lpr3DiagnosisRecord r;
        r.contact_id = std::move(*contact);
        r.diagnosis_code = std::move(*code);
        // Optional cells are taken over as they are: none stays none and does not cost the row.
        r.diagnosis_type = text_cell(at.cols, at[Lpr3DiagnosisField::kDiagnosisType], row);
        r.diagnosis_type_text = text_cell(at.cols, at[Lpr3DiagnosisField::kDiagnosisTypeText], row);
        r.diagnosis_code_type = text_cell(at.cols, at[Lpr3DiagnosisField::kDiagnosisCodeType], row);
        r.source_table = std::move(*table);
        r.later_invalidated = text_cell(at.cols, at[Lpr3DiagnosisField::kLaterInvalidated], row);
        return r;
      });
}

std::optional<std::vector<registers::Lpr3RawContact>> read_lpr3_raw_contacts(const std::filesystem::path& output_dir) {
  return read_rows<registers::Lpr3RawContact>(
      output_dir, kLpr3RawContactsFile, lpr3_raw_contacts_schema(),
      {RawContactField::kContactId, RawContactField::kPersonId},
      [](const BatchColumns& at, std::int64_t row) -> std::optional<registers::Lpr3RawContact> {
        // Only the contact and person ids decide whether the row is kept. A contact without an
        // episode, dates or units still comes back, with those fields empty.
        auto contact = text_cell(at.cols, at[RawContactField::kContactId], row);
        if (!contact) return std::nullopt;
        auto person = text_cell(at.cols, at[RawContactField::kPersonId], row);
        if (!person) return std::nullopt;
        registers::Lpr3RawContact c;
        c.contact_id = std::move(*contact);
        c.person_id = std::move(*person);
        c.episode_id = text_cell(at.cols, at[RawContactField::kEpisodeId], row);
        c.contact_type = text_cell(at.cols, at[RawContactField::kContactType], row);
        c.start_date = registers::sas_value_utils::date_cell(at.cols, at[RawContactField::kStartDate], row);
        c.end_date = registers::sas_value_utils::date_cell(at.cols, at[RawContactField::kEndDate], row);
        // The writer stores whole seconds times 1000, so its timestamps come back unchanged. A
        // file with finer values loses the part below a second: 1500 ms reads as second 1.
        c.start_timestamp = timestamp_cell(at.cols, at[RawContactField::kStartTimestamp], row);
        c.end_timestamp = timestamp_cell(at.cols, at[RawContactField::kEndTimestamp], row);
        c.source_system = text_cell(at.cols, at[RawContactField::kSourceSystem], row);
        c.reporting_system = text_cell(at.cols, at[RawContactField::kReportingSystem], row);
        c.referral_reason = text_cell(at.cols, at[RawContactField::kReferralReason], row);
        c.referral_method = text_cell(at.cols, at[RawContactField::kReferralMethod], row);
        c.contact_reason = text_cell(at.cols, at[RawContactField::kContactReason], row);
        c.priority = text_cell(at.cols, at[RawContactField::kPriority], row);
        c.unit_answering = text_cell(at.cols, at[RawContactField::kUnitAnswering], row);
        c.unit_referring = text_cell(at.cols, at[RawContactField::kUnitReferring], row);
        c.unit_admitting = text_cell(at.cols, at[RawContactField::kUnitAdmitting], row);
        return c;
      });
}

std::optional<std::vector<registers::Lpr2DiagnosisRecord>> read_lpr2_diagnoses_artifact(
    const std::filesystem::path& output_dir) {
  return read_rows<registers::Lpr2DiagnosisRecord>(
      output_dir, kLpr2DiagnosesFile, lpr2_diagnoses_schema(),
      {Lpr2DiagnosisField::kRecnum, Lpr2DiagnosisField::kDiagnosisCode},
      [](const BatchColumns& at, std::int64_t row) -> std::optional<registers::Lpr2DiagnosisRecord> {
        // A diagnosis needs its record number and its code. With either one null the row is
        // skipped, as it could not be tied to an admission or would name no diagnosis.
        auto recnum = text_cell(at.cols, at[Lpr2DiagnosisField::kRecnum], row);
        if (!recnum) return std::nullopt;
        auto code = text_cell(at.cols, at[Lpr2DiagnosisField::kDiagnosisCode], row);
        if (!code) return std::nullopt;
        registers::Lpr2DiagnosisRecord r;
        r.recnum = std::move(*recnum);
        r.diagnosis_code = std::move(*code);
        r.diagnosis_type = text_cell(at.cols, at[Lpr2DiagnosisField::kDiagnosisType], row);
        r.diagnosis_subtype = text_cell(at.cols, at[Lpr2DiagnosisField::kDiagnosisSubtype], row);
        // A null date does not drop the diagnosis; the record then has no date of its own.
        r.diagnosis_date = registers::sas_value_utils::date_cell(at.cols, at[Lpr2DiagnosisField::kDiagnosisDate], row);
        return r;
      });
}

std::optional<std::vector<registers::Lpr2AdmissionIndexEntry>> read_lpr2_admission_index_artifact(
    const std::filesystem::path& output_dir) {
  return read_rows<registers::Lpr2AdmissionIndexEntry>(
      output_dir, kLpr2AdmissionIndexFile, lpr2_admission_index_schema(),
      {AdmissionIndexField::kPersonId, AdmissionIndexField::kRecnum},
      [](const BatchColumns& at, std::int64_t row) -> std::optional<registers::Lpr2AdmissionIndexEntry> {
        auto person = text_cell(at.cols, at[AdmissionIndexField::kPersonId], row);
        if (!person) return std::nullopt;
        auto recnum = text_cell(at.cols, at[AdmissionIndexField::kRecnum], row);
        if (!recnum) return std::nullopt;
        // The values are given by position, so their order must match the members of the entry:
        // person, record number, admission, discharge. The discharge date is read from the file
        // although the writer here stores nulls, so it comes back empty for files written by this
        // code.
        return registers::Lpr2AdmissionIndexEntry{
            std::move(*person), std::move(*recnum),
            registers::sas_value_utils::date_cell(at.cols, at[AdmissionIndexField::kAdmissionDate], row),
            registers::sas_value_utils::date_cell(at.cols, at[AdmissionIndexField::kDischargeDate], row)};
      });
}

}  // namespace korvane::lpr
