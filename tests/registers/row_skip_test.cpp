// Register reads pass rows of keys outside the cohort over before decoding
// them. Reading with that and reading every row must give the same records
// and the same join counts, on one thread and on many, whatever the key cell
// holds: padded, blank, not plain ASCII. Population snapshots pass rows over
// on their age, whatever number (or text) the age cell holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "../sas7bdat/sas_builder.h"
#include "readstat_fixtures.h"
#include "registers/lpr2.h"
#include "registers/lpr3.h"
#include "registers/register_readers.h"
#include "registers/sas_source.h"
#include "registers/text_index.h"
#include "runtime/date.h"

namespace korvane::registers {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A source that decodes every row: the reference.
class DecodeEveryRow final : public SasSource {
 public:
  explicit DecodeEveryRow(std::unique_ptr<SasSource> inner) : inner_(std::move(inner)) {}
  const std::vector<std::string>& column_names() const override { return inner_->column_names(); }
  std::expected<void, SasSourceError> scan(std::size_t threads, const SasRowCallback& callback) override {
    return inner_->scan(threads, callback);
  }
  void read_only(std::vector<std::size_t> positions) override { inner_->read_only(std::move(positions)); }

 private:
  std::unique_ptr<SasSource> inner_;
};

// Counts the rows the real source passes over, through either hook.
class CountPassedOver final : public SasSource {
 public:
  explicit CountPassedOver(SasSource& inner) : inner_(inner) {}
  const std::vector<std::string>& column_names() const override { return inner_.column_names(); }
  std::expected<void, SasSourceError> scan(std::size_t threads, const SasRowCallback& callback) override {
    return inner_.scan(threads, callback);
  }
  void read_only(std::vector<std::size_t> positions) override { inner_.read_only(std::move(positions)); }
  void skip_rows_by_text(std::size_t position, std::function<bool(std::string_view)> skip) override {
    if (!skip) return inner_.skip_rows_by_text(position, nullptr);
    inner_.skip_rows_by_text(position, [this, skip](std::string_view text) { return counted(skip(text)); });
  }
  bool skip_rows_by_number(std::size_t position, std::function<bool(const SasCell&)> skip) override {
    if (!skip) return inner_.skip_rows_by_number(position, nullptr);
    return inner_.skip_rows_by_number(position, [this, skip](const SasCell& cell) { return counted(skip(cell)); });
  }

  std::atomic<std::uint64_t> passed_over{0};

 private:
  bool counted(bool skipped) {
    if (skipped) passed_over.fetch_add(1);
    return skipped;
  }
  SasSource& inner_;
};

// Collects the kept records of a read in pieces, in the order handed over.
class KeptPieces final : public BefPieceConsumer {
 public:
  KeptPieces() : slots_(bef_piece_slots()) {}
  void record(std::size_t slot, BefRecord& record, std::uint32_t number) override {
    slots_.at(slot).emplace_back(std::move(record), number);
  }
  void take_pieces(std::size_t count) override {
    for (std::size_t slot = 0; slot < count; ++slot) {
      for (auto& r : slots_[slot]) records.push_back(std::move(r));
      slots_[slot].clear();
    }
  }
  std::size_t sas_piece_records() const override { return 97; }

  std::vector<std::pair<BefRecord, std::uint32_t>> records;

