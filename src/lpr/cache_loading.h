// The contact cache loader: the one entry through which the rest of the
// system obtains patient-register contacts. It reads the LPR2 admissions,
// visits and diagnoses and the LPR3 contact and diagnosis file pairs, joins
// the contacts into one list, checks how the LPR2 diagnoses join the
// admissions, stitches the contacts into episodes and returns the whole as
// one in-memory payload. It writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/pipeline_config.h"
#include "lpr/lpr2_readers.h"
#include "lpr/lpr_types.h"
#include "lpr/patient_types.h"
#include "registers/keep_filters.h"
#include "runtime/paths.h"
#include "registers/register_error.h"

namespace korvane::lpr {

struct LprCacheRequest {
  std::optional<std::int64_t> stitch_window_hours;
  std::optional<std::uint64_t> stitch_partitions;
  // Row keep filter of the admission, visit and LPR3 contact reads; with
  // every member absent no filter applies. The person set and birth map must
  // outlive the call.
  registers::EventKeepFilter keep;
  // File-name year window of the file discovery.
  std::optional<std::int32_t> first_study_year;
  std::optional<std::int32_t> last_study_year;
  std::vector<std::string> roots;
  // Blank (empty after trimming white space) switches a load off.
  std::string lpr2_admissions_path;
  std::string lpr2_visits_path;
  std::string lpr3_kontakter_path;
  std::string lpr3_kontakt_path;
  LprPatientTypeSettings patient_type_settings;
  std::optional<std::string> lpr2_diagnoses_path;
  std::optional<std::string> lpr3_diagnoser_path;
  std::optional<std::string> lpr3_diagnose_path;
  bool retain_raw_contacts = false;
  bool load_diagnoses = false;
};

// Expands `spec` against `roots` (sorted files), prints the verbose listing
// "[pipeline] {label}: {n} file(s) from {spec} (roots={r})" when asked for,
// and drops files whose name-year lies outside the years (an INFO event with
// `skip_message` and `skipped` when any was dropped). An expansion failure
// is the I/O error "failed to read config file: ...".
LprResult<PathList> discover_source_files(std::string_view label, const std::vector<std::string>& roots,
                                          std::string_view spec, std::optional<std::int32_t> first_year,
                                          std::optional<std::int32_t> last_year, std::string_view skip_message);

// Builds the contact cache; the first failing load ends it with its error.
LprResult<LprCachePayload> build_lpr_cache(const LprCacheRequest& request);

// The study's widest year window: the smallest set start year and the
// largest set end year of the data, baseline and follow-up years.
std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> study_year_window(const config::StudyConfig& study);

// Whether the outcome step finds its LPR3 evidence through the raw contacts
// (`kvr_primary_source` "contact" or "contacts", those exact words): the
// request of the prepare step then keeps them in the cache.
bool kvr_contact_route(const config::LprComponentConfig& lpr);

// The request of the prepare step from the configuration (the person set and
// birth map are borrowed and must outlive the load).
LprCacheRequest lpr_step_cache_request(const config::PipelineConfig& config,
                                       const registers::PersonSet* cohort_ids,
                                       const registers::BirthDateMap* birth_dates);

// The reduced request of the outcome step and the raw-contact fallback:
// only the LPR3 contact pair, raw contacts retained, nothing else.
LprCacheRequest lpr3_contacts_cache_request(const config::LprComponentConfig& lpr, std::vector<std::string> roots);

}  // namespace korvane::lpr
