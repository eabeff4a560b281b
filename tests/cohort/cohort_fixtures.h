// Population-register snapshots and configurations for the cohort tests.
#pragma once

#include <gtest/gtest.h>
#include <readstat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "columnar/builder.h"
#include "columnar/parquet_writer.h"
#include "config/pipeline_config.h"
#include "population/population_step.h"
#include "registers/calendar.h"
#include "runtime/atomic_file.h"

namespace korvane::cohort::testing {

namespace fs = std::filesystem;

// One person of a snapshot, as the register stores it.
struct Person {
  // The identifier is the one required value. An absent optional becomes an empty field in CSV, a
  // null in Parquet and a missing value in SAS.
  std::string pnr;
  std::optional<std::int32_t> sex;
  std::optional<std::int32_t> age;
  std::optional<registers::Date> birth;
  std::optional<std::string> municipality;
  std::optional<std::int32_t> household_size;
  std::optional<std::string> mother;
};

// Needs a real calendar date, since the result of make_date is dereferenced without a check.
inline registers::Date ymd(int y, unsigned m, unsigned d) { return *registers::make_date(y, m, d); }

// Gives each test its own directory. The process id and test name in the path keep tests running
// in parallel processes apart.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvane_cohort_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name; a path that does not exist
    // is no error here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Runs after a failed assertion in the test body as well.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Replaces existing content. The stream is a temporary, so it is flushed and closed by the end of
// the statement and the file can be read straight away.
inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Binary mode keeps the bytes exact for comparing files. A file that cannot be opened reads as an
// empty string.
inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fields are joined in header order without quoting, so values must not contain commas or line
// breaks. A person with only the identifier "A" becomes "A,,,,,,".
inline void write_csv_snapshot(const fs::path& path, const std::vector<Person>& people) {
  std::string text = "PNR,KOEN,ALDER,FOED_DAG,KOM,ANTPERSH,MOR_ID\n";
  for (const auto& p : people) {
    text += p.pnr + ",";
    text += (p.sex ? std::to_string(*p.sex) : "") + ",";
    text += (p.age ? std::to_string(*p.age) : "") + ",";
    text += (p.birth ? p.birth->to_string() : "") + ",";
    text += p.municipality.value_or("") + ",";
    text += (p.household_size ? std::to_string(*p.household_size) : "") + ",";
    text += p.mother.value_or("") + "\n";
  }
  write_text(path, text);
}

inline void write_parquet_snapshot(const fs::path& path, const std::vector<Person>& people) {
  using columnar::DataType;
  columnar::StringBuilder pnr, kom, mor;
  columnar::Int32Builder koen, alder, antpersh;
  columnar::Date32Builder foed;
  // Each person adds exactly one entry, value or null, to every builder; otherwise the columns
  // would differ in length and rows would shift.
  for (const auto& p : people) {
    pnr.append(p.pnr);
    p.sex ? koen.append(*p.sex) : koen.append_null();
    p.age ? alder.append(*p.age) : alder.append_null();
    // A date32 value counts days from 1970-01-01 in 32 bits, hence the narrowing.
    p.birth ? foed.append(static_cast<std::int32_t>(registers::epoch_days(*p.birth))) : foed.append_null();
    p.municipality ? kom.append(*p.municipality) : kom.append_null();
    p.household_size ? antpersh.append(*p.household_size) : antpersh.append_null();
    p.mother ? mor.append(*p.mother) : mor.append_null();
  }
  // Arrays are matched to these fields by position, so this order and the order of the finish
  // calls below must change together.
  auto schema = columnar::make_schema({{"PNR", DataType::utf8(), true, {}},
                                       {"KOEN", DataType::int32(), true, {}},
                                       {"ALDER", DataType::int32(), true, {}},
                                       {"FOED_DAG", DataType::date32(), true, {}},
                                       {"KOM", DataType::utf8(), true, {}},
                                       {"ANTPERSH", DataType::int32(), true, {}},
                                       {"MOR_ID", DataType::utf8(), true, {}}});
  auto batch = columnar::RecordBatch::make(
      schema, {pnr.finish(), koen.finish(), alder.finish(), foed.finish(), kom.finish(), antpersh.finish(), mor.finish()});
  ASSERT_TRUE(batch) << batch.error().to_string();
  fs::create_directories(path.parent_path());
  auto w = columnar::write_parquet_file(path, *batch);
  ASSERT_TRUE(w) << w.error().to_string();
}

// With an item size of 1, fwrite returns a byte count, which is what ReadStat expects back. The
// context is the FILE pointer given when writing begins.
inline ssize_t sas_write_bytes(const void* data, size_t len, void* ctx) {
  return static_cast<ssize_t>(std::fwrite(data, 1, len, static_cast<std::FILE*>(ctx)));
}

// Written by ReadStat (RLE-compressed rows); dates are SAS day counts with a DATE9. format.
inline void write_sas_snapshot(const fs::path& path, const std::vector<Person>& people) {
  fs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, sas_write_bytes);
  readstat_writer_set_compression(w, READSTAT_COMPRESS_ROWS);
  // Variables must be declared before writing begins. Numbers are doubles because SAS has no
  // integer storage type, and string widths are in bytes.
  auto* pnr = readstat_add_variable(w, "PNR", READSTAT_TYPE_STRING, 16);
  auto* koen = readstat_add_variable(w, "KOEN", READSTAT_TYPE_DOUBLE, 8);
  auto* alder = readstat_add_variable(w, "ALDER", READSTAT_TYPE_DOUBLE, 8);
  auto* foed = readstat_add_variable(w, "FOED_DAG", READSTAT_TYPE_DOUBLE, 8);
  readstat_variable_set_format(foed, "DATE9.");
  auto* kom = readstat_add_variable(w, "KOM", READSTAT_TYPE_STRING, 8);
  auto* antpersh = readstat_add_variable(w, "ANTPERSH", READSTAT_TYPE_DOUBLE, 8);
  auto* mor = readstat_add_variable(w, "MOR_ID", READSTAT_TYPE_STRING, 16);
  // The row count is fixed up front, so the loop must write exactly one row per person.
  readstat_error_t rc = readstat_begin_writing_sas7bdat(w, f, static_cast<long>(people.size()));
  // The first error sticks in rc: later inserts and row calls do nothing, and the original cause
  // is reported at the end.
  const auto num = [&](readstat_variable_t* v, std::optional<double> x) {
    if (rc != READSTAT_OK) return;
    rc = x ? readstat_insert_double_value(w, v, *x) : readstat_insert_missing_value(w, v);
  };
  const auto text = [&](readstat_variable_t* v, const std::optional<std::string>& x) {
    if (rc != READSTAT_OK) return;
    rc = x ? readstat_insert_string_value(w, v, x->c_str()) : readstat_insert_missing_value(w, v);
  };
  for (const auto& p : people) {
    if (rc == READSTAT_OK) rc = readstat_begin_row(w);
    text(pnr, p.pnr);
    num(koen, p.sex ? std::optional<double>(*p.sex) : std::nullopt);
    num(alder, p.age ? std::optional<double>(*p.age) : std::nullopt);
    // SAS counts days from 1960-01-01, which is 3653 days before 1970-01-01: ten years of 365 days
    // plus the leap days of 1960, 1964 and 1968. A birth on 1970-01-01, day 0, is stored as 3653.
    num(foed, p.birth ? std::optional<double>(registers::epoch_days(*p.birth) + 3653) : std::nullopt);
    text(kom, p.municipality);
    num(antpersh, p.household_size ? std::optional<double>(*p.household_size) : std::nullopt);
    text(mor, p.mother);
    if (rc == READSTAT_OK) rc = readstat_end_row(w);
  }
  if (rc == READSTAT_OK) rc = readstat_end_writing(w);
  // Writer and file are released before the assertion, which would otherwise return early and leak
  // them.
  readstat_writer_free(w);
  std::fclose(f);
  ASSERT_EQ(rc, READSTAT_OK) << readstat_error_message(rc);
}

// A cohort configuration reading `source` with the default age window 0..5.
inline config::PipelineConfig bef_config(const std::string& source, config::SourceFormat format) {
  config::PipelineConfig cfg;
  cfg.study = config::StudyConfig{};
  // Path and format are the only settings changed here; the format has to match the helper that
  // wrote the snapshot.
  config::BefConfig bef;
  bef.source_path = source;
  bef.source_format = format;
  cfg.cohort.bef = bef;
  return cfg;
}

// Takes identifiers only, so the list that produced a snapshot can also give its matching
// universe.
inline population::PopulationUniverse universe_of(const std::vector<Person>& people) {
  population::PopulationUniverse u;
  for (const auto& p : people) u.person_ids.insert(p.pnr);
  return u;
}

}  // namespace korvane::cohort::testing