 private:
  std::vector<std::vector<std::pair<BefRecord, std::uint32_t>>> slots_;
};

SasFixtureColumn text_column(const char* name) { return {name, true, 12, {}}; }
SasFixtureColumn date_column(const char* name) { return {name, false, 8, "DATE9."}; }
SasFixtureColumn number_column(const char* name) { return {name, false, 8, {}}; }

// The columns of an LPR3 diagnosis table, its contact id as `contact`.
std::vector<SasFixtureColumn> diagnoser_columns(SasFixtureColumn contact) {
  return {std::move(contact),
          text_column("DIAGNOSEKODE"),
          text_column("DIAGNOSETYPE"),
          text_column("DIAGNOSETYPE_TEKST"),
          text_column("LPRINDBERETNINGSSYSTEM"),
          text_column("SENERE_AFKRAEFTET"),
          text_column("DIAGNOSEKODE_PARENT"),
          text_column("DIAGNOSETYPE_PARENT")};
}

// The key of row i: padded, blank, not plain ASCII or plain, cohort or not.
std::string key(const std::string& prefix, int i) {
  const std::string id = prefix + std::to_string(i % 50);
  switch (i % 6) {
    case 0: return "  " + id;
    case 1: return id + " ";
    case 2: return "";
    case 3: return id + "\xC3\x98";
    default: return id;
  }
}

// Scan threads, and compressed (RLE) or plain rows.
class RowSkipTest : public ::testing::TestWithParam<std::tuple<const char*, bool>> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane_row_skip_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("TAMSEL_SAS_PARALLEL_THREADS", std::get<0>(GetParam()), 1);
    rle_ = std::get<1>(GetParam());
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::unsetenv("TAMSEL_SAS_PARALLEL_THREADS");
  }

  // The same read through the real source and through the reference.
  template <class Read>
  void both(const fs::path& file, Read read) {
    auto skipping = open_sas_source(file);
    auto every = open_sas_source(file);
    ASSERT_TRUE(skipping && every);
    DecodeEveryRow reference(std::move(*every));
    read(**skipping, reference);
  }

  // Reads the snapshot with its rows passed over on their age and with every
  // row decoded, in pieces and as a list: the same records in the same order,
  // `want` by person, and `outside` rows passed over.
  void expect_same_snapshot_reads(const fs::path& file, const BefKeepFilter& filter, const TextIndex& index,
                                  const std::vector<std::string>& want, std::uint64_t outside) {
    both(file, [&](SasSource& skipping, SasSource& every) {
      CountPassedOver counted(skipping);
      KeptPieces a, b;
      const auto read_a = read_bef_sas(counted, filter, {}, a);
      const auto read_b = read_bef_sas(every, filter, {}, b);
      ASSERT_TRUE(read_a) << read_a.error().to_string();
      ASSERT_TRUE(read_b) << read_b.error().to_string();
      EXPECT_EQ(counted.passed_over.load(), outside);
      ASSERT_EQ(a.records.size(), want.size());
      ASSERT_EQ(a.records.size(), b.records.size());
      for (std::size_t i = 0; i < a.records.size(); ++i) {
        ASSERT_EQ(a.records[i], b.records[i]) << "record " << i;
        ASSERT_EQ(a.records[i].first.person_id, want[i]) << "record " << i;
        ASSERT_EQ(a.records[i].second, index.find(want[i])) << "record " << i;
      }
    });
    both(file, [&](SasSource& skipping, SasSource& every) {
      CountPassedOver counted(skipping);
      auto a = read_bef_sas(counted, filter);
      auto b = read_bef_sas(every, filter);
      ASSERT_TRUE(a) << a.error().to_string();
      ASSERT_TRUE(b) << b.error().to_string();
      EXPECT_EQ(counted.passed_over.load(), outside);
      EXPECT_EQ(*a, *b);
      ASSERT_EQ(a->size(), want.size());
    });
    // Without an age window nothing is passed over.
    both(file, [&](SasSource& skipping, SasSource& every) {
      BefKeepFilter no_window = filter;
      no_window.min_age.reset();
      no_window.max_age.reset();
      CountPassedOver counted(skipping);
      auto a = read_bef_sas(counted, no_window);
      auto b = read_bef_sas(every, no_window);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(counted.passed_over.load(), 0u);
      EXPECT_EQ(*a, *b);
    });
  }

  fs::path dir_;
  bool rle_ = true;
  static constexpr int kRows = 6000;  // many pages: several scan threads
  static constexpr double kDay = 20000.0;
};

