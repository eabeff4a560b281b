#include "lpr/cache_loading.h"

#include <atomic>

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "lpr/concat.h"
#include "lpr/lpr3_diagnoses.h"
#include "lpr/lpr3_pairs.h"
#include "lpr/register_files.h"
#include "lpr/stitching.h"
#include "registers/lpr2.h"
#include "runtime/logging.h"
#include "runtime/text.h"

namespace korvane::lpr {
namespace {

constexpr std::string_view kPipelineTarget = "zuvade_zedazir_idezuv::lpr_pipeline";
constexpr std::string_view kCacheTarget = "zuvade_zedazir_idezuv::lpr_pipeline::cache_loading";

bool blank_opt(const std::optional<std::string>& text) { return !text || is_blank(*text); }

void info(std::string_view message, const std::vector<LogField>& fields = {}) {
  KORVANE_LOG(LogLevel::Info, kCacheTarget, message, fields);
}

std::uint64_t u64(std::size_t n) { return static_cast<std::uint64_t>(n); }

bool filter_is_empty(const registers::EventKeepFilter& f) {
  return !f.min_year && !f.max_year && !f.min_age && !f.max_age && !f.persons && !f.birth_dates;
}

// The LPR2 diagnosis join counters.
struct JoinCheck {
  std::uint64_t rows = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t without = 0;  // admissions no diagnosis row carries

