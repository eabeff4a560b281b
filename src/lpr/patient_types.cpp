/*
 * Decides for each contact whether it was inpatient care, a kind of outpatient care or unknown,
 * judging by how the contact's whole hospital unit behaves. classify_patient_types first gives
 * every contact an urgency, then runs one of two methods. Both make two passes: the first counts
 * figures per unit, the second reads them to pick the types, so counting must be complete before
 * any type is decided. Beside that work it gathers the distinct contact ids and the counts of
 * missing fields. The per-unit maps are keyed by views into the contacts, so the list must stay
 * alive and unchanged meanwhile.
 */
#include "lpr/patient_types.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

#include "runtime/saturating.h"
#include "runtime/text.h"

namespace korvane::lpr {
namespace {

using registers::Lpr3RawContact;

// The largest count share() accepts, 2^32 - 1. A double holds whole numbers of this size exactly,
// so the division starts from exact operands.
constexpr std::uint64_t kShareLimit = 4294967295ull;

bool in_codes(std::string_view text, const std::vector<std::string>& codes) {
  for (const auto& c : codes) {
    if (ascii_iequals(text, c)) return true;
  }
  return false;
}

// A referral_method that is present wins even when it is blank; priority is then not consulted.
// The view points into the contact and must not outlive it.
std::string_view urgency_text(const Lpr3RawContact& c) {
  if (c.referral_method) return *c.referral_method;
  if (c.priority) return *c.priority;
  return {};
}

// Trimming serves this test only. The unit maps are keyed by the untrimmed text, so "A" and "A "
// are counted as two units.
bool blank(const registers::OptionalShortText& text) { return !text || trim_unicode(*text).empty(); }

// Hands out a reference rather than a copy, because the unit maps keep views of this text as their
// keys.
const registers::OptionalShortText& unit_of(const Lpr3RawContact& c, LprDepartmentUnit unit) {
  switch (unit) {
    case LprDepartmentUnit::UnitReferring: return c.unit_referring;
    case LprDepartmentUnit::UnitAdmitting: return c.unit_admitting;
    case LprDepartmentUnit::UnitAnswering: break;
  }
  return c.unit_answering;
}

// Compares calendar dates only: 23:00 to 01:00 the next day counts as a night, a long stay within
// one date does not. A contact lacking either date counts as having no night.
bool spans_night(const Lpr3RawContact& c) { return c.start_date && c.end_date && *c.end_date > *c.start_date; }

// None means that no share can be given, which callers must keep apart from a share of 0: 3 of 4
// gives 0.75, 0 of 4 gives 0, and 0 of 0 gives none.
std::optional<double> share(std::uint64_t num, std::uint64_t den) {
  if (den < 1 || num > kShareLimit || den > kShareLimit) return std::nullopt;
  return static_cast<double>(num) / static_cast<double>(den);
}

// Unknown urgency ends up as ElectiveOutpatient here. Only classify_department can pass it, since
// classify_hybrid returns Unknown for such contacts beforehand.
LprPatientType outpatient_by_urgency(LprUrgency u) {
  return u == LprUrgency::Acute ? LprPatientType::AcuteOutpatient : LprPatientType::ElectiveOutpatient;
}

// acute and elective can add up to less than contacts, because a contact of unknown urgency is
// counted in contacts alone.
struct DepartmentFigures {
  std::uint64_t contacts = 0, nights = 0, acute = 0, elective = 0;

  void add(const DepartmentFigures& o) {
    contacts = add_saturating(contacts, o.contacts);
    nights = add_saturating(nights, o.nights);
    acute = add_saturating(acute, o.acute);
    elective = add_saturating(elective, o.elective);
  }
};
struct HybridFigures {
  std::uint64_t elective = 0, elective_nights = 0, acute = 0, acute_nights = 0;

