#include "outcomes/lpr_evidence_sources.h"

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "artifacts/artifact_catalog.h"
#include "columnar/parquet_reader.h"
#include "config/parquet_tunables.h"
#include "registers/parquet_cells.h"
#include "registers/register_readers.h"
#include "runtime/paths.h"
#include "runtime/register_error.h"
#include "runtime/text.h"

namespace korvane::outcomes {

namespace {

using registers::Columns;
using registers::arrow_ipc_reader::string_cell;
using registers::sas_value_utils::date_cell;

// Reads the named columns of an artifact batch by batch; false when the file
// cannot be used (unreadable, a batch that does not decode, or `each`
// refusing a batch).
bool read_artifact(const std::filesystem::path& output_dir, std::string_view name, std::vector<std::string> columns,
                   const std::function<bool(const columnar::RecordBatch&)>& each) {
  auto path = locate_lpr_artifact(output_dir, name);
  if (!path) return false;
  auto file = columnar::ParquetFile::open(*path);
  if (!file) return false;
  std::vector<std::string> present;
  for (auto& column : columns) {
    if ((*file)->column_index(column)) present.push_back(std::move(column));
  }
  if (present.empty()) return false;
  columnar::ParquetReadOptions options;
  options.batch_size = static_cast<std::int64_t>(config::parquet_tunables().reader_batch_size);
  options.columns = std::move(present);
  options.skip_unsupported = true;
  auto reader = columnar::ParquetBatchReader::make(*file, options);
  if (!reader) return false;
  while (true) {
    auto next = reader->next();
    if (!next) return false;
    if (!*next) return true;
    if (!each(**next)) return false;
  }
}

std::optional<std::size_t> col(const columnar::RecordBatch& batch, std::string_view name) {
  return batch.schema()->field_index(name);
}

std::optional<lpr::LprContactSource> parse_contact_source(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t == "Admissions" || t == "admissions" || t == "LPR_ADM") return lpr::LprContactSource::Admissions;
  if (t == "Visits" || t == "visits" || t == "LPR_BES") return lpr::LprContactSource::Visits;
  if (t == "Contacts" || t == "contacts" || t == "LPR3_CONTACTS") return lpr::LprContactSource::Contacts;
  return std::nullopt;
}

std::optional<lpr::LprPatientType> parse_patient_type(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  using P = lpr::LprPatientType;
  if (t == "Inpatient" || t == "inpatient") return P::Inpatient;
  if (t == "ElectiveOutpatient" || t == "elective_outpatient") return P::ElectiveOutpatient;
  if (t == "AcuteOutpatient" || t == "acute_outpatient") return P::AcuteOutpatient;
  if (t == "Emergency" || t == "emergency") return P::Emergency;
  if (t == "Outpatient" || t == "outpatient") return P::Outpatient;
  if (t == "Unknown" || t == "unknown") return P::Unknown;
  return std::nullopt;
}

// A JSON array of strings; nothing for any other text.
std::optional<std::vector<std::string>> parse_string_array(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : json) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

Error lpr_read_error(std::string kind, std::optional<std::string> path, std::string source) {
  DecodeContext context;
  context.kind = std::move(kind);
  context.path = std::move(path);
  context.source = std::move(source);
  return CohortBuilderError::boundary(CohortBuilderErrorKind::LprRead, std::move(context)).to_error();
}

Result<PathList> expand_or_fail(const std::vector<std::string>& base_paths, const std::string& spec) {
  auto files = expand_path_spec(base_paths, spec);
  if (!files) return fail(CohortBuilderError::io(files.error().to_string()).to_error());
  return files;
}

}  // namespace

std::optional<std::filesystem::path> locate_lpr_artifact(const std::filesystem::path& output_dir,
                                                         std::string_view name) {
  std::error_code ec;
  auto layout = artifacts::artifact_path(output_dir, name);
  if (std::filesystem::exists(layout, ec) && !ec) return layout;
  auto flat = output_dir / std::string(name);
  if (std::filesystem::exists(flat, ec) && !ec) return flat;
  return std::nullopt;
}