TEST_P(RowSkipTest, PatientRegisterReadsKeepWhatEveryRowDecodedKeeps) {
  // The cohort holds a few persons and admissions, some of them padded.
  PersonSet persons;
  for (int i = 0; i < 50; i += 3) persons.insert("P" + std::to_string(i));
  persons.insert("  P4");
  const EventPersonIndex index = EventPersonIndex::build(&persons, nullptr);
  EventKeepFilter filter{};
  filter.persons = &persons;
  filter.index = &index;

  std::vector<std::vector<SasFixtureCell>> adm, bes, diag, kontakter, kontakt, diagnoser;
  for (int i = 0; i < kRows; ++i) {
    adm.push_back({key("P", i), "R" + std::to_string(i % 300), kDay, kDay});
    bes.push_back({key("P", i + 1), "B" + std::to_string(i), kDay});
    diag.push_back({key("R", i), "D" + std::to_string(i), "A"});
    kontakter.push_back({"K" + std::to_string(i % 400), key("P", i + 2), kDay});
    diagnoser.push_back({key("K", i + 3), "C" + std::to_string(i), "A", "aktion", "LPR3", "Nej", "C0", "B"});
    kontakt.push_back({key("K", i + 4), "S" + std::to_string(i % 3)});
  }
  ASSERT_EQ(write_sas_fixture((dir_ / "kontakt.sas7bdat").string(),
                              {text_column("DW_EK_KONTAKT"), text_column("INDBERETNINGSSYSTEM")}, kontakt, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "adm.sas7bdat").string(),
                              {text_column("PNR"), text_column("RECNUM"), date_column("D_INDDTO"),
                               date_column("D_UDDTO")},
                              adm, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "bes.sas7bdat").string(),
                              {text_column("PNR"), text_column("RECNUM"), date_column("D_AMBDTO")}, bes, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "diag.sas7bdat").string(),
                              {text_column("RECNUM"), text_column("C_DIAG"), text_column("C_DIAGTYPE")}, diag, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "kontakter.sas7bdat").string(),
                              {text_column("DW_EK_KONTAKT"), text_column("PNR"), date_column("DATO_START")},
                              kontakter, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "diagnoser.sas7bdat").string(), diagnoser_columns(text_column("DW_EK_KONTAKT")),
                              diagnoser, rle_),
            "");

  // Reads that give records only: the same, and some, either way.
  const auto same_records = [&](const fs::path& file, auto read) {
    both(file, [&](SasSource& skipping, SasSource& every) {
      const auto a = read(skipping);
      const auto b = read(every);
      ASSERT_TRUE(a && b);
      EXPECT_FALSE(a->empty());
      EXPECT_EQ(*a, *b);
    });
  };
  same_records(dir_ / "adm.sas7bdat",
               [&](SasSource& source) { return read_lpr2_admissions_sas(source, dir_ / "adm.sas7bdat", &filter); });
  same_records(dir_ / "bes.sas7bdat",
               [&](SasSource& source) { return read_lpr2_visits_sas(source, dir_ / "bes.sas7bdat", &filter); });
  both(dir_ / "diag.sas7bdat", [&](SasSource& skipping, SasSource& every) {
    TextIndex admitted;
    for (int i = 0; i < 50; i += 4) admitted.insert("R" + std::to_string(i));
    admitted.insert("R7\xC3\x98");
    Lpr2DiagnosisJoin join_a(admitted), join_b(admitted);
    const auto a = read_lpr2_diagnoses_sas(skipping, dir_ / "diag.sas7bdat", Lpr2DiagnosisFilter{nullptr, &join_a});
    const auto b = read_lpr2_diagnoses_sas(every, dir_ / "diag.sas7bdat", Lpr2DiagnosisFilter{nullptr, &join_b});
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->empty());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(join_a.rows(), static_cast<std::uint64_t>(kRows));
    EXPECT_EQ(join_a.rows(), join_b.rows());
    EXPECT_EQ(join_a.unmatched(), join_b.unmatched());
    EXPECT_EQ(join_a.admitted_without_rows(), join_b.admitted_without_rows());
  });
  same_records(dir_ / "kontakter.sas7bdat",
               [&](SasSource& source) { return read_lpr3_kontakter_sas(source, &filter); });
  both(dir_ / "kontakt.sas7bdat", [&](SasSource& skipping, SasSource& every) {
    std::vector<std::string> ids;
    for (int i = 0; i < 50; i += 5) ids.push_back("K" + std::to_string(i));
    ids.push_back("K9\xC3\x98");
    std::sort(ids.begin(), ids.end());
    const TextLookup lookup(std::vector<std::string_view>(ids.begin(), ids.end()));
    StripedCount unmatched_a;
    StripedCount unmatched_b;
    // The reference decodes every row and searches the list.
    const auto a = read_lpr3_kontakt_sas(skipping, WantedContacts{&ids, &unmatched_a, &lookup});
    const auto b = read_lpr3_kontakt_sas(every, WantedContacts{&ids, &unmatched_b});
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_FALSE(a->empty());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(unmatched_a.load(), unmatched_b.load());
    EXPECT_EQ(a->size() + unmatched_a.load(), static_cast<std::uint64_t>(kRows));
  });
  both(dir_ / "diagnoser.sas7bdat", [&](SasSource& skipping, SasSource& every) {
    Lpr3ContactIdSet ids;
    for (int i = 0; i < 50; i += 5) ids.insert("K" + std::to_string(i));
    ids.insert("K9\xC3\x98");
    const Lpr3WantedContactIds wanted(ids);
    const auto a = read_lpr3_diagnoses_sas(skipping, true, &wanted);
    const auto b = read_lpr3_diagnoses_sas(every, true, &wanted);
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_FALSE(a->empty());
    EXPECT_EQ(*a, *b);
  });
}

