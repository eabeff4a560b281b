// Hand-built contact caches and small Parquet helpers for the LPR tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "columnar/builder.h"
#include "columnar/parquet_reader.h"
#include "columnar/parquet_writer.h"
#include "lpr/lpr_types.h"
#include "registers/calendar.h"
#include "support/test_files.h"

namespace korvane::lpr::artifact_testing {

inline registers::Date day(int y, unsigned m, unsigned d) { return *registers::make_date(y, m, d); }
inline registers::DateTime at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return {day(y, m, d), hh * 3600 + mm * 60 + ss};
}

// A fresh directory under the test's temporary directory.
inline std::filesystem::path fresh_dir(const std::string& name) { return test_support::scratch_dir("lpr_" + name); }

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes one batch of the given columns with our writer (for reader tests
// that need files of other shapes than the artifacts').
inline void write_parquet(const std::filesystem::path& path, std::vector<columnar::Field> fields,
                          std::vector<columnar::ArrayPtr> columns) {
  auto schema = columnar::make_schema(std::move(fields));
  auto writer = columnar::ParquetWriter::open(path, schema, {});
  ASSERT_TRUE(writer) << writer.error().to_string();
  auto batch = columnar::RecordBatch::make(schema, std::move(columns));
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_TRUE((*writer)->write(*batch));
  ASSERT_TRUE((*writer)->close());
}

inline columnar::ArrayPtr texts(const std::vector<std::optional<std::string>>& values, bool large = false) {
  columnar::StringBuilder b(large);
  for (const auto& v : values) {
    if (v) {
      b.append(*v);
    } else {
      b.append_null();
    }
  }
  return b.finish();
}

inline columnar::ArrayPtr int64s(const std::vector<std::optional<std::int64_t>>& values) {
  columnar::Int64Builder b;
  for (const auto& v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

inline columnar::ArrayPtr int32s(const std::vector<std::int32_t>& values) {
  columnar::Int32Builder b;
  for (const auto v : values) b.append(v);
  return b.finish();
}

inline columnar::ArrayPtr stamps(columnar::TimeUnit unit, const std::vector<std::optional<std::int64_t>>& values,
                                 std::string tz = {}) {
  columnar::TimestampBuilder b(unit, std::move(tz));
  for (const auto& v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

inline columnar::Field text_field(std::string name, bool nullable = true, bool large = false) {
  return {std::move(name), large ? columnar::DataType::large_utf8() : columnar::DataType::utf8(), nullable, {}};
}

// A cache with one contact of each source, two episodes, an admission index,
// LPR2 and LPR3 diagnoses and one raw LPR3 contact.
inline LprCachePayload sample_payload() {
  LprCachePayload p;
  p.contacts = {
      {"P1", "R1", std::nullopt, LprContactSource::Admissions, at(2010, 5, 3), at(2010, 5, 7),
       LprPatientType::Inpatient},
      {"P1", "V1", std::string(""), LprContactSource::Visits, at(2010, 6, 1), at(2010, 6, 1),
       LprPatientType::Outpatient},
      {"P2", "K1", std::string("F1"), LprContactSource::Contacts, at(2019, 3, 4, 10, 11, 12), std::nullopt,
       LprPatientType::AcuteOutpatient},
  };
  p.episodes = {
      {"P1",
       "P1-1",
       at(2010, 5, 3),
       at(2010, 5, 7),
       LprPatientType::Inpatient,
       2,
       {LprContactSource::Admissions, LprContactSource::Visits},
       {}},
      {"P2",
       "P2-1",
       at(1969, 12, 31, 23, 59, 59),
       std::nullopt,
       LprPatientType::Emergency,
       1,
       {LprContactSource::Contacts},
       {"F\"1\\x", "/\xc3\xa6\t"}},
  };
  p.lpr2_admission_index = Lpr2AdmissionLookup::of_rows({{"9", "P1", day(2010, 5, 3)}, {"10", "P2", std::nullopt}});
  p.lpr2_diagnoses = std::vector<registers::Lpr2DiagnosisRecord>{
      {"9", "DK50", std::string("A"), std::nullopt, day(2010, 5, 7)},
      {"10", "", std::nullopt, std::string("x"), std::nullopt},
  };
  p.lpr3_diagnoses = std::vector<registers::Lpr3DiagnosisRecord>{
      {"K1", "DJ45", std::string("A"), std::string("Aktionsdiagnose"), std::nullopt, "DIAGNOSER", std::string("0")},
  };
  registers::Lpr3RawContact raw;
  raw.contact_id = "K1";
  raw.person_id = "P2";
  raw.episode_id = "F1";
  raw.contact_type = "ALCA00";
  raw.start_date = day(2019, 3, 4);
  raw.start_timestamp = at(2019, 3, 4, 10, 11, 12);
  raw.priority = "ATA1";
  raw.unit_answering = "1301011";
  p.lpr3_raw_contacts = {raw};
  return p;
}

}  // namespace korvane::lpr::artifact_testing