std::optional<std::vector<registers::Lpr2DiagnosisRecord>> read_lpr2_diagnoses_artifact(
    const std::filesystem::path& output_dir) {
  std::vector<registers::Lpr2DiagnosisRecord> rows;
  const bool ok = read_artifact(
      output_dir, "lpr2_diagnoses.parquet",
      {"recnum", "diagnosis_code", "diagnosis_type", "diagnosis_subtype", "diagnosis_date"},
      [&](const columnar::RecordBatch& batch) {
        const auto recnum = col(batch, "recnum");
        const auto code = col(batch, "diagnosis_code");
        if (!recnum || !code) return false;
        const auto type = col(batch, "diagnosis_type");
        const auto subtype = col(batch, "diagnosis_subtype");
        const auto date = col(batch, "diagnosis_date");
        const Columns& c = batch.columns();
        for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
          auto r = string_cell(c, recnum, row);
          auto d = string_cell(c, code, row);
          if (!r || !d) continue;
          rows.push_back(registers::Lpr2DiagnosisRecord{std::move(*r), std::move(*d), string_cell(c, type, row),
                                                        string_cell(c, subtype, row), date_cell(c, date, row)});
        }
        return true;
      });
  if (!ok) return std::nullopt;
  return rows;
}

std::optional<lpr::Lpr2AdmissionLookup> read_lpr2_admission_index_artifact(const std::filesystem::path& output_dir) {
  lpr::Lpr2AdmissionLookup map;
  const bool ok = read_artifact(output_dir, "lpr2_admission_index.parquet",
                                {"person_id", "recnum", "admission_date", "discharge_date"},
                                [&](const columnar::RecordBatch& batch) {
                                  const auto person = col(batch, "person_id");
                                  const auto recnum = col(batch, "recnum");
                                  if (!person || !recnum) return false;
                                  const auto admission = col(batch, "admission_date");
                                  const Columns& c = batch.columns();
                                  for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
                                    auto p = string_cell(c, person, row);
                                    auto r = string_cell(c, recnum, row);
                                    if (!p || !r) continue;
                                    map.insert_or_assign(std::move(*r),
                                                         std::make_pair(std::move(*p), date_cell(c, admission, row)));
                                  }
                                  return true;
                                });
  if (!ok) return std::nullopt;
  return map;
}

std::optional<std::vector<registers::Lpr3DiagnosisRecord>> read_lpr3_diagnoses_artifact(
    const std::filesystem::path& output_dir) {
  std::vector<registers::Lpr3DiagnosisRecord> rows;
  const bool ok = read_artifact(
      output_dir, "lpr3_diagnoses.parquet",
      {"contact_id", "diagnosis_code", "diagnosis_type", "diagnosis_type_text", "diagnosis_code_type", "source_table",
       "later_invalidated"},
      [&](const columnar::RecordBatch& batch) {
        const auto contact = col(batch, "contact_id");
        const auto code = col(batch, "diagnosis_code");
        if (!contact || !code) return false;
        const Columns& c = batch.columns();
        const auto type = col(batch, "diagnosis_type");
        const auto type_text = col(batch, "diagnosis_type_text");
        const auto code_type = col(batch, "diagnosis_code_type");
        const auto table = col(batch, "source_table");
        const auto invalidated = col(batch, "later_invalidated");
        for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
          auto k = string_cell(c, contact, row);
          auto d = string_cell(c, code, row);
          if (!k || !d) continue;
          rows.push_back(registers::Lpr3DiagnosisRecord{
              std::move(*k), std::move(*d), string_cell(c, type, row), string_cell(c, type_text, row),
              string_cell(c, code_type, row), string_cell(c, table, row).value_or(std::string()),
              string_cell(c, invalidated, row)});
        }
        return true;
      });
  if (!ok) return std::nullopt;
  return rows;
}