// Person and contact ids stored as numbers: the rows of other persons and
// contacts are passed over on the number as the decoder writes it, and the
// reads keep what decoding every row keeps. Missing numbers and numbers whose
// text is not plain digits (a fraction, a large value) included.
TEST_P(RowSkipTest, PatientRegisterReadsWithNumericKeysKeepWhatEveryRowDecodedKeeps) {
  const auto number = [](int i) -> SasFixtureCell {
    switch (i % 7) {
      case 0: return Missing{};
      case 1: return 1000000000.0 + (i % 50);
      case 2: return (i % 50) + 0.5;
      case 3: return 1.0e17;
      default: return static_cast<double>(i % 50);
    }
  };
  // Every text the numbers above can give, as the decoder writes it; the
  // cohort holds a few of them.
  std::vector<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    for (const double v : {1000000000.0 + i, i + 0.5, static_cast<double>(i)}) {
      texts.push_back(*sas_value_to_string(SasCell::float64(v)));
    }
  }
  texts.push_back(*sas_value_to_string(SasCell::float64(1.0e17)));
  PersonSet persons;
  for (std::size_t i = 0; i < texts.size(); i += 4) persons.insert(texts[i]);
  const EventPersonIndex index = EventPersonIndex::build(&persons, nullptr);
  EventKeepFilter filter{};
  filter.persons = &persons;
  filter.index = &index;

  std::vector<std::vector<SasFixtureCell>> adm, bes, kontakter, kontakt, diagnoser;
  for (int i = 0; i < kRows; ++i) {
    adm.push_back({number(i), "R" + std::to_string(i % 300), kDay, kDay});
    bes.push_back({number(i + 1), "B" + std::to_string(i), kDay});
    kontakter.push_back({"K" + std::to_string(i % 400), number(i + 2), kDay});
    kontakt.push_back({number(i + 3), "S" + std::to_string(i % 3)});
    diagnoser.push_back({number(i + 4), "C" + std::to_string(i), "A", "aktion", "LPR3", "Nej", "C0", "B"});
  }
  ASSERT_EQ(write_sas_fixture((dir_ / "adm.sas7bdat").string(),
                              {number_column("PNR"), text_column("RECNUM"), date_column("D_INDDTO"),
                               date_column("D_UDDTO")},
                              adm, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "bes.sas7bdat").string(),
                              {number_column("PNR"), text_column("RECNUM"), date_column("D_AMBDTO")}, bes, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "kontakter.sas7bdat").string(),
                              {text_column("DW_EK_KONTAKT"), number_column("PNR"), date_column("DATO_START")},
                              kontakter, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "kontakt.sas7bdat").string(),
                              {number_column("DW_EK_KONTAKT"), text_column("INDBERETNINGSSYSTEM")}, kontakt, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "diagnoser.sas7bdat").string(),
                              diagnoser_columns(number_column("DW_EK_KONTAKT")), diagnoser, rle_),
            "");

  // The same records either way, some of them, and rows passed over.
  const auto same_records = [&](const fs::path& file, auto read) {
    both(file, [&](SasSource& skipping, SasSource& every) {
      CountPassedOver counted(skipping);
      const auto a = read(counted);
      const auto b = read(every);
      ASSERT_TRUE(a) << a.error().to_string();
      ASSERT_TRUE(b) << b.error().to_string();
      EXPECT_FALSE(a->empty());
      EXPECT_EQ(*a, *b);
      EXPECT_GT(counted.passed_over.load(), 0u) << file;
      EXPECT_LT(a->size() + counted.passed_over.load(), static_cast<std::uint64_t>(kRows) + 1) << file;
    });
  };
  same_records(dir_ / "adm.sas7bdat",
               [&](SasSource& source) { return read_lpr2_admissions_sas(source, dir_ / "adm.sas7bdat", &filter); });
  same_records(dir_ / "bes.sas7bdat",
               [&](SasSource& source) { return read_lpr2_visits_sas(source, dir_ / "bes.sas7bdat", &filter); });
  same_records(dir_ / "kontakter.sas7bdat",
               [&](SasSource& source) { return read_lpr3_kontakter_sas(source, &filter); });

  std::vector<std::string> ids;
  for (std::size_t i = 1; i < texts.size(); i += 5) ids.push_back(texts[i]);
  std::sort(ids.begin(), ids.end());
  const TextLookup lookup(std::vector<std::string_view>(ids.begin(), ids.end()));
  same_records(dir_ / "kontakt.sas7bdat", [&](SasSource& source) {
    StripedCount unmatched;
    // The look-up is what lets the read pass rows over; the reference
    // searches the list instead.
    const bool skipping = dynamic_cast<CountPassedOver*>(&source) != nullptr;
    auto read = read_lpr3_kontakt_sas(source, WantedContacts{&ids, &unmatched, skipping ? &lookup : nullptr});
    if (read) {
      EXPECT_EQ(read->size() + unmatched.load(), static_cast<std::uint64_t>(kRows));
    }
    return read;
  });
  Lpr3ContactIdSet wanted_ids;
  for (const std::string& id : ids) wanted_ids.insert(id);
  const Lpr3WantedContactIds wanted(wanted_ids);
  same_records(dir_ / "diagnoser.sas7bdat",
               [&](SasSource& source) { return read_lpr3_diagnoses_sas(source, true, &wanted); });
}