  void add(const HybridFigures& o) {
    elective = add_saturating(elective, o.elective);
    elective_nights = add_saturating(elective_nights, o.elective_nights);
    acute = add_saturating(acute, o.acute);
    acute_nights = add_saturating(acute_nights, o.acute_nights);
  }
};

template <class Figures>
using UnitFigures = std::unordered_map<std::string_view, Figures>;

// Each unit's figures over all contacts, counted block by block on the pool:
// `count(i, figures)` adds contact i to the map of its block; the blocks' maps
// are then added up (saturating sums, the same in any order).
template <class Figures, class Count>
UnitFigures<Figures> unit_figures(std::size_t n, Count&& count) {
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, n, 16384), UnitFigures<Figures>{},
      [&](const tbb::blocked_range<std::size_t>& r, UnitFigures<Figures> figures) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) count(i, figures);
        return figures;
      },
      [](UnitFigures<Figures> a, const UnitFigures<Figures>& b) {
        // Indexing creates zeroed figures for a unit that only b has seen, so no unit is lost in
        // the merge.
        for (const auto& [unit, f] : b) a[unit].add(f);
        return a;
      });
}

// One type per contact, each decided by `type_of(i)` on the pool.
template <class TypeOf>
std::vector<LprPatientType> types_of(std::size_t n, TypeOf&& type_of) {
  // Sized before the loop so that each task writes only its own slots; this needs no lock and
  // keeps the types in input order.
  std::vector<LprPatientType> out(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16384), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) out[i] = type_of(i);
  });
  return out;
}

// Tries the unit's overnight share first and its elective share only when the first is
// inconclusive. With 95 nights in 100 contacts every contact of the unit is Inpatient. With 50
// nights, 0.5 lies between the limits, so urgency decides: 40 elective and 60 acute give 0.4 and
// Inpatient, 20 and 80 give 0.2 and an outpatient type, 30 and 70 give 0.3 and Unknown.
std::vector<LprPatientType> classify_department(const Lpr3RawContactList& contacts,
                                                const std::vector<LprUrgency>& urgency,
                                                LprDepartmentUnit unit) {
  const auto figures = unit_figures<DepartmentFigures>(contacts.size(), [&](std::size_t i, auto& by_unit) {
    const auto& u = unit_of(contacts[i], unit);
    if (blank(u)) return;
    auto& f = by_unit[*u];
    increment_saturating(f.contacts);
    if (spans_night(contacts[i])) increment_saturating(f.nights);
    if (urgency[i] == LprUrgency::Acute) increment_saturating(f.acute);
    if (urgency[i] == LprUrgency::Elective) increment_saturating(f.elective);
  });
  return types_of(contacts.size(), [&](std::size_t i) {
    const auto& u = unit_of(contacts[i], unit);
    if (blank(u)) return LprPatientType::Unknown;
    // at() finds every unit asked for here, because the counting pass entered each contact whose
    // unit passes the same blank test.
    const auto& f = figures.at(*u);
    if (const auto overnight = share(f.nights, f.contacts)) {
      if (*overnight >= kInpatientOvernightShare) return LprPatientType::Inpatient;
      if (*overnight <= kOutpatientOvernightShare) return outpatient_by_urgency(urgency[i]);
    }
    // An unsigned sum smaller than one of its operands has wrapped. The maximum put in its place
    // exceeds kShareLimit, so share() gives none and the type becomes Unknown.
    const std::uint64_t known = f.elective + f.acute < f.elective ? std::numeric_limits<std::uint64_t>::max()
                                                                  : f.elective + f.acute;
    const auto elective = share(f.elective, known);
    if (!elective) return LprPatientType::Unknown;
    if (*elective >= kInpatientElectiveShare) return LprPatientType::Inpatient;
    if (*elective <= kOutpatientElectiveShare) return outpatient_by_urgency(urgency[i]);
    return LprPatientType::Unknown;
  });
}