std::optional<std::vector<registers::Lpr3RawContact>> read_lpr3_raw_contacts_artifact(
    const std::filesystem::path& output_dir) {
  std::vector<registers::Lpr3RawContact> rows;
  const bool ok = read_artifact(
      output_dir, "lpr3_raw_contacts.parquet",
      {"contact_id", "person_id", "episode_id", "contact_type", "start_date", "end_date", "start_timestamp",
       "end_timestamp", "source_system", "reporting_system", "referral_reason", "referral_method", "contact_reason",
       "priority", "unit_answering", "unit_referring", "unit_admitting"},
      [&](const columnar::RecordBatch& batch) {
        const auto contact = col(batch, "contact_id");
        const auto person = col(batch, "person_id");
        if (!contact || !person) return false;
        const Columns& c = batch.columns();
        auto text = [&](std::string_view name, std::int64_t row) { return string_cell(c, col(batch, name), row); };
        for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
          auto k = string_cell(c, contact, row);
          auto p = string_cell(c, person, row);
          if (!k || !p) continue;
          registers::Lpr3RawContact out;
          out.contact_id = std::move(*k);
          out.person_id = std::move(*p);
          out.episode_id = text("episode_id", row);
          out.contact_type = text("contact_type", row);
          out.start_date = date_cell(c, col(batch, "start_date"), row);
          out.end_date = date_cell(c, col(batch, "end_date"), row);
          out.start_timestamp = registers::datetime_value(c, col(batch, "start_timestamp"), row);
          out.end_timestamp = registers::datetime_value(c, col(batch, "end_timestamp"), row);
          out.source_system = text("source_system", row);
          out.reporting_system = text("reporting_system", row);
          out.referral_reason = text("referral_reason", row);
          out.referral_method = text("referral_method", row);
          out.contact_reason = text("contact_reason", row);
          out.priority = text("priority", row);
          out.unit_answering = text("unit_answering", row);
          out.unit_referring = text("unit_referring", row);
          out.unit_admitting = text("unit_admitting", row);
          rows.push_back(std::move(out));
        }
        return true;
      });
  if (!ok) return std::nullopt;
  return rows;
}

std::optional<std::vector<lpr::LprContact>> read_unified_contacts_artifact(const std::filesystem::path& output_dir) {
  std::vector<lpr::LprContact> rows;
  const bool ok = read_artifact(
      output_dir, "lpr_unified_contacts.parquet",
      {"person_id", "contact_id", "episode_id", "source", "start_timestamp", "end_timestamp", "patient_type"},
      [&](const columnar::RecordBatch& batch) {
        const auto person = col(batch, "person_id");
        const auto contact = col(batch, "contact_id");
        const auto source = col(batch, "source");
        const auto type = col(batch, "patient_type");
        if (!person || !contact || !source || !type) return false;
        const auto episode = col(batch, "episode_id");
        const auto start = col(batch, "start_timestamp");
        const auto end = col(batch, "end_timestamp");
        const Columns& c = batch.columns();
        for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
          auto p = string_cell(c, person, row);
          auto k = string_cell(c, contact, row);
          auto s = string_cell(c, source, row);
          auto t = string_cell(c, type, row);
          if (!p || !k || !s || !t) continue;
          auto parsed_source = parse_contact_source(*s);
          auto parsed_type = parse_patient_type(*t);
          if (!parsed_source || !parsed_type) return false;
          lpr::LprContact out;
          out.person_id = std::move(*p);
          out.contact_id = std::move(*k);
          out.episode_id = string_cell(c, episode, row);
          out.source = *parsed_source;
          out.start = registers::datetime_value(c, start, row);
          out.end = registers::datetime_value(c, end, row);
          out.patient_type = *parsed_type;
          rows.push_back(std::move(out));
        }
        return true;
      });
  if (!ok) return std::nullopt;
  return rows;
}