// The stored ages of the snapshot rows, as the decoder turns them into whole
// years (none: the birth date decides), against an age window of 3 .. 10.
struct StoredAge {
  SasFixtureCell cell;
  std::optional<std::int32_t> years;
};

std::vector<StoredAge> stored_ages() {
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {3.0, 3},            {10.0, 10},          {2.0, 2},           {11.0, 11},          {5.0, 5},
      {0.0, 0},            {-0.0, 0},           {2.999, 2},         {10.999, 10},        {3.5, 3},
      {-0.5, 0},           {-3.0, -3},          {1e10, {}},         {-1e10, {}},         {2147483647.0, 2147483647},
      {-2147483648.0, -2147483648}, {2147483648.0, {}}, {-2147483649.0, {}}, {2147483647.5, 2147483647},
      {inf, {}},           {-inf, {}},          {Missing{}, {}},    {1e300, {}},         {4e-300, 0},
  };
}

// The same stored ages as text cells: the decoder reads them leniently
// (a decimal comma too).
std::vector<std::pair<SasFixtureCell, std::optional<std::int32_t>>> stored_age_texts() {
  return {{std::string("3"), 3},    {std::string("10"), 10},     {std::string("2"), 2},
          {std::string(" 11"), 11}, {std::string("2,5"), 2},     {std::string("10.9"), 10},
          {std::string(""), {}},    {std::string("abc"), {}},    {std::string("1e10"), {}},
          {std::string("7 "), 7},   {std::string("-1"), -1},     {std::string("11\xC3\x98"), {}},
          {Missing{}, {}}};
}

// The persons P0 to P{n-1} but every seventh, their index, and a snapshot
// filter over them keeping ages 3 to 10 at `reference`.
struct SnapshotFilter {
  PersonSet persons;
  TextIndex index;
  BefKeepFilter filter;

  SnapshotFilter(int n, Date reference) {
    for (int i = 0; i < n; ++i) {
      if (i % 7 != 0) persons.insert("P" + std::to_string(i));
    }
    index = TextIndex::of_distinct(std::vector<std::string_view>(persons.begin(), persons.end()));
    filter.persons = &persons;
    filter.person_index = &index;
    filter.reference_date = reference;
    filter.min_age = 3;
    filter.max_age = 10;
  }
  SnapshotFilter(const SnapshotFilter&) = delete;
  SnapshotFilter& operator=(const SnapshotFilter&) = delete;
};