// Judges acute and elective contacts of a unit separately, each against its own threshold. With
// the default settings, 3 nights in 10 acute contacts give 0.3, at least 0.23, so the acute ones
// are Inpatient; 2 nights in 10 elective contacts give 0.2, below 0.3, so the elective ones in the
// same unit are ElectiveOutpatient.
std::vector<LprPatientType> classify_hybrid(const Lpr3RawContactList& contacts,
                                            const std::vector<LprUrgency>& urgency,
                                            const LprPatientTypeSettings& s) {
  const auto figures = unit_figures<HybridFigures>(contacts.size(), [&](std::size_t i, auto& by_unit) {
    const auto& u = unit_of(contacts[i], s.department_unit);
    if (blank(u) || urgency[i] == LprUrgency::Unknown) return;
    auto& f = by_unit[*u];
    const bool night = spans_night(contacts[i]);
    if (urgency[i] == LprUrgency::Acute) {
      increment_saturating(f.acute);
      if (night) increment_saturating(f.acute_nights);
    } else {
      increment_saturating(f.elective);
      if (night) increment_saturating(f.elective_nights);
    }
  });
  return types_of(contacts.size(), [&](std::size_t i) {
    const auto& u = unit_of(contacts[i], s.department_unit);
    if (!u || urgency[i] == LprUrgency::Unknown) return LprPatientType::Unknown;
    const auto it = figures.find(*u);
    // A unit of white space only was skipped in the counting pass and so has no entry; its contact
    // takes the outpatient type of its urgency.
    if (it == figures.end()) return outpatient_by_urgency(urgency[i]);
    const bool acute = urgency[i] == LprUrgency::Acute;
    const auto overnight = acute ? share(it->second.acute_nights, it->second.acute)
                                 : share(it->second.elective_nights, it->second.elective);
    const double threshold = acute ? s.acute_threshold : s.elective_threshold;
    // The contact itself was counted, so the denominator is at least 1 and the share is none only
    // for counts above kShareLimit.
    return overnight && *overnight >= threshold ? LprPatientType::Inpatient : outpatient_by_urgency(urgency[i]);
  });
}

}  // namespace

// Unrecognised text is treated like a missing setting and leaves the struct's default in place.
// Thresholds are taken as given, without a range check here.
LprPatientTypeSettings LprPatientTypeSettings::from_config(const config::LprComponentConfig& lpr) {
  LprPatientTypeSettings s;
  s.acute_codes = lpr.acute_codes;
  s.elective_codes = lpr.elective_codes;
  s.elective_threshold = lpr.elective_threshold.value_or(0.3);
  s.acute_threshold = lpr.acute_threshold.value_or(0.23);
  const std::string field = ascii_lower(lpr.department_field.value_or(""));
  if (field == "referring") {
    s.department_unit = LprDepartmentUnit::UnitReferring;
  } else if (field == "admitting") {
    s.department_unit = LprDepartmentUnit::UnitAdmitting;
  }
  const std::string method = ascii_lower(lpr.patient_type_method.value_or(""));
  if (method == "department" || method == "data_driven" || method == "department_data_driven") {
    s.method = LprPatientTypeMethod::DepartmentDataDriven;
  }
  return s;
}

std::pair<std::string, std::string> patient_type_method_label(LprPatientTypeMethod method, LprDepartmentUnit unit) {
  std::string m = method == LprPatientTypeMethod::DepartmentDataDriven ? "department_data_driven" : "hybrid";
  std::string u = unit == LprDepartmentUnit::UnitReferring   ? "unit_referring"
                  : unit == LprDepartmentUnit::UnitAdmitting ? "unit_admitting"
                                                             : "unit_answering";
  return {std::move(m), std::move(u)};
}

// The acute list is searched first, so a code present in both lists means Acute.
LprUrgency urgency_class(const Lpr3RawContact& contact, const LprPatientTypeSettings& settings) {
  const std::string_view text = urgency_text(contact);
  if (in_codes(text, settings.acute_codes)) return LprUrgency::Acute;
  if (in_codes(text, settings.elective_codes)) return LprUrgency::Elective;
  return LprUrgency::Unknown;
}

// Urgency is a gap only when its text is blank. A text that matches no code makes the contact
// Unknown in urgency_class but is not counted here.
void count_raw_contact_gaps(Lpr3ContactGapCounts& gaps, const Lpr3RawContact& c) {
  increment_saturating(gaps.contacts);
  if (blank(c.unit_answering)) increment_saturating(gaps.missing_unit_answering);
  if (blank(c.unit_referring)) increment_saturating(gaps.missing_unit_referring);
  if (blank(c.unit_admitting)) increment_saturating(gaps.missing_unit_admitting);
  if (trim_unicode(urgency_text(c)).empty()) increment_saturating(gaps.missing_urgency);
}

