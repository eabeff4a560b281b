/*
 * Reads the LPR2 diagnosis and admission registers straight from their files, one after another,
 * and keeps the rows usable for a join. Both functions expand the path spec, read each file
 * without a filter, drop rows lacking a needed field and append the rest in file order. That order
 * matters for admissions, since the evidence join lets the first row of a repeated RECNUM win. The
 * first file that fails ends the read and its rows so far are discarded.
 */
#include "lpr/lpr2_register_reread.h"

#include <fmt/format.h>

#include "registers/register_readers.h"
#include "runtime/logging.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace korvane::lpr {

namespace {

// Adds the path and register to the reader's error, which is carried along as text in `source`.
CohortBuilderError diag_read_error(const std::filesystem::path& path, std::string source) {
  DecodeContext context;
  context.kind = "lpr2_diagnoses_read";
  context.path = path.string();
  context.register_name = "LPR2_DIAG";
  context.source = std::move(source);
  return CohortBuilderError::boundary(CohortBuilderErrorKind::LprRead, std::move(context));
}

// Used before any file is known, so the path it reports is the spec itself.
RegisterFieldError adm_open_error(const std::string& spec, std::string source) {
  DecodeContext context;
  context.kind = "sas_open";
  context.path = spec;
  context.register_name = "LPR2_ADM";
  context.source = std::move(source);
  return RegisterFieldError::from_decode_context("LPR2_ADM", context);
}

}  // namespace

std::expected<std::vector<registers::Lpr2DiagnosisRecord>, CohortBuilderError> read_lpr2_diagnosis_registers(
    const std::vector<std::string>& roots, const std::string& spec) {
  auto files = expand_path_spec(roots, spec);
  KORVANE_RETURN_IF_ERROR_WITH(files, CohortBuilderError::io);
  report_expanded_paths("LPR2 diagnoses", files->size(), spec, roots.size());
  std::vector<registers::Lpr2DiagnosisRecord> out;
  // No matching file is an empty result here, whereas the admission read below treats it as an
  // error.
  if (files->empty()) return out;
  auto span = step_span("lpr2_diagnoses_files", files->size());
  for (const auto& path : *files) {
    log_path_event("Reading LPR2 diagnoses", path);
    auto rows = registers::read_lpr2_diagnoses(path, nullptr);
    if (!rows) return std::unexpected(diag_read_error(path, rows.error().to_string()));
    for (auto& row : *rows) {
      if (is_blank(row.recnum) || is_blank(row.diagnosis_code)) continue;
      out.push_back(std::move(row));
    }
    span.inc();
  }
  return out;
}

std::expected<std::vector<registers::Lpr2AdmissionIndexEntry>, RegisterFieldError> read_lpr2_admission_register(
    const std::vector<std::string>& roots, const std::string& spec) {
  auto files = expand_path_spec(roots, spec);
  if (!files) return std::unexpected(adm_open_error(spec, files.error().to_string()));
  // Without admissions no diagnosis could be given a person, so this fails instead of returning an
  // empty list.
  if (files->empty()) return std::unexpected(adm_open_error(spec, "no LPR2 admission file found"));
  std::vector<registers::Lpr2AdmissionIndexEntry> out;
  for (const auto& path : *files) {
    auto rows = registers::read_lpr2_admissions(path, nullptr);
    if (!rows) {
      // The register error may not name the file; the context does.
      DecodeContext context;
      context.kind = "lpr2_admissions_read";
      context.path = path.string();
      context.register_name = "LPR2_ADM";
      context.source = rows.error().to_string();
      return std::unexpected(RegisterFieldError::from_decode_context("LPR2_ADM", context));
    }
    for (auto& row : *rows) {
      if (is_blank(row.recnum) || is_blank(row.person_id)) continue;
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace korvane::lpr