TEST_P(RowSkipTest, PopulationSnapshotReadsKeepWhatEveryRowDecodedKeeps) {
  const Date reference{2010, 12, 31};
  const auto sas_day = [](int y, unsigned m, unsigned d) {
    return static_cast<double>(days_from_civil(y, m, d) - kSasEpochDays);
  };
  // Birth dates: 5 years old at the reference date (inside), 20 (outside),
  // 3 on the day itself (at the bound), none.
  const std::vector<std::pair<SasFixtureCell, std::optional<std::int32_t>>> births = {
      {sas_day(2005, 6, 1), 5}, {sas_day(1990, 1, 1), 20}, {sas_day(2007, 12, 31), 3}, {Missing{}, {}}};

  const SnapshotFilter snapshot(50, reference);
  const auto& [persons, index, filter] = snapshot;

  for (const bool text_age : {false, true}) {
    SCOPED_TRACE(text_age ? "age stored as text" : "age stored as a number");
    std::vector<std::pair<SasFixtureCell, std::optional<std::int32_t>>> ages;
    if (text_age) {
      ages = stored_age_texts();
    } else {
      for (const auto& a : stored_ages()) ages.emplace_back(a.cell, a.years);
    }
    std::vector<std::vector<SasFixtureCell>> rows;
    std::vector<std::string> want;  // the kept persons, by meaning
    std::uint64_t outside = 0;      // rows whose stored age alone drops them
    for (int i = 0; i < kRows; ++i) {
      const auto& [age, years] = ages[i % ages.size()];
      const auto& [birth, birth_years] = births[(i / ages.size()) % births.size()];
      const std::string person = "P" + std::to_string(i % 50);
      const std::string stored = i % 11 == 0 ? "" : (i % 5 == 0 ? " " + person + " " : person);
      rows.push_back({stored, static_cast<double>(i % 2 + 1), age, birth, std::string("G"), static_cast<double>(i)});
      const std::optional<std::int32_t> effective = years ? years : birth_years;
      const bool in_window = !effective || (*effective >= 3 && *effective <= 10);
      if (years && !in_window) ++outside;
      if (in_window && !stored.empty() && persons.contains(person)) want.push_back(person);
    }
    const fs::path file = dir_ / (text_age ? "bef_text.sas7bdat" : "bef.sas7bdat");
    ASSERT_EQ(write_sas_fixture(file.string(),
                                {text_column("PNR"), {"KOEN", false, 8, {}},
                                 text_age ? text_column("ALDER") : SasFixtureColumn{"ALDER", false, 8, {}},
                                 date_column("FOED_DAG"), text_column("CIVST"), {"KOM", false, 8, {}}},
                                rows, rle_),
              "");

    expect_same_snapshot_reads(file, filter, index, want, outside);
  }
}

