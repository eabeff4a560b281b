/*
 * Checks that the source paths set in a pipeline configuration match files, and turns the first
 * key that fails into an invalid-path error naming that key. check_source_paths gathers the roots,
 * logs the year warnings and then takes the keys in a fixed order. Each key goes to a validator
 * that expands its spec below the roots, and report_files turns the listing, its error or its
 * emptiness into the outcome. The validators differ in how widely they search, so that a key is
 * judged by the listing its step uses. An unset key passes throughout.
 */
#include "population/source_path_validation.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/logging.h"
#include "runtime/text.h"

namespace korvane::population {

namespace {

// Splits at commas, trims each item and drops blank ones: "sas7bdat, parquet," gives "sas7bdat"
// and "parquet". An empty result tells the callers to apply no format filter.
std::vector<std::string> format_list(std::string_view formats) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` lets start equal the size after a trailing comma; substr accepts that position and gives
  // an empty item, which is dropped before the loop ends.
  while (start <= formats.size()) {
    const auto comma = formats.find(',', start);
    const std::string_view item =
        trim_unicode(formats.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Expands the spec once per format and joins the results; the first expansion that fails ends the
// whole call with its error. Without formats there is a single expansion that is given no
// extension.
Result<PathList> expand_with_formats(const std::vector<std::string>& roots, std::string_view spec,
                                     std::string_view formats) {
  const auto list = format_list(formats);
  if (list.empty()) return expand_path_spec_with_extension(roots, spec, std::nullopt);
  PathList all;
  for (const auto& f : list) {
    KORVANE_ASSIGN_OR_RETURN(auto part, expand_path_spec_with_extension(roots, spec, f));
    all.insert(all.end(), part.begin(), part.end());
  }
  // A file may be found under more than one format, and unique removes only neighbouring
  // duplicates, so the sort has to come first. The result is in path order, not in the order of
  // the formats.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// The files the steps that list a key with expand_path_spec read: a file
// name pattern without a directory is searched for below the roots in any
// letter case, a directory is listed with its subdirectories. Only files of
// `formats` count.
Result<PathList> expand_as_read(const std::vector<std::string>& roots, std::string_view spec,
                                std::string_view formats) {
  KORVANE_ASSIGN_OR_RETURN(PathList all, expand_path_spec(roots, spec));
  const auto list = format_list(formats);
  if (list.empty()) return all;
  PathList out;
  for (auto& path : all) {
    const std::string extension = file_extension(path.filename().string());
    // The extension is compared without regard to ASCII letter case, so "A.PARQUET" counts for the
    // format "parquet".
    if (std::any_of(list.begin(), list.end(), [&](const std::string& f) { return ascii_iequals(extension, f); })) {
      out.push_back(std::move(path));
    }
  }
  return out;
}

// Where a key's listing found nothing but the wider listing of
// expand_as_read finds files, says which (a pattern written in another
// letter case than the files, or files in a subdirectory): the key's step
// would not find them either.
void warn_of_files_found_otherwise(std::string_view key, std::string_view spec, const SourceRoots& roots,
                                   std::string_view formats) {
  // This second listing serves the warning alone: if it fails, its error is dropped and the caller
  // still reports the key's own outcome. Past the check below, `wider` holds at least one path,
  // which front() relies on.
  const auto wider = expand_as_read(roots.roots, spec, formats);
  if (!wider || wider->empty()) return;
  log_warn(fmt::format("{}: no file matches '{}' as written directly under the roots, but {} file(s) below them "
                       "match it when letter case is ignored or subdirectories are searched, the first '{}'; write "
                       "the pattern in the files' letter case, or name their directory",
                       key, spec, wider->size(), wider->front().string()));
}

// The outcome of a key whose spec expanded to `files`.
SourceCheck report_files(std::string_view key, std::string_view spec, const SourceRoots& roots,
                         const Result<PathList>& files) {
  // The error case must come first, because `files` may be dereferenced only when it holds a list.
  // An expansion error and an empty listing both become an invalid-path error under the key, the
  // second with the spec as configured, its resolved form and the number of roots.
  if (!files) return std::unexpected(CohortBuilderError::invalid_path(std::string(key), files.error()));
  if (files->empty()) {
    return std::unexpected(CohortBuilderError::invalid_path(
        std::string(key), fmt::format("no matching files for configured='{}', resolved='{}', roots={}", spec,
                                      resolve_path_list(roots.resolution_base, spec), roots.roots.size())));
  }
  if (verbose_paths_enabled() && log_enabled(LogLevel::Info, kDefaultTarget)) {
    log_info("validated source path", {{"label", std::string(key)}, {"matches", files->size()}});
  }
  return {};
}

// A relation path: present means used, a blank one included (it names no file).
SourceCheck validate_relation_path(std::string_view key, const std::optional<std::string>& value,
                                   const SourceRoots& roots) {
  // Only an unset value passes here; a blank one goes on to the expansion, unlike in the other
  // validators. The expansion gets the value untrimmed, and the trimmed text is used for the
  // messages.
  if (!value) return {};
  const std::string_view spec = trim_unicode(*value);
  return report_files(key, spec, roots, resolve_relation_files(roots.roots, *value));
}

// Returns an owned string, so that a call can choose between it and an empty std::string; the
// temporary lives until the validator taking it as a view has returned.
std::string format_word(config::SourceFormat format) { return std::string(config::source_format_word(format)); }

// Logs and never fails, so doubtful years do not stop the path checks. Each comparison needs both
// years to be set: baseline_start_year 2000 with data_start_year 2005 warns, while equal years do
// not. The first two warnings exclude each other, as one needs baseline_start_year unset and the
// other needs it set.
void year_warnings(const config::PipelineConfig& config) {
  const auto& study = config.study;
  if (config.cohort.baseline_years != 0 && study.data_start_year && !study.baseline_start_year) {
    log_warn(
        "baseline_years is set but baseline_start_year is not; file filtering uses data_start_year and may drop "
        "baseline history");
  }
  if (study.baseline_start_year && study.data_start_year && *study.baseline_start_year < *study.data_start_year) {
    log_warn(fmt::format("baseline_start_year ({}) is earlier than data_start_year ({}); file filtering will expand "
                         "to include baseline history",
                         *study.baseline_start_year, *study.data_start_year));
  }
  if (study.data_end_year && study.followup_end_year && *study.followup_end_year > *study.data_end_year) {
    log_warn(fmt::format("followup_end_year ({}) is later than data_end_year ({}); file filtering will expand to "
                         "include follow-up years",
                         *study.followup_end_year, *study.data_end_year));
  }
}

// Gives an absent section the same form as an unset path, which the validators let pass, so
// callers need no check of their own.
template <class Section>
std::optional<std::string> section_path(const std::optional<Section>& section) {
  if (!section) return std::nullopt;
  return section->source_path;
}

}  // namespace

SourceRoots source_roots(const config::PipelineConfig& config) {
  SourceRoots out;
  out.roots = collect_path_values(config.base_path, config.base_paths);
  // resolution_base is set only when the single base_path is the configured root; with base_paths
  // present it keeps its default. In the checks here it shapes the "resolved" text of an error,
  // while files are searched for under `roots`.
  if (config.base_paths.empty() && config.base_path && !is_blank(*config.base_path)) {
    out.resolution_base = *config.base_path;
  }
  return out;
}

// The strict check: files must be found by the per-format expansion. If that succeeds but finds
// nothing, the wider search may add a warning, yet the key still fails.
SourceCheck validate_source_path(std::string_view key, const std::optional<std::string>& value,
                                 const SourceRoots& roots, std::string_view formats) {
  if (!value || is_blank(*value)) return {};
  const std::string_view spec = trim_unicode(*value);
  const auto files = expand_with_formats(roots.roots, spec, formats);
  if (files && files->empty()) warn_of_files_found_otherwise(key, spec, roots, formats);
  return report_files(key, spec, roots, files);
}

// The lenient check, for steps that list with expand_path_spec: files found by the wider search
// count as matches. A pattern that differs from its files only in letter case fails in
// validate_source_path with a warning but passes here.
SourceCheck validate_read_path(std::string_view key, const std::optional<std::string>& value,
                               const SourceRoots& roots, std::string_view formats) {
  if (!value || is_blank(*value)) return {};
  const std::string_view spec = trim_unicode(*value);
  auto files = expand_with_formats(roots.roots, spec, formats);
  // The wider search runs only after an empty listing, not after a failed one. Its result replaces
  // `files`, so an error from it is reported for the key.
  if (files && files->empty()) files = expand_as_read(roots.roots, spec, formats);
  return report_files(key, spec, roots, files);
}

// No format filter applies, so a match is accepted here whatever its extension.
Result<PathList> resolve_relation_files(const std::vector<std::string>& roots, std::string_view spec) {
  return expand_path_spec(roots, spec);
}

// Accepts only "csv" files; the list comes back sorted and without duplicates.
Result<PathList> resolve_public_stats_files(const std::vector<std::string>& roots, std::string_view spec) {
  return expand_with_formats(roots, trim_unicode(spec), "csv");
}

SourceCheck check_source_paths(const config::PipelineConfig& config) {
  const SourceRoots roots = source_roots(config);
  // Comes before the path checks, so the warnings are logged even when a path then fails.
  year_warnings(config);
  constexpr std::string_view kRegisterFormats = "sas7bdat,parquet";
  constexpr std::string_view kAnyFormat = "sas7bdat,parquet,csv";
// Both macros use the local `roots` and return from the enclosing function on the first error, so
// later keys are not checked. They are undefined again at the end of this function.
#define KORVANE_CHECK_KEY(key, value, formats) \
  KORVANE_RETURN_IF_ERROR(validate_source_path(key, value, roots, formats))
  // The keys whose steps list their files with expand_path_spec.
#define KORVANE_CHECK_READ_KEY(key, value, formats) \
  KORVANE_RETURN_IF_ERROR(validate_read_path(key, value, roots, formats))

  if (const auto& pf = config.population_files) {
    KORVANE_CHECK_READ_KEY("population_files.population1", pf->population1, kRegisterFormats);
    KORVANE_CHECK_READ_KEY("population_files.population2", pf->population2, kRegisterFormats);
    KORVANE_CHECK_READ_KEY("population_files.population3", pf->population3, kRegisterFormats);
    KORVANE_CHECK_READ_KEY("population_files.population4", pf->population4, kRegisterFormats);
    KORVANE_RETURN_IF_ERROR(validate_relation_path("population_files.relation_pop2", pf->relation_pop2, roots));
    KORVANE_RETURN_IF_ERROR(validate_relation_path("population_files.relation_pop4", pf->relation_pop4, roots));
    KORVANE_CHECK_KEY("population_files.public_stats_csv", pf->public_stats_csv, "csv");
  }
  const auto& cohort = config.cohort;
  KORVANE_CHECK_KEY("cohort.bef.source_path", section_path(cohort.bef), kAnyFormat);
  // The vital steps list SAS7BDAT sources with expand_path_spec, CSV and
  // Parquet ones by their extension.
  const auto vital_key = [&](std::string_view key, const auto& section) -> SourceCheck {
    // An absent section falls through to the strict check, where its unset path passes. Both
    // branches accept any of the three extensions; source_format decides only how widely files are
    // searched for.
    if (section && section->source_format == config::SourceFormat::Sas7bdat) {
      return validate_read_path(key, section->source_path, roots, kAnyFormat);
    }
    return validate_source_path(key, section_path(section), roots, kAnyFormat);
  };
  KORVANE_RETURN_IF_ERROR(vital_key("cohort.vnds.source_path", cohort.vnds));
  KORVANE_RETURN_IF_ERROR(vital_key("cohort.dod.source_path", cohort.dod));
  KORVANE_RETURN_IF_ERROR(vital_key("cohort.dodsaars.source_path", cohort.dodsaars));
  KORVANE_RETURN_IF_ERROR(vital_key("cohort.dodsaasg.source_path", cohort.dodsaasg));
  if (cohort.akm) KORVANE_CHECK_KEY("cohort.akm.source_path", cohort.akm->source_path, format_word(cohort.akm->source_format));
  if (cohort.uddf) {
    KORVANE_CHECK_KEY("cohort.uddf.source_path", cohort.uddf->source_path, format_word(cohort.uddf->source_format));
  }
  // The birth register reads any of the three formats by extension.
  KORVANE_CHECK_KEY("cohort.mfr.source_path", section_path(cohort.mfr), kAnyFormat);

  const auto& components = config.components;
  if (const auto& p = components.prescriptions) {
    KORVANE_CHECK_KEY("components.prescriptions.source_path", p->source_path, format_word(p->source_format));
  }
  // Each path is checked by itself and unset ones pass, so a section with none of them set passes
  // too.
  if (const auto& lpr = components.lpr) {
    KORVANE_CHECK_READ_KEY("components.lpr.lpr2_admissions_path", lpr->lpr2_admissions_path, kRegisterFormats);
    KORVANE_CHECK_READ_KEY("components.lpr.lpr2_visits_path", lpr->lpr2_visits_path, kRegisterFormats);
    KORVANE_CHECK_READ_KEY("components.lpr.lpr2_diagnoses_path", lpr->lpr2_diagnoses_path, kRegisterFormats);
    KORVANE_CHECK_READ_KEY("components.lpr.lpr3_kontakter_path", lpr->lpr3_kontakter_path, kRegisterFormats);
    KORVANE_CHECK_READ_KEY("components.lpr.lpr3_kontakt_path", lpr->lpr3_kontakt_path, kRegisterFormats);
    KORVANE_CHECK_READ_KEY("components.lpr.lpr3_diagnoser_path", lpr->lpr3_diagnoser_path, kRegisterFormats);
    KORVANE_CHECK_READ_KEY("components.lpr.lpr3_diagnose_path", lpr->lpr3_diagnose_path, kRegisterFormats);
  }
  if (const auto& hd = components.hospital_drugs) {
    KORVANE_CHECK_KEY("components.hospital_drugs.source_path", hd->source_path, format_word(hd->source_format));
    if (hd->lookup_path) {
      // Without a lookup_format the empty string gives an empty format list, and the path is
      // expanded without an extension.
      KORVANE_CHECK_KEY("components.hospital_drugs.lookup_path", hd->lookup_path,
                        hd->lookup_format ? format_word(*hd->lookup_format) : std::string());
    }
  }
  // The three paths share the section's one source_format, so their files must all have that
  // format's extension.
  if (const auto& ps = components.primary_sector) {
    KORVANE_CHECK_KEY("components.primary_sector.sssy_path", ps->sssy_path, format_word(ps->source_format));
    if (ps->ssko_path) {
      KORVANE_CHECK_KEY("components.primary_sector.ssko_path", ps->ssko_path, format_word(ps->source_format));
    }
    if (ps->sysi_path) {
      KORVANE_CHECK_KEY("components.primary_sector.sysi_path", ps->sysi_path, format_word(ps->source_format));
    }
  }
#undef KORVANE_CHECK_READ_KEY
#undef KORVANE_CHECK_KEY
  return {};
}

}  // namespace korvane::population
