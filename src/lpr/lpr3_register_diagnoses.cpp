#include "lpr/lpr3_register_diagnoses.h"

#include <fmt/format.h>

#include "lpr/lpr3_diagnoses.h"
#include "registers/register_readers.h"
#include "registers/source_format.h"
#include "runtime/logging.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace korvane::lpr {

std::expected<std::vector<registers::Lpr3DiagnosisRecord>, CohortBuilderError> build_lpr3_diagnoses(
    const std::vector<std::string>& roots, const std::string& diagnoser_spec, const std::string& diagnose_spec) {
  if (is_blank(diagnoser_spec) || is_blank(diagnose_spec)) return std::vector<registers::Lpr3DiagnosisRecord>{};
  auto diagnoser_files = expand_path_spec(roots, diagnoser_spec);
  if (!diagnoser_files) return std::unexpected(CohortBuilderError::io(diagnoser_files.error().to_string()));
  report_expanded_paths("LPR3 diagnoser", diagnoser_files->size(), diagnoser_spec, roots.size());
  auto diagnose_files = expand_path_spec(roots, diagnose_spec);
  if (!diagnose_files) return std::unexpected(CohortBuilderError::io(diagnose_files.error().to_string()));
  report_expanded_paths("LPR3 diagnose", diagnose_files->size(), diagnose_spec, roots.size());
  if (diagnoser_files->size() != diagnose_files->size()) {
    return std::unexpected(
        CohortBuilderError::invalid_config("lpr3_diagnoser_path", "LPR3 DIAGNOSER/DIAGNOSE file counts do not match"));
  }
  std::vector<registers::Lpr3DiagnosisRecord> out;
  auto span = step_span("lpr3_diagnoses_files", diagnoser_files->size());
  for (std::size_t i = 0; i < diagnoser_files->size(); ++i) {
    const auto& a = (*diagnoser_files)[i];
    const auto& b = (*diagnose_files)[i];
    log_path_event("Reading LPR3 diagnoser file", a);
    log_path_event("Reading LPR3 diagnose file", b);
    auto pair = read_lpr3_diagnosis_pair(a, b, nullptr);
    if (!pair) {
      DecodeContext context;
      context.kind = "lpr3_diagnoses_sas_read";
      context.path = fmt::format("{}, {}", a.string(), b.string());
      context.source = pair.error().to_string();
      return std::unexpected(CohortBuilderError::boundary(CohortBuilderErrorKind::LprRead, std::move(context)));
    }
    for (auto& record : *pair) out.push_back(std::move(record));
    span.inc();
  }
  return out;
}

}  // namespace korvane::lpr