// The layouts ReadStat does not write: ages of fewer bytes (the low bytes of
// the double dropped), big-endian files, RDC rows, tagged missing values and
// other NaNs, an age column formatted as a date.
TEST_P(RowSkipTest, PopulationSnapshotLayoutsKeepWhatEveryRowDecodedKeeps) {
  using sas_test::StoredCell;
  struct Layout {
    bool big_endian;
    std::uint32_t age_width;
    const char* age_format;
    sas_test::Rows compressed;
  };
  const Layout layouts[] = {{false, 8, "", sas_test::Rows::Rle}, {false, 3, "", sas_test::Rows::Rdc},
                            {false, 5, "", sas_test::Rows::Rle}, {true, 8, "", sas_test::Rows::Rdc},
                            {true, 4, "", sas_test::Rows::Rle},  {true, 7, "", sas_test::Rows::Rdc},
                            {false, 8, "DATE9", sas_test::Rows::Rle}};
  const std::uint64_t quiet_nan = 0x7FF8000000000000ull;
  const std::vector<StoredCell> ages = {
      StoredCell::num(3),         StoredCell::num(10),        StoredCell::num(2),
      StoredCell::num(11),        StoredCell::num(2.999),     StoredCell::num(10.999),
      StoredCell::num(-0.5),      StoredCell::num(3.25),      StoredCell::num(1e10),
      StoredCell::num(-3e9),      StoredCell::num(2147483647), StoredCell::num(-2147483648.0),
      StoredCell::num(65.0),      StoredCell::missing(),      StoredCell::missing('A'),
      StoredCell::missing('_'),   StoredCell::raw(quiet_nan), StoredCell::raw(0xFFF0000000000000ull)};
  // Birth dates 5 (inside) and 20 (outside) years before the reference date.
  const Date reference{2010, 12, 31};
  const auto sas_day = [](int y, unsigned m, unsigned d) {
    return static_cast<double>(days_from_civil(y, m, d) - kSasEpochDays);
  };
  const std::pair<StoredCell, std::int32_t> births[] = {{StoredCell::num(sas_day(2005, 6, 1)), 5},
                                                        {StoredCell::num(sas_day(1990, 1, 1)), 20}};
  const SnapshotFilter snapshot(40, reference);
  const auto& [persons, index, filter] = snapshot;

  for (const Layout& layout : layouts) {
    SCOPED_TRACE(::testing::Message() << "big endian " << layout.big_endian << ", age width " << layout.age_width
                                      << ", age format " << layout.age_format);
    sas_test::BuilderOptions options;
    options.big_endian = layout.big_endian;
    options.rows = rle_ ? layout.compressed : sas_test::Rows::Plain;
    sas_test::SasBuilder builder(options, {{"PNR", true, 12, "", ""},
                                           {"ALDER", false, layout.age_width, layout.age_format, ""},
                                           {"FOED_DAG", false, 8, "DATE9", ""}});
    std::vector<std::string> want;
    std::uint64_t outside = 0;
    for (int i = 0; i < 3000; ++i) {
      const StoredCell& age = ages[i % ages.size()];
      const auto& [birth, birth_years] = births[(i / ages.size()) % 2];
      const std::string person = "P" + std::to_string(i % 40);
      builder.add_row({StoredCell::str(person), age, birth});
      // The age as stored: the double's top bytes, the rest zero; a NaN is
      // missing, and a number is whole years when it truncates into the
      // 32-bit range. An age formatted as a date is a date, no age, unless it
      // lies far beyond the calendar's years (the decoder leaves it a number).
      std::optional<std::int32_t> years;
      std::uint64_t bits = age.kind == StoredCell::Number ? std::bit_cast<std::uint64_t>(age.number) : age.bits;
      if (layout.age_width < 8) bits &= ~0ull << (8 * (8 - layout.age_width));
      const double x = std::bit_cast<double>(bits);
      const bool date = !std::string(layout.age_format).empty() && std::fabs(x) < 1e7;
      if (!std::isnan(x) && x > -2147483649.0 && x < 2147483648.0 && !date) {
        years = static_cast<std::int32_t>(std::trunc(x));
      }
      const std::int32_t effective = years ? *years : birth_years;
      const bool in_window = effective >= 3 && effective <= 10;
      if (years && !in_window) ++outside;
      if (in_window && persons.contains(person)) want.push_back(person);
    }
    const fs::path file = dir_ / "bef_layout.sas7bdat";
    builder.write(file.string());
    EXPECT_GT(outside, 0u);
    expect_same_snapshot_reads(file, filter, index, want, outside);

    // The hook itself: every row passed over, unless the scan does not
    // decode the age, when no row is.
    for (const bool age_decoded : {true, false}) {
      auto source = open_sas_source(file);
      ASSERT_TRUE(source);
      if (!age_decoded) (*source)->read_only({0, 2});
      ASSERT_TRUE((*source)->skip_rows_by_number(1, [](const SasCell&) { return true; }));
      std::atomic<std::uint64_t> seen{0};
      const auto scanned = (*source)->scan(8, [&](SasRow row, std::uint64_t) -> SasRowStatus {
        EXPECT_EQ(row[1].kind, SasCell::Kind::Missing);
        seen.fetch_add(1);
        return {};
      });
      ASSERT_TRUE(scanned) << scanned.error().display();
      EXPECT_EQ(seen.load(), age_decoded ? 0u : 3000u);
      EXPECT_FALSE((*source)->skip_rows_by_number(0, [](const SasCell&) { return true; }));
    }
  }
}

