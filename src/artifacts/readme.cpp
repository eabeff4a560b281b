/*
 * Turns the list of output paths into README texts and writes them beside the artifacts. Paths are
 * first grouped by directory; each group is then rendered with fixed descriptions looked up by
 * file name, and Parquet entries also get figures from a summary callback. The root text is built
 * separately from the same list and written last. Rendering is kept apart from file access: the
 * render functions only return text, and only the final function creates directories and writes
 * files.
 */
#include "artifacts/readme.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "runtime/atomic_file.h"

namespace korvane::artifacts {
namespace {

// Lets paths written with either separator land in the same group, since the code below searches
// for '/' only.
std::string to_slashes(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The match is case-sensitive, so "X.PARQUET" is listed among the other files. The bare name
// ".parquet", exactly 8 characters long, still counts.
bool is_parquet_name(std::string_view name) { return name.size() >= 8 && name.ends_with(".parquet"); }

// Sorting must come first because std::unique drops only adjacent repeats. The result makes the
// README text independent of the order and repetition of the listed paths.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

using Description = std::pair<std::string_view, std::string_view>;

// Keyed by bare file name without directory, so a name has the same description wherever it lies.
// The array size is spelled out: an entry added beyond it does not compile, so raise the number
// together with the list.
constexpr std::array<Description, 16> kParquetDescriptions = {{
    {"dod_deaths.parquet", "Per-child death records derived from DOD and used for follow-up censoring."},
    {"cohort_base.parquet",
     "The study cohort base with one row per child born in Denmark from 1994 to 2024 and the core birth-date and "
     "follow-up fields used downstream."},
    {"kvr_results.parquet",
     "Child-level korvane ascertainment output summarizing whether qualifying ICD-10 evidence was observed before "
     "age 6."},
    {"kvr_diagnoses.parquet", "Diagnosis-level qualifying ICD-10 evidence linked to each child before age 6."},
    {"lpr2_diagnoses.parquet", "Normalized LPR2 diagnosis records used when deriving childhood korvane status."},
    {"lpr3_diagnoses.parquet", "Normalized LPR3 diagnosis records used when deriving childhood korvane status."},
    {"relations_index.parquet",
     "One row per child with resolved mother, father, and sibling-group links derived from the population relation "
     "tables."},
    {"mfr_parent_fact.parquet", "Parent-level birth-register facts linked to the study children."},
    {"cohort_censoring.parquet",
     "Child-level censoring rows derived from VNDS and DOD, using birth date as follow-up start for the age-0-to-6 "
     "observation window."},
    {"mfr_parent_links.parquet", "Parent-child link rows derived from the medical birth register."},
    {"lpr3_raw_contacts.parquet", "Raw LPR3 contact rows preserved before contact and episode consolidation."},
    {"vnds_person_summary.parquet", "Per-child summary of immigration and emigration events derived from VNDS."},
    {"lpr_unified_contacts.parquet", "Contact-level hospital records normalized across LPR2 and LPR3 for the cohort."},
    {"lpr_unified_episodes.parquet", "Episode-level hospital trajectories assembled from the unified LPR contacts."},
    {"lpr2_admission_index.parquet",
     "Auxiliary LPR2 admission index used to assemble older admission-based hospital histories."},
    {"mfr_child_birth_fact.parquet", "Birth-fact records for children derived from the medical birth register."},
}};

// Same layout as the Parquet table, for the CSV and SVG outputs. The extension is part of the key:
// lca_selection_stats.csv and lca_selection_stats.svg are separate entries.
constexpr std::array<Description, 23> kOtherDescriptions = {{
    {"lca_params.csv",
     "Item-response probabilities for each latent class and indicator in the selected latent class model."},
    {"population_qc.csv",
     "Population-source quality-control summary with row counts, uniqueness checks, and relation coverage counts."},
    {"bef_snapshots.csv", "Snapshot-level summary of the BEF files that contributed to cohort construction."},
    {"lca_posteriors.csv", "Per-child posterior class membership probabilities from the selected latent class model."},
    {"bef_snapshot_qc.csv", "Quality-control checks for the BEF snapshots used when building the cohort base."},
    {"lca_assignments.csv",
     "Per-child latent class assignment summary including the modal class, maximum posterior probability, and "
     "whether the assignment passed the configured confidence cutoff."},
    {"lca_diagnostics.csv",
     "Post-fit latent class diagnostics including small-class warnings, salsa-effect detection, and within-class "
     "dependence checks."},
    {"lca_class_summary.csv",
     "Per-class summary of latent class prevalence, assignment counts, posterior confidence, and selected "
     "demographic and utilization descriptors."},
    {"kvr_unmapped_codes.csv", "ICD-10 codes seen in the source data that were not mapped into the korvane algorithm."},
    {"lca_selection_stats.csv",
     "Model-selection statistics across candidate latent class counts, including BIC, SABIC, AIC, entropy, and "
     "replication counts."},
    {"lca_selection_stats.svg", "SVG elbow-style plot of model-selection statistics across candidate latent class counts."},
    {"lca_profile_heatmap.svg",
     "SVG heatmap of item-response probabilities for each indicator across the selected latent classes."},
    {"lca_class_prevalence.svg", "SVG bar chart showing the size and prevalence of the selected latent classes."},
    {"lca_indicator_precheck.csv",
     "Pre-fit indicator quality checks for the latent class matrix, including low-prevalence, high-missingness, and "
     "high-correlation warnings."},
    {"birth_cohort_kvr_by_age6.csv",
     "Birth-cohort summary of korvane occurrence before age 6, including full-followup eligibility."},
    {"lca_candidate_indicators.csv",
     "Audit table for all candidate latent class indicators before fitting, including non-missing counts, "
     "prevalence, and whether each indicator was kept or dropped from the final matrix."},
    {"lca_posterior_confidence.svg",
     "SVG plot of posterior assignment confidence distributions, stratified by assigned latent class."},
    {"annual_first_kvr_incidence.csv",
     "Calendar-year counts of first observed korvane diagnoses together with the age-eligible child denominator."},
    {"kvr_age_at_first_diagnosis.csv",
     "Distribution of age in completed years at the first qualifying korvane diagnosis."},
    {"birth_cohort_kvr_by_age6_sex.csv",
     "Birth-cohort summary of korvane occurrence before age 6 stratified by sex, including full-followup "
     "eligibility."},
    {"birth_cohort_followup_to_age6.csv",
     "Birth-cohort follow-up accounting through age 6, including death- and emigration-driven censoring before the "
     "sixth birthday."},
    {"kvr_followup_censoring_summary.csv",
     "Overall summary of how death, emigration, and administrative truncation affect age-6 follow-up in the korvane "
     "cohort."},
    {"first_kvr_chapter_distribution.csv",
     "Distribution of the ICD-10 chapter recorded on each child's first qualifying korvane diagnosis."},
}};

// Linear search for an exact name; N is deduced so that both tables share the code. The returned
// view points into the table or at the fallback, so the fallback must outlive the result; the
// callers here pass string literals.
template <std::size_t N>
std::string_view find_description(const std::array<Description, N>& table, std::string_view name,
                                  std::string_view fallback) {
  for (const auto& [n, d] : table)
    if (n == name) return d;
  return fallback;
}

// Begins with a newline because the file list that may come before it ends without a blank line.
constexpr std::string_view kDenominatorSection =
    "\n"
    "## Denominator Semantics\n"
    "\n"
    "- `total_children` is the raw birth-cohort count after population and cohort-base construction.\n"
    "- `children_with_full_followup_to_age6` requires observation through the sixth birthday without death, "
    "emigration, or administrative truncation before age 6.\n"
    "- Annual incidence denominators count children who are both under age 6 during the calendar year and still "
    "observable in that year.\n";

// Ends right after the last heading and a blank line, so the directory bullets can be appended
// directly. With no directories the heading stays with nothing under it.
constexpr std::string_view kRootHead =
    "# prepare outputs\n"
    "\n"
    "This directory contains the prepared artifacts for the study.\n"
    "\n"
    "## Directory Semantics\n"
    "\n"
    "- `core/`: foundational inputs reused downstream, such as relation links and vital summaries.\n"
    "- `cohort/`: derived cohort artifacts built from foundational inputs, including cohort base rows and censoring "
    "rows.\n"
    "- `diagnostics/`: quality-control and unmapped-code outputs intended for inspection rather than joining.\n"
    "- `lpr/`: normalized hospital-register artifacts.\n"
    "- `kvr/`: korvane ascertainment outputs and study-facing summary tables.\n"
    "\n"
    "## KVR Denominator Note\n"
    "\n"
    "- Birth-cohort KVR tables report both raw cohort size and a censoring-aware "
    "`children_with_full_followup_to_age6` denominator.\n"
    "- Full follow-up to age 6 means the child remains observable until the sixth birthday without death, "
    "emigration, or administrative truncation before age 6.\n"
    "\n"
    "## Realized Directories\n"
    "\n";

}  // namespace

// An unknown name gets the generic sentence instead of an error, so a new artifact can be listed
// before it has an entry in the table.
std::string_view parquet_description(std::string_view file_name) {
  return find_description(kParquetDescriptions, file_name, "Parquet dataset produced by the study pipeline.");
}

std::string_view other_file_description(std::string_view file_name) {
  return find_description(kOtherDescriptions, file_name, "Non-parquet study artifact produced by the pipeline.");
}

// Splits each path at its last slash, so nested directories keep their full relative path:
// "a/b/c.csv" goes under "a/b" as "c.csv". Names keep their listed order and repeats here; the
// renderer sorts them and removes duplicates.
std::map<std::string, std::vector<std::string>> group_output_paths(const std::vector<std::string>& paths) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& raw : paths) {
    const std::string p = to_slashes(raw);
    // The manifest is skipped only at the root, whereas README.txt is skipped at any depth, which
    // keeps a README from listing itself.
    if (p == "run_manifest.json" || p == "README.txt" || p.ends_with("/README.txt")) continue;
    const auto slash = p.rfind('/');
    // A path without a slash belongs to the output root, which has its own README and needs no
    // group.
    if (slash == std::string::npos) continue;
    groups[p.substr(0, slash)].push_back(p.substr(slash + 1));
  }
  return groups;
}

