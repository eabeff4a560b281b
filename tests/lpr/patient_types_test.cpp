// Patient-type classification: methods, limits, urgency and settings.
#include <gtest/gtest.h>

#include <algorithm>

#include "lpr/patient_types.h"

namespace korvane::lpr {
namespace {

using registers::Lpr3RawContact;
using T = LprPatientType;

Lpr3RawContact raw(std::optional<std::string> unit, bool night, std::optional<std::string> urgency,
                   std::string id = "k") {
  Lpr3RawContact c;
  c.contact_id = std::move(id);
  c.person_id = "p";
  c.unit_answering = std::move(unit);
  c.start_date = *registers::make_date(2020, 5, 1);
  c.end_date = *registers::make_date(2020, 5, night ? 2 : 1);
  c.priority = std::move(urgency);
  return c;
}

LprPatientTypeSettings settings(LprPatientTypeMethod method) {
  LprPatientTypeSettings s;
  s.acute_codes = {"ATA1"};
  s.elective_codes = {"ATA3"};
  s.method = method;
  return s;
}

// A unit of `n` contacts: `nights` span a night, then `acute` acute and
// `elective` elective urgencies (the rest unknown).
std::vector<Lpr3RawContact> unit(std::string name, int n, int nights, int acute, int elective) {
  std::vector<Lpr3RawContact> out;
  for (int i = 0; i < n; ++i) {
    std::optional<std::string> urgency = i < acute ? "ATA1" : i < acute + elective ? "ATA3" : "X";
    out.push_back(raw(name, i < nights, urgency));
  }
  return out;
}

TEST(PatientTypes, DepartmentDataDrivenLimits) {
  struct Case {
    std::string name;
    int n, nights, acute, elective;
    T acute_type, elective_type, unknown_type;  // of the unit's contacts by urgency
  };
  const std::vector<Case> cases = {
      {"94 of 100 overnight", 100, 94, 50, 40, T::Inpatient, T::Inpatient, T::Inpatient},
      {"5 of 100 overnight", 100, 5, 50, 40, T::AcuteOutpatient, T::ElectiveOutpatient, T::ElectiveOutpatient},
      {"93 of 100 overnight, elective share 0.36", 100, 93, 64, 36, T::Inpatient, T::Inpatient, T::Inpatient},
      {"elective share 0.36", 110, 55, 64, 36, T::Inpatient, T::Inpatient, T::Inpatient},
      {"elective share 0.23", 110, 55, 77, 23, T::AcuteOutpatient, T::ElectiveOutpatient, T::ElectiveOutpatient},
      {"elective share 0.30", 110, 55, 70, 30, T::Unknown, T::Unknown, T::Unknown},
      {"no known urgency", 100, 50, 0, 0, T::Unknown, T::Unknown, T::Unknown},
  };
  for (const auto& c : cases) {
    const auto contacts = unit("U", c.n, c.nights, c.acute, c.elective);
    const auto r = classify_patient_types(contacts, settings(LprPatientTypeMethod::DepartmentDataDriven));
    ASSERT_EQ(r.types.size(), contacts.size());
    for (std::size_t i = 0; i < contacts.size(); ++i) {
      const T expected = contacts[i].priority == "ATA1"   ? c.acute_type
                         : contacts[i].priority == "ATA3" ? c.elective_type
                                                          : c.unknown_type;
      ASSERT_EQ(r.types[i], expected) << c.name << " contact " << i;
    }
  }
}

TEST(PatientTypes, BlankUnitsAndHybridThresholds) {
  auto dd = settings(LprPatientTypeMethod::DepartmentDataDriven);
  auto hy = settings(LprPatientTypeMethod::Hybrid);
  // A unit field of two spaces: Unknown under DepartmentDataDriven and not in any figures.
  EXPECT_EQ(classify_patient_types({raw("  ", true, "ATA1")}, dd).types, std::vector<T>{T::Unknown});
  // Blank unit, acute: AcuteOutpatient under Hybrid; absent unit: Unknown.
  EXPECT_EQ(classify_patient_types({raw("  ", true, "ATA1"), raw(std::nullopt, true, "ATA1")}, hy).types,
            (std::vector<T>{T::AcuteOutpatient, T::Unknown}));
  // Hybrid, elective contacts spanning a night 3 of 10: at the 0.3 threshold.
  EXPECT_EQ(classify_patient_types(unit("E", 10, 3, 0, 10), hy).types, std::vector<T>(10, T::Inpatient));
  EXPECT_EQ(classify_patient_types(unit("E", 10, 2, 0, 10), hy).types, std::vector<T>(10, T::ElectiveOutpatient));
  // Acute threshold 0.23: 23 of 100 acute overnight stays.
  auto acute = classify_patient_types(unit("A", 100, 23, 100, 0), hy).types;
  EXPECT_EQ(acute.front(), T::Inpatient);
  // An urgency code in neither list: Unknown under Hybrid.
  EXPECT_EQ(classify_patient_types({raw("U", true, "ZZ")}, hy).types, std::vector<T>{T::Unknown});
}

// A long list is counted block by block: a unit whose contacts lie in many
// blocks must be classified on all of them, as when it stands alone, and the
// distinct ids come out once each, in byte order.
TEST(PatientTypes, LongListsCountEveryUnitWhole) {
  // Unit "E": 30 of 100 elective contacts span a night, at the hybrid
  // threshold, so a unit counted on part of its contacts can fall either way;
  // unit "O" has no overnight stays at all.
  const auto alone_e = unit("E", 100, 30, 0, 100);
  const auto alone_o = unit("O", 100, 0, 50, 50);
  std::vector<Lpr3RawContact> contacts;
  std::vector<T> expected;
  for (const auto method : {LprPatientTypeMethod::Hybrid, LprPatientTypeMethod::DepartmentDataDriven}) {
    const auto s = settings(method);
    const auto types_e = classify_patient_types(alone_e, s).types;
    const auto types_o = classify_patient_types(alone_o, s).types;
    contacts.clear();
    expected.clear();
    // 1,000 copies of each unit, 200,000 contacts, unit E's overnight
    // contacts all first: every block alone sees other shares than the whole.
    std::vector<Lpr3RawContact> tail;
    std::vector<T> tail_types;
    for (int copy = 0; copy < 1000; ++copy) {
      for (std::size_t i = 0; i < 100; ++i) {
        for (int u = 0; u < 2; ++u) {
          Lpr3RawContact c = (u == 0 ? alone_e : alone_o)[i];
          c.contact_id = "K" + std::to_string((copy * 100 + static_cast<int>(i)) % 70000);
          const T type = (u == 0 ? types_e : types_o)[i];
          if (u == 0 && i < 30) {
            contacts.push_back(std::move(c));
            expected.push_back(type);
          } else {
            tail.push_back(std::move(c));
            tail_types.push_back(type);
          }
        }
      }
    }
    contacts.insert(contacts.end(), tail.begin(), tail.end());
    expected.insert(expected.end(), tail_types.begin(), tail_types.end());
    const auto r = classify_patient_types(contacts, s);
    ASSERT_EQ(r.types, expected);
    ASSERT_TRUE(r.contact_ids);
    std::vector<std::string> ids;
    for (const auto& c : contacts) ids.push_back(c.contact_id.str());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(ids.size(), 70000u);
    EXPECT_EQ(*r.contact_ids, ids);
    ASSERT_TRUE(r.gaps);
    EXPECT_EQ(r.gaps->contacts, contacts.size());
  }
  // The lone units are not trivially one type: both halves of the threshold
  // are reached in the hybrid case.
  const auto hybrid = classify_patient_types(unit("E", 100, 29, 0, 100), settings(LprPatientTypeMethod::Hybrid));
  EXPECT_EQ(hybrid.types.front(), T::ElectiveOutpatient);
  EXPECT_EQ(classify_patient_types(alone_e, settings(LprPatientTypeMethod::Hybrid)).types.front(), T::Inpatient);
}

TEST(PatientTypes, UrgencyText) {
  auto s = settings(LprPatientTypeMethod::Hybrid);
  struct Case {
    std::optional<std::string> referral_method, priority;
    LprUrgency expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "ata1", LprUrgency::Acute},
      {std::nullopt, " ATA1", LprUrgency::Unknown},
      {"", "ATA1", LprUrgency::Unknown},  // referral_method present wins, even empty
      {"ATA3", "ATA1", LprUrgency::Elective},
      {std::nullopt, std::nullopt, LprUrgency::Unknown},
  };
  for (const auto& c : cases) {
    Lpr3RawContact r = raw("U", false, c.priority);
    r.referral_method = c.referral_method;
    EXPECT_EQ(urgency_class(r, s), c.expected);
  }
  s.elective_codes.push_back("ata1");
  EXPECT_EQ(urgency_class(raw("U", false, "ATA1"), s), LprUrgency::Acute);  // acute list first
}

TEST(PatientTypes, IdsGapsAndConversion) {
  auto s = settings(LprPatientTypeMethod::Hybrid);
  EXPECT_TRUE(classify_patient_types({}, s).types.empty());
  EXPECT_FALSE(classify_patient_types({}, s).contact_ids.has_value());
  auto a = raw("U", false, "ATA1", "K1");
  auto b = raw(std::nullopt, false, std::nullopt, "K1");
  b.unit_referring = "R";
  const auto r = classify_patient_types({a, b}, s);
  ASSERT_TRUE(r.contact_ids && r.gaps);
  EXPECT_EQ(r.contact_ids->size(), 1u);
  EXPECT_EQ(*r.gaps, (Lpr3ContactGapCounts{2, 1, 1, 2, 1}));

  Lpr3RawContact c = raw("U", false, "ATA1");
  c.start_date = *registers::make_date(2020, 3, 2);
  c.end_date.reset();
  c.end_timestamp = registers::DateTime{*registers::make_date(2020, 3, 3), 3600};
  c.episode_id = "F9";
  const auto u = to_unified_contact(c, T::AcuteOutpatient);
  EXPECT_EQ(u.start, (registers::DateTime{*registers::make_date(2020, 3, 2), 0}));
  EXPECT_EQ(u.end, c.end_timestamp);
  EXPECT_EQ(u.episode_id, "F9");
  EXPECT_EQ(u.source, LprContactSource::Contacts);
  EXPECT_EQ(u.patient_type, T::AcuteOutpatient);
  c.start_date.reset();
  EXPECT_FALSE(to_unified_contact(c, T::Unknown).start.has_value());
}

TEST(PatientTypes, SettingsFromConfigAndLabels) {
  struct Case {
    std::optional<std::string> field, method;
    LprDepartmentUnit unit;
    LprPatientTypeMethod expected_method;
  };
  const std::vector<Case> cases = {
      {"ADMITTING", "DATA_DRIVEN", LprDepartmentUnit::UnitAdmitting, LprPatientTypeMethod::DepartmentDataDriven},
      {"admitting ", "department", LprDepartmentUnit::UnitAnswering, LprPatientTypeMethod::DepartmentDataDriven},
      {"referring", "department-data-driven", LprDepartmentUnit::UnitReferring, LprPatientTypeMethod::Hybrid},
      {std::nullopt, std::nullopt, LprDepartmentUnit::UnitAnswering, LprPatientTypeMethod::Hybrid},
  };
  for (const auto& c : cases) {
    config::LprComponentConfig lpr;
    lpr.department_field = c.field;
    lpr.patient_type_method = c.method;
    const auto s = LprPatientTypeSettings::from_config(lpr);
    EXPECT_EQ(s.department_unit, c.unit);
    EXPECT_EQ(s.method, c.expected_method);
    EXPECT_EQ(s.elective_threshold, 0.3);
    EXPECT_EQ(s.acute_threshold, 0.23);
  }
  EXPECT_EQ(patient_type_method_label(LprPatientTypeMethod::DepartmentDataDriven, LprDepartmentUnit::UnitReferring),
            (std::pair<std::string, std::string>{"department_data_driven", "unit_referring"}));
  EXPECT_EQ(patient_type_method_label(LprPatientTypeMethod::Hybrid, LprDepartmentUnit::UnitAdmitting),
            (std::pair<std::string, std::string>{"hybrid", "unit_admitting"}));
}

}  // namespace
}  // namespace korvane::lpr