// Passing rows over never hides a damaged compressed row: the read fails
// with the error full decoding on one thread gives (the file's first damaged
// row), whether the row is passed over or not, on one thread and many; an
// undamaged file passes every row over.
TEST(RowSkipDamage, DamagedCompressedRowsPassedOverStillFailTheRead) {
  const fs::path dir = fs::temp_directory_path() / ("korvane_row_skip_damage_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Damage {
    const char* name;
    bool truncate = false;
    std::optional<std::size_t> overlong_row;
  };
  for (const Damage& damage : {Damage{"none"}, Damage{"every row cut short", true},
                               Damage{"first row too long", false, 0}, Damage{"a late row too long", false, 250}}) {
    SCOPED_TRACE(damage.name);
    sas_test::BuilderOptions options;
    options.rows = sas_test::Rows::Rle;
    options.page_size = 1024;
    options.truncate_compressed_rows = damage.truncate;
    options.overlong_rle_row = damage.overlong_row;
    sas_test::SasBuilder builder(options, {{"PNR", true, 12, "", ""}, {"N", false, 8, "", ""},
                                           {"TXT", true, 40, "", ""}});
    for (int i = 0; i < 300; ++i) {
      using sas_test::StoredCell;
      builder.add_row({StoredCell::str("P" + std::to_string(i)), StoredCell::num(i),
                       StoredCell::str(std::string(static_cast<std::size_t>(i % 37), 'x') + "end")});
    }
    const fs::path file = dir / "damaged.sas7bdat";
    builder.write(file.string());
    std::optional<std::string> serial_error;
    for (const std::size_t threads : {std::size_t{1}, std::size_t{8}, std::size_t{8}, std::size_t{8}}) {
      SCOPED_TRACE(threads);
      auto every = open_sas_source(file);
      ASSERT_TRUE(every);
      const auto decoded = (*every)->scan(threads, [](SasRow, std::uint64_t) -> SasRowStatus { return {}; });
      auto skipping = open_sas_source(file);
      ASSERT_TRUE(skipping);
      (*skipping)->skip_rows_by_text(0, [](std::string_view) { return true; });
      std::atomic<std::uint64_t> delivered{0};
      const auto skipped = (*skipping)->scan(threads, [&](SasRow, std::uint64_t) -> SasRowStatus {
        delivered.fetch_add(1);
        return {};
      });
      ASSERT_EQ(decoded.has_value(), skipped.has_value());
      EXPECT_EQ(decoded.has_value(), std::string(damage.name) == "none");
      if (decoded) {
        EXPECT_EQ(delivered.load(), 0u);
        continue;
      }
      // The first damaged row in the file is the one named, however many
      // threads read it: with every row damaged, each worker meets one.
      if (!serial_error) serial_error = decoded.error().display();
      EXPECT_EQ(decoded.error().display(), *serial_error);
      EXPECT_EQ(skipped.error().display(), *serial_error);
    }
  }
  fs::remove_all(dir);
}

// Rows SAS marked deleted in a compressed data set never reach a register
// read, on one thread or many, and the rest come with ordinals in file order;
// the read still accounts for every row the data set declares.
TEST(RowSkipDeleted, RowsMarkedDeletedNeverReachTheRead) {
  const fs::path dir = fs::temp_directory_path() / ("korvane_row_skip_deleted_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  sas_test::BuilderOptions options;
  options.rows = sas_test::Rows::Rle;
  options.page_size = 1024;
  options.deleted_rows = {0, 3, 150, 151, 299};
  sas_test::SasBuilder builder(options, {{"PNR", true, 12, "", ""}, {"N", false, 8, "", ""}});
  std::vector<std::string> want;
  for (std::size_t i = 0; i < 300; ++i) {
    builder.add_row({sas_test::StoredCell::str("P" + std::to_string(i)), sas_test::StoredCell::num(static_cast<double>(i))});
    if (std::find(options.deleted_rows.begin(), options.deleted_rows.end(), i) == options.deleted_rows.end()) {
      want.push_back("P" + std::to_string(i));
    }
  }
  const fs::path file = dir / "deleted.sas7bdat";
  builder.write(file.string());
  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE(threads);
    auto source = open_sas_source(file);
    ASSERT_TRUE(source);
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::string>> seen;
    const auto scanned = (*source)->scan(threads, [&](SasRow row, std::uint64_t ordinal) -> SasRowStatus {
      std::lock_guard lock(mutex);
      seen.emplace_back(ordinal, std::string(row[0].text));
      return {};
    });
    ASSERT_TRUE(scanned) << scanned.error().display();
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> persons;
    for (auto& [ordinal, person] : seen) persons.push_back(std::move(person));
    EXPECT_EQ(persons, want);
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndCompression, RowSkipTest,
                         ::testing::Combine(::testing::Values("1", "8"), ::testing::Bool()));

}  // namespace
}  // namespace korvane::registers