std::optional<std::vector<lpr::LprEpisode>> read_unified_episodes_artifact(const std::filesystem::path& output_dir) {
  std::vector<lpr::LprEpisode> rows;
  const bool ok = read_artifact(
      output_dir, "lpr_unified_episodes.parquet",
      {"person_id", "episode_id", "start_timestamp", "end_timestamp", "patient_type", "contact_count", "sources_json",
       "source_episode_ids_json"},
      [&](const columnar::RecordBatch& batch) {
        const auto person = col(batch, "person_id");
        const auto episode = col(batch, "episode_id");
        const auto type = col(batch, "patient_type");
        const auto count = col(batch, "contact_count");
        if (!person || !episode || !type || !count) return false;
        const auto& counts = batch.column(*count);
        if (counts.type_id() != columnar::TypeId::Int64) return false;
        const auto start = col(batch, "start_timestamp");
        const auto end = col(batch, "end_timestamp");
        const auto sources = col(batch, "sources_json");
        const auto ids = col(batch, "source_episode_ids_json");
        const Columns& c = batch.columns();
        for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
          auto p = string_cell(c, person, row);
          auto e = string_cell(c, episode, row);
          auto t = string_cell(c, type, row);
          if (!p || !e || !t) continue;
          if (counts.is_null(row) || counts.value<std::int64_t>(row) < 0) return false;
          auto parsed_type = parse_patient_type(*t);
          if (!parsed_type) return false;
          lpr::LprEpisode out;
          out.person_id = std::move(*p);
          out.episode_id = std::move(*e);
          out.start = registers::datetime_value(c, start, row);
          out.end = registers::datetime_value(c, end, row);
          out.patient_type = *parsed_type;
          out.contact_count = static_cast<std::uint64_t>(counts.value<std::int64_t>(row));
          if (auto names = parse_string_array(string_cell(c, sources, row))) {
            std::vector<lpr::LprContactSource> parsed;
            bool all = true;
            for (const auto& name : *names) {
              auto source = parse_contact_source(name);
              if (!source) {
                all = false;
                break;
              }
              parsed.push_back(*source);
            }
            if (all) out.sources = std::move(parsed);
          }
          if (auto list = parse_string_array(string_cell(c, ids, row))) out.source_episode_ids = std::move(*list);
          rows.push_back(std::move(out));
        }
        return true;
      });
  if (!ok) return std::nullopt;
  return rows;
}

std::vector<KvrDiagnosisRow> collect_lpr2_map_evidence(const std::vector<registers::Lpr2DiagnosisRecord>& diagnoses,
                                                       const lpr::Lpr2AdmissionLookup& admissions) {
  std::vector<KvrDiagnosisRow> rows;
  for (const auto& diagnosis : diagnoses) {
    auto it = admissions.find(diagnosis.recnum);
    if (it == admissions.end()) continue;
    if (is_blank(diagnosis.diagnosis_code)) continue;
    const auto& [person, admission_date] = it->second;
    rows.push_back(KvrDiagnosisRow{person, diagnosis.diagnosis_code,
                                   admission_date ? admission_date : diagnosis.diagnosis_date});
  }
  return rows;
}