// Builds the text in a fixed order: title, Parquet section, other files if there are any, then the
// denominator notes for one directory. A failed summary ends the call with that error, and the
// partial text is discarded.
Result<std::string> render_directory_readme(
    const std::string& directory, const std::vector<std::string>& names,
    const std::function<Result<ParquetFileSummary>(const std::string& name)>& summary) {
  // Underscores become spaces in the heading only: "lpr_raw" is titled "lpr raw", while the
  // sentence below it keeps the real directory name.
  std::string title = directory;
  std::replace(title.begin(), title.end(), '_', ' ');
  std::string out = fmt::format("# {}\n\n", title);
  out += fmt::format("This directory contains study outputs for the `{}` stage family.\n\n", directory);
  out += "## Parquet Artifacts\n\n";
  std::vector<std::string> parquet, other;
  // The conditional yields a reference to one of the two vectors, so each name is appended to
  // exactly one of them.
  for (const auto& n : names) (is_parquet_name(n) ? parquet : other).push_back(n);
  parquet = sorted_unique(std::move(parquet));
  other = sorted_unique(std::move(other));
  // The Parquet heading is always written, so an empty section says so explicitly. The other-files
  // section is left out entirely when it has no entries.
  if (parquet.empty()) out += "No parquet artifacts are currently written in this directory.\n";
  for (const auto& name : parquet) {
    // Called once per distinct name, after duplicates are gone, so a file listed twice is
    // summarized once.
    KORVANE_ASSIGN_OR_RETURN(const auto s, summary(name));
    out += fmt::format("### `{}`\n\n{}\n\n", name, parquet_description(name));
    out += fmt::format("- Rows: `{}`\n- File size: `{}` bytes\n- Columns:\n", s.rows, s.size_bytes);
    for (const auto& c : s.columns) {
      out += fmt::format("  - `{}`: `{}` {}\n", c.name, c.type_label, c.nullable ? "nullable" : "required");
    }
    // The blank line closes the column list, so the next heading starts a new block.
    out += "\n";
  }
  if (!other.empty()) {
    out += "## Other Files\n\n";
    for (const auto& name : other) out += fmt::format("- `{}`: {}\n", name, other_file_description(name));
  }
  // Compares the whole relative directory, so a nested one such as "x/kvr" does not get this
  // section.
  if (directory == "kvr") out += kDenominatorSection;
  return out;
}