std::optional<Lpr3ContactIds> collect_lpr3_contact_ids(const Lpr3RawContactList& contacts) {
  if (contacts.empty()) return std::nullopt;
  Lpr3ContactIds out;
  // The distinct ids are sorted out on the pool while the gaps are counted
  // block by block; the block counts add up to the same saturated sums.
  tbb::parallel_invoke(
      [&] {
        std::vector<std::string_view> views(contacts.size());
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, contacts.size(), 16384), [&](const auto& r) {
          for (std::size_t i = r.begin(); i < r.end(); ++i) views[i] = contacts[i].contact_id;
        });
        // std::unique drops only adjacent duplicates, so the sort must come first: b, a, b becomes
        // a, b, b and then a, b. The ids therefore come out sorted.
        tbb::parallel_sort(views.begin(), views.end());
        views.erase(std::unique(views.begin(), views.end()), views.end());
        out.ids.resize(views.size());
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, views.size(), 16384), [&](const auto& r) {
          for (std::size_t i = r.begin(); i < r.end(); ++i) out.ids[i] = std::string(views[i]);
        });
      },
      [&] {
        out.gaps = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, contacts.size(), 8192), Lpr3ContactGapCounts{},
            [&](const tbb::blocked_range<std::size_t>& r, Lpr3ContactGapCounts gaps) {
              for (std::size_t i = r.begin(); i < r.end(); ++i) count_raw_contact_gaps(gaps, contacts[i]);
              return gaps;
            },
            [](Lpr3ContactGapCounts a, const Lpr3ContactGapCounts& b) {
              a.contacts = add_saturating(a.contacts, b.contacts);
              a.missing_unit_answering = add_saturating(a.missing_unit_answering, b.missing_unit_answering);
              a.missing_unit_referring = add_saturating(a.missing_unit_referring, b.missing_unit_referring);
              a.missing_unit_admitting = add_saturating(a.missing_unit_admitting, b.missing_unit_admitting);
              a.missing_urgency = add_saturating(a.missing_urgency, b.missing_urgency);
              return a;
            });
      });
  return out;
}

// The two branches run at the same time and write to separate variables, out.types and ids, so
// neither needs a lock. The ids move into the result only after both have finished.
PatientTypeClassification classify_patient_types(const Lpr3RawContactList& contacts,
                                                 const LprPatientTypeSettings& settings) {
  PatientTypeClassification out;
  std::optional<Lpr3ContactIds> ids;
  tbb::parallel_invoke(
      [&] {
        std::vector<LprUrgency> urgency(contacts.size());
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, contacts.size(), 8192), [&](const auto& r) {
          for (std::size_t i = r.begin(); i < r.end(); ++i) urgency[i] = urgency_class(contacts[i], settings);
        });
        out.types = settings.method == LprPatientTypeMethod::DepartmentDataDriven
                        ? classify_department(contacts, urgency, settings.department_unit)
                        : classify_hybrid(contacts, urgency, settings);
      },
      [&] { ids = collect_lpr3_contact_ids(contacts); });
  // An empty contact list yields no ids, which leaves contact_ids and gaps unset rather than empty
  // or zero.
  if (ids) {
    out.contact_ids = std::move(ids->ids);
    out.gaps = ids->gaps;
  }
  return out;
}

// Start and end are settled independently, so one may carry a time of day while the other is a
// bare date. With neither a timestamp nor a date the field stays empty; a contact empty in both is
// one that stitching sorts ahead of its person's dated contacts.
LprContact to_unified_contact(const Lpr3RawContact& c, LprPatientType type) {
  LprContact out;
  out.person_id = c.person_id;
  out.contact_id = c.contact_id;
  out.episode_id = c.episode_id;
  out.source = LprContactSource::Contacts;
  if (c.start_timestamp) {
    out.start = c.start_timestamp;
  } else if (c.start_date) {
    out.start = registers::DateTime{*c.start_date, 0};
  }
  if (c.end_timestamp) {
    out.end = c.end_timestamp;
  } else if (c.end_date) {
    out.end = registers::DateTime{*c.end_date, 0};
  }
  out.patient_type = type;
  return out;
}

}  // namespace korvane::lpr