Result<std::vector<KvrDiagnosisRow>> collect_lpr2_diagnosis_evidence(const std::filesystem::path& output_dir,
                                                                     const std::vector<std::string>& base_paths,
                                                                     const config::LprComponentConfig& lpr,
                                                                     const lpr::LprCachePayload* cache) {
  if (!lpr.lpr2_diagnoses_path || is_blank(*lpr.lpr2_diagnoses_path) || is_blank(lpr.lpr2_admissions_path)) {
    return std::vector<KvrDiagnosisRow>{};
  }

  // Diagnoses: the cache, else the artifact, else the LPR2_DIAG files.
  std::optional<std::vector<registers::Lpr2DiagnosisRecord>> read_diagnoses;
  const std::vector<registers::Lpr2DiagnosisRecord>* diagnoses = nullptr;
  if (cache && cache->lpr2_diagnoses) {
    diagnoses = &*cache->lpr2_diagnoses;
  } else if ((read_diagnoses = read_lpr2_diagnoses_artifact(output_dir))) {
    diagnoses = &*read_diagnoses;
  } else {
    KORVANE_ASSIGN_OR_RETURN(auto files, expand_or_fail(base_paths, *lpr.lpr2_diagnoses_path));
    read_diagnoses.emplace();
    for (const auto& file : files) {
      auto rows = registers::read_lpr2_diagnoses(file, nullptr);
      if (!rows) return fail(lpr_read_error("kvr_read", file.string(), rows.error().to_string()));
      read_diagnoses->insert(read_diagnoses->end(), std::make_move_iterator(rows->begin()),
                             std::make_move_iterator(rows->end()));
    }
    diagnoses = &*read_diagnoses;
  }

  // Admissions: the cache, else the artifact, else the LPR2_ADM file.
  if (cache) return collect_lpr2_map_evidence(*diagnoses, cache->lpr2_admission_index);
  if (auto map = read_lpr2_admission_index_artifact(output_dir)) return collect_lpr2_map_evidence(*diagnoses, *map);
  KORVANE_ASSIGN_OR_RETURN(auto files, expand_or_fail(base_paths, lpr.lpr2_admissions_path));
  if (files.empty()) {
    return fail(lpr_read_error("kvr_read", lpr.lpr2_admissions_path, "no LPR2_ADM file found"));
  }
  // Admissions without a person are not indexed; of several rows of one
  // RECNUM the last one read wins.
  lpr::Lpr2AdmissionLookup map;
  for (const auto& file : files) {
    auto rows = registers::read_lpr2_admissions(file, nullptr);
    if (!rows) return fail(lpr_read_error("kvr_read", file.string(), rows.error().to_string()));
    for (auto& row : *rows) {
      if (is_blank(row.person_id)) continue;
      map.insert_or_assign(std::move(row.recnum), std::make_pair(std::move(row.person_id), row.admission_date));
    }
  }
  return collect_lpr2_map_evidence(*diagnoses, map);
}

Result<std::vector<registers::Lpr3DiagnosisRecord>> read_lpr3_diagnosis_registers(
    const std::vector<std::string>& base_paths, const std::string& diagnoser_spec, const std::string& diagnose_spec) {
  KORVANE_ASSIGN_OR_RETURN(auto diagnoser, expand_or_fail(base_paths, diagnoser_spec));
  KORVANE_ASSIGN_OR_RETURN(auto diagnose, expand_or_fail(base_paths, diagnose_spec));
  std::vector<registers::Lpr3DiagnosisRecord> out;
  auto append = [&](const std::filesystem::path& file, bool is_diagnoser) -> Status {
    auto rows = is_diagnoser ? registers::read_lpr3_diagnoser(file) : registers::read_lpr3_diagnose(file);
    if (!rows) return fail(lpr_read_error("lpr3_diagnoses_read", file.string(), rows.error().to_string()));
    out.insert(out.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
    return {};
  };
  const std::size_t pairs = std::max(diagnoser.size(), diagnose.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    if (i < diagnoser.size()) KORVANE_RETURN_IF_ERROR(append(diagnoser[i], true));
    if (i < diagnose.size()) KORVANE_RETURN_IF_ERROR(append(diagnose[i], false));
  }
  return out;
}

Result<UnifiedContactsAndEpisodes> rebuild_unified_contacts(const config::PipelineConfig&,
                                                            const std::vector<std::string>&) {
  return fail(lpr_read_error("kvr_contacts_rebuild", std::string("lpr_unified_contacts.parquet"),
                             "the contact cache loader is not available in this build"));
}

Result<std::vector<registers::Lpr3RawContact>> rebuild_lpr3_raw_contacts(const config::PipelineConfig&,
                                                                         const std::vector<std::string>&) {
  return fail(lpr_read_error("kvr_contacts_rebuild", std::string("lpr3_raw_contacts.parquet"),
                             "the contact cache loader is not available in this build"));
}

}  // namespace korvane::outcomes