  explicit JoinCheck(const registers::Lpr2DiagnosisJoin& join)
      : rows(join.rows()), unmatched(join.unmatched()), without(join.admitted_without_rows()) {}
};

LprResult<PathList> discover_lpr2_diagnoses(const LprCacheRequest& r) {
  return discover_source_files("LPR2 diagnoses", r.roots, *r.lpr2_diagnoses_path, r.first_study_year,
                               r.last_study_year, "Skipped LPR2 diagnoses files outside study year range");
}

}  // namespace

LprResult<PathList> discover_source_files(std::string_view label, const std::vector<std::string>& roots,
                                          std::string_view spec, std::optional<std::int32_t> first_year,
                                          std::optional<std::int32_t> last_year, std::string_view skip_message) {
  auto files = expand_path_spec(roots, spec);
  KORVANE_RETURN_IF_ERROR_WITH(files, CohortBuilderError::io);
  report_expanded_paths(label, files->size(), spec, roots.size());
  auto [kept, skipped] = filter_files_by_study_years(std::move(*files), first_year, last_year);
  if (skipped > 0) KORVANE_LOG(LogLevel::Info, kPipelineTarget, skip_message, {{"skipped", skipped}});
  return std::move(kept);
}

LprResult<LprCachePayload> build_lpr_cache(const LprCacheRequest& r) {
  info("lpr_cache: loading contacts");
  // The readers test every row against the cohort: they ask one flat index
  // of its persons and birth dates instead of the set and the map.
  registers::EventKeepFilter indexed = r.keep;
  registers::EventPersonIndex person_index;
  if (r.keep.persons || r.keep.birth_dates) {
    person_index = registers::EventPersonIndex::build(r.keep.persons, r.keep.birth_dates);
    indexed.index = &person_index;
  }
  const registers::EventKeepFilter* keep = filter_is_empty(r.keep) ? nullptr : &indexed;

  // The loads run as one graph on the worker pool. On the LPR2 side the
  // admissions come first: the visits resolve their persons in the admission
  // lookup, and the diagnosis join numbers its keys; the visits and the
  // diagnoses are then read side by side. The LPR3 contacts load beside the
  // LPR2 side, then their diagnoses. Once the three contact lists are in they
  // are joined and stitched while the diagnoses are still being read, so no
  // step waits alone for the slowest file. Every load fills its own result;
  // the events and the first error are reported below in the order of a load
  // one step after the other.
  std::optional<PathList> admission_files;
  if (!is_blank(r.lpr2_admissions_path)) {
    auto files = discover_source_files("LPR2 admissions", r.roots, r.lpr2_admissions_path, r.first_study_year,
                                       r.last_study_year, "Skipped LPR2 admissions files outside study year range");
    KORVANE_RETURN_IF_ERROR(files);
    admission_files = std::move(*files);
  }
  LprResult<Lpr2AdmissionRead> admissions = Lpr2AdmissionRead{};
  LprResult<Lpr2VisitRead> visits = Lpr2VisitRead{};
  LprResult<Lpr3ContactLoad> lpr3 = Lpr3ContactLoad{};
  LprResult<Lpr2DiagnosisList> lpr2 = Lpr2DiagnosisList{};
  LprResult<Lpr3DiagnosisList> lpr3_diagnoses = Lpr3DiagnosisList{};
  std::optional<JoinCheck> loaded_check;
  LprCachePayload payload;
  std::optional<LprStitchSettings> settings;
  StitchResult stitched;

  const auto read_admissions = [&]() -> LprResult<Lpr2AdmissionRead> {
    if (!admission_files || admission_files->empty()) return Lpr2AdmissionRead{};
    StepSpan span = step_span("lpr2_admissions_files", admission_files->size());
    return read_lpr2_admissions(*admission_files, "Reading LPR2 admissions", keep, &span);
  };
  const auto read_visits = [&](const Lpr2AdmissionLookup& lookup) -> LprResult<Lpr2VisitRead> {
    if (is_blank(r.lpr2_visits_path)) return Lpr2VisitRead{};
    auto files = discover_source_files("LPR2 visits", r.roots, r.lpr2_visits_path, r.first_study_year,
                                       r.last_study_year, "Skipped LPR2 visits files outside study year range");
    KORVANE_RETURN_IF_ERROR(files);
    if (files->empty()) return Lpr2VisitRead{};
    StepSpan span = step_span("lpr2_visits_files", files->size());
    return read_lpr2_visits(*files, "Reading LPR2 visits", keep, lookup, &span);
  };
  // The join is counted while the rows are decoded, over every row the
  // reader decodes, and only rows of admitted RECNUMs are held. The files are
  // read side by side; their rows come in file order.
  const auto read_lpr2_diagnosis_files =
      [&](const Lpr2AdmissionLookup& lookup) -> LprResult<Lpr2DiagnosisList> {
    if (blank_opt(r.lpr2_diagnoses_path)) return Lpr2DiagnosisList{};
    auto files = discover_lpr2_diagnoses(r);
    KORVANE_RETURN_IF_ERROR(files);
    if (files->empty()) return Lpr2DiagnosisList{};
    // The lookup numbers the admitted RECNUMs for the join.
    registers::Lpr2DiagnosisJoin join(lookup.recnums());
    StepSpan span = step_span("lpr2_diagnoses_files", files->size());
    auto rows = read_lpr2_diagnoses(*files, nullptr, &span, &join);
    KORVANE_RETURN_IF_ERROR(rows);
    loaded_check.emplace(join);
    return std::move(*rows);
  };

  tbb::task_group group;
  // Every load runs isolated: a thread waiting for the slices of its own load
  // never takes up another whole load (a diagnosis read inside the wait of
  // the visits, say), which would hold its own load back until that one ends.
  const auto isolated = [](auto&& load) { tbb::this_task_arena::isolate(load); };
  std::atomic<int> lists_pending{2};
  // Runs on the thread of whichever contact list is in last (the visits or
  // the LPR3 contacts). Joining and stitching are on the longest path of the
  // load, and the diagnosis reads (many files, each read in slices) fill the
  // pool around them: handed to the group as a task of its own, the
  // stitching waited for a thread to come free of the reads, and then ran
  // alone at the end. The LPR2 diagnoses need only the admissions, so they
  // are not held back behind the visits and the stitching either.
  const auto contact_list_done = [&] {
    if (lists_pending.fetch_sub(1) != 1) return;
    if (!admissions || !visits || !lpr3) return;
    isolated([&] {
      // The one contact list, sized once: admissions, visits, then the
      // LPR3 contacts, each made or moved straight into its place.
      auto& adm = admissions->contacts;
      auto& bes = visits->contacts;
      const std::size_t n_adm = adm.size();
      const std::size_t n_bes = bes.size();
      grow_for_fill(payload.contacts, n_adm + n_bes + lpr3->contacts.size());
      LprContact* out = payload.contacts.data();
      tbb::parallel_invoke([&] { adm.move_into(out); }, [&] { bes.move_into(out + n_adm); },
                           [&] { move_all_into(lpr3->contacts, out + n_adm + n_bes); });
      settings = LprStitchSettings::derive(r.stitch_window_hours, r.stitch_partitions, payload.contacts.size());
      stitched = stitch_contacts(payload.contacts, *settings);
    });
  };
  group.run([&] {
    isolated([&] { admissions = read_admissions(); });
    if (!admissions) {
      contact_list_done();
      return;
    }
    // The visits and the contact list beside the diagnoses; both only read
    // the admission lookup.
    group.run([&] {
      isolated([&] { visits = read_visits(admissions->lookup); });
      contact_list_done();
    });
    if (r.load_diagnoses) isolated([&] { lpr2 = read_lpr2_diagnosis_files(admissions->lookup); });
  });
  group.run([&] {
    isolated([&] {
      lpr3 = load_lpr3_contacts(r.roots, r.lpr3_kontakter_path, r.lpr3_kontakt_path, keep, r.first_study_year,
                                r.last_study_year, r.retain_raw_contacts, r.patient_type_settings);
    });
    contact_list_done();
    if (lpr3 && r.load_diagnoses) {
      isolated([&] {
        lpr3_diagnoses = load_lpr3_diagnoses(r.roots, r.lpr3_diagnoser_path, r.lpr3_diagnose_path,
                                             lpr3->contact_ids ? &*lpr3->contact_ids : nullptr);
      });
    }
  });
  group.wait();
  KORVANE_RETURN_IF_ERROR(admissions);
  KORVANE_RETURN_IF_ERROR(visits);
  KORVANE_RETURN_IF_ERROR(lpr3);

  payload.lpr2_admission_index = std::move(admissions->lookup);
  info("lpr_cache: contacts loaded",
       {{"contacts", u64(payload.contacts.size())},
        {"lpr2_admissions", u64(payload.lpr2_admission_index.size())},
        {"lpr3_contact_ids", u64(lpr3->contact_ids ? lpr3->contact_ids->size() : 0)}});

  // The admitted RECNUMs are the keys of the admission index (distinct by
  // construction); the join numbers them where the diagnoses are read.
  info("lpr_cache: collected LPR2 recnums", {{"lpr2_recnums", u64(payload.lpr2_admission_index.size())}});

  // Diagnoses. The LPR2 rows are read unfiltered, counted for the join check,
  // and then restricted to the admitted RECNUMs as their format's reader would.
  if (r.load_diagnoses) {
    info("lpr_cache: starting diagnosis loads");
    KORVANE_RETURN_IF_ERROR(lpr2);
    KORVANE_RETURN_IF_ERROR(lpr3_diagnoses);
    info("lpr_cache: completed diagnosis loads",
         {{"lpr2_diagnoses", u64(lpr2->size())}, {"lpr3_diagnoses", u64(lpr3_diagnoses->size())}});
    payload.lpr2_diagnoses = std::move(*lpr2);
    payload.lpr3_diagnoses = std::move(*lpr3_diagnoses);
  }

  // The LPR2 diagnosis join check: every diagnosis row, before any RECNUM filter.
  info("lpr_cache: starting LPR2 diagnosis join QC");
  std::optional<JoinCheck> check;
  if (!blank_opt(r.lpr2_diagnoses_path)) {
    auto files = discover_lpr2_diagnoses(r);
    KORVANE_RETURN_IF_ERROR(files);
    if (!files->empty()) {
      if (loaded_check) {
        check = std::move(loaded_check);
      } else {
        auto lists = read_lpr2_diagnosis_recnums(*files);
        KORVANE_RETURN_IF_ERROR(lists);
        registers::Lpr2DiagnosisJoin join(payload.lpr2_admission_index.recnums());
        for (const auto& list : *lists) {
          for (const auto& recnum : list) join.count(recnum);
        }
        check.emplace(join);
      }
    }
  }
  info("lpr_cache: completed LPR2 diagnosis join QC");

  // Stitching (done beside the diagnosis loads).
  info("lpr_cache: starting episode stitching",
       {{"contacts", u64(payload.contacts.size())},
        {"stitch_window_hours", settings->window_hours},
        {"stitch_partitions", settings->partition_count},
        {"stitch_partition_mode", std::string(settings->partition_mode())}});
  payload.stitch_summary.contacts_seen = stitched.contacts_seen;
  payload.stitch_summary.episodes = u64(stitched.episodes.size());
  payload.stitch_summary.contacts_missing_dates = stitched.contacts_missing_dates;
  payload.stitch_summary.stitch_window_hours = settings->window_hours;
  payload.episodes = std::move(stitched.episodes);
  info("lpr_cache: episode stitching complete",
       {{"episodes", payload.stitch_summary.episodes},
        {"contacts_seen", payload.stitch_summary.contacts_seen},
        {"contacts_missing_dates", payload.stitch_summary.contacts_missing_dates},
        {"stitch_window_hours", settings->window_hours}});

  info("lpr_cache: assembling cache payload");
  payload.lpr3_raw_contacts = std::move(lpr3->raw_contacts);
  payload.lpr3_contact_ids = std::move(lpr3->contact_ids);
  payload.patient_type_method = std::move(lpr3->patient_type_method);
  payload.department_unit = std::move(lpr3->department_unit);
  payload.lpr3_contact_gaps = lpr3->contact_gaps;
  if (check || lpr3->pair_counters) {
    LprLoadDiagnostics d;
    if (check) {
      d.lpr2_diagnosis_rows = check->rows;
      d.lpr2_diagnosis_rows_unmatched = check->unmatched;
      d.lpr2_admissions_without_diagnosis = check->without;
    }
    if (const auto& p = lpr3->pair_counters) {
      d.lpr3_pair_counter_1 = p->kontakter_rows;
      d.lpr3_pair_counter_2 = p->kontakt_rows;
      d.lpr3_pair_counter_3 = p->unmatched_contact_ids;
      d.lpr3_pair_counter_4 = p->skipped_kontakt_rows;
    }
    payload.load_diagnostics = d;
  }
  return payload;
}

std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> study_year_window(const config::StudyConfig& s) {
  std::optional<std::int32_t> first;
  std::optional<std::int32_t> last;
  for (const auto& y : {s.data_start_year, s.baseline_start_year, s.followup_start_year}) {
    if (y && (!first || *y < *first)) first = y;
  }
  for (const auto& y : {s.data_end_year, s.baseline_end_year, s.followup_end_year}) {
    if (y && (!last || *y > *last)) last = y;
  }
  return {first, last};
}

bool kvr_contact_route(const config::LprComponentConfig& lpr) {
  return lpr.kvr_primary_source == "contacts" || lpr.kvr_primary_source == "contact";
}

LprCacheRequest lpr_step_cache_request(const config::PipelineConfig& config, const registers::PersonSet* cohort_ids,
                                       const registers::BirthDateMap* birth_dates) {
  const auto& lpr = *config.components.lpr;
  LprCacheRequest r;
  r.stitch_window_hours = lpr.stitch_window_hours;
  r.stitch_partitions = lpr.stitch_partitions;
  r.keep.min_year = config.study.data_start_year;
  r.keep.max_year = config.study.data_end_year;
  r.keep.min_age = config.study.data_min_age;
  r.keep.max_age = config.study.data_max_age;
  r.keep.persons = cohort_ids;
  r.keep.birth_dates = birth_dates;
  std::tie(r.first_study_year, r.last_study_year) = study_year_window(config.study);
  r.roots = collect_path_values(config.base_path, config.base_paths);
  r.lpr2_admissions_path = lpr.lpr2_admissions_path;
  r.lpr2_visits_path = lpr.lpr2_visits_path;
  r.lpr3_kontakter_path = lpr.lpr3_kontakter_path;
  r.lpr3_kontakt_path = lpr.lpr3_kontakt_path;
  r.patient_type_settings = LprPatientTypeSettings::from_config(lpr);
  r.lpr2_diagnoses_path = lpr.lpr2_diagnoses_path;
  r.lpr3_diagnoser_path = lpr.lpr3_diagnoser_path;
  r.lpr3_diagnose_path = lpr.lpr3_diagnose_path;
  r.retain_raw_contacts = kvr_contact_route(lpr);
  r.load_diagnoses = true;
  return r;
}

LprCacheRequest lpr3_contacts_cache_request(const config::LprComponentConfig& lpr, std::vector<std::string> roots) {
  LprCacheRequest r;
  r.stitch_window_hours = lpr.stitch_window_hours;
  r.stitch_partitions = lpr.stitch_partitions;
  r.roots = std::move(roots);
  r.lpr3_kontakter_path = lpr.lpr3_kontakter_path;
  r.lpr3_kontakt_path = lpr.lpr3_kontakt_path;
  r.patient_type_settings = LprPatientTypeSettings::from_config(lpr);
  r.retain_raw_contacts = true;
  r.load_diagnoses = false;
  return r;
}

}  // namespace korvane::lpr