// Needs only the paths, not the files, and so cannot fail on an unreadable artifact.
std::string render_root_readme(const std::vector<std::string>& paths) {
  // The set merges files of one directory into a single bullet and lists the directories in byte
  // order.
  std::set<std::string> dirs;
  for (const auto& raw : paths) {
    const std::string p = to_slashes(raw);
    const auto slash = p.rfind('/');
    // Root files and paths whose only slash is the leading one name no directory. README and
    // manifest paths are not filtered here, so a directory listed only through its README still
    // gets a bullet.
    if (slash != std::string::npos && slash > 0) dirs.insert(p.substr(0, slash));
  }
  std::string out(kRootHead);
  for (const auto& d : dirs) out += fmt::format("- `{}/`\n", d);
  return out;
}

// Parquet files must already be in place under output_dir when this runs, if the reader opens
// them, because each is looked up at its final path. There is no rollback: READMEs written before
// a failure remain.
Status write_output_readmes(const std::filesystem::path& output_dir, const std::vector<std::string>& paths,
                            const ParquetSummaryReader& read_summary) {
  namespace fs = std::filesystem;
  // The groups come from a map, so directories are handled in ascending name order.
  for (const auto& [directory, names] : group_output_paths(paths)) {
    const fs::path dir = output_dir / directory;
    // The text is rendered before the directory is created or written to, so a failed summary
    // leaves this directory's README as it was. The callback receives bare names and joins them to
    // the directory for the reader.
    KORVANE_ASSIGN_OR_RETURN(auto text, render_directory_readme(directory, names, [&](const std::string& name) {
                               return read_summary(dir / name);
                             }));
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The error code is tested rather than the return value, because create_directories also
    // returns false when the directory already exists.
    if (ec) return fail(fmt::format("{}: {}", dir.string(), ec.message()));
    KORVANE_RETURN_IF_ERROR(write_file_atomic(dir / "README.txt", text));
  }
  std::error_code ec;
  // Needed even after the loop: with no groups, nothing above has created the output root.
  fs::create_directories(output_dir, ec);
  if (ec) return fail(fmt::format("{}: {}", output_dir.string(), ec.message()));
  // Written only once every directory README has succeeded.
  return write_file_atomic(output_dir / "README.txt", render_root_readme(paths));
}

}  // namespace korvane::artifacts
