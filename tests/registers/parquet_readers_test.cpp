/*
 * Builds columnar arrays in memory, or writes them to small Parquet files, and checks what the
 * cell functions and the register readers make of them. The ArrowCells tests call the cell
 * functions directly on arrays; the ParquetTest tests write a fixture into a scratch directory,
 * read it back through a register reader and compare records or error texts. Results are mostly
 * compared as text through the show overloads, so that a missing cell has a visible form. Day
 * 16436 after 1970-01-01, which is 2015-01-01, and second 1420113600, noon on that day, recur as
 * reference values.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <span>

#include <unistd.h>

#include "parquet_fixtures.h"
#include "registers/parquet_cells.h"
#include "registers/parquet_readers.h"
#include "registers/register_readers.h"

namespace korvane::registers {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using columnar::TimeUnit;

// The quotes keep a text apart from a missing cell: a cell holding one blank shows as ' ' inside
// quotes, a null as the bare word none. Expected values for texts therefore carry the quotes,
// those for numbers and dates do not.
std::string show(std::optional<std::string> v) { return v ? "'" + *v + "'" : "none"; }
std::string show(std::optional<std::int32_t> v) { return v ? std::to_string(*v) : "none"; }
std::string show(std::optional<Date> v) { return v ? format_date(*v) : "none"; }

class ParquetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    // Tests within one process share the path, so it is emptied before each test as well as after
    // it; several tests reuse names such as mfr.parquet.
    dir_ = fs::temp_directory_path() / ("korvane_registers_pq_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(ArrowCells, SingleTypeReaders) {
  // Column 0 holds texts, column 1 Int64 and column 2 Date32, six rows each. The calls below pass
  // the column position first and the row second, so (cols, 0, 4) is the text 2015-03-01.
  const Columns cols = {utf8({"  x ", std::nullopt, " 42 ", "4.2", "2015-03-01", "1.3.2015"}),
                        i64({1, 2, 3, 4, 5, 6}), date32({0, 16436, 2000000000, std::nullopt, 1, 2})};
  EXPECT_EQ(show(arrow_ipc_reader::string_cell(cols, 0, 0)), "'  x '");
  EXPECT_EQ(show(arrow_ipc_reader::string_cell(cols, 0, 1)), "none");
  EXPECT_EQ(show(arrow_ipc_reader::string_cell(cols, 1, 0)), "none");
  // A column position of nullopt stands for a column the file does not have, and reads as a
  // missing cell just like a null or a column of another type.
  EXPECT_EQ(show(arrow_ipc_reader::string_cell(cols, std::nullopt, 0)), "none");
  // The text is trimmed before it is parsed, so " 42 " gives 42. The next cell, "4.2", is no
  // decimal integer and gives a missing value, neither 4 nor an error.
  EXPECT_EQ(show(arrow_ipc_reader::int32_or_text_cell(cols, 0, 2)), "42");
  EXPECT_EQ(show(arrow_ipc_reader::int32_or_text_cell(cols, 0, 3)), "none");
  EXPECT_EQ(show(arrow_ipc_reader::int32_cell(cols, 1, 0)), "none");  // Int64 is not read by the plain reader
  EXPECT_EQ(show(arrow_ipc_reader::int32_cell(cols, 2, 1)), "16436");
  // The date reader takes both Date32 days and ISO texts. Day 0 is 1970-01-01, and the text
  // 2015-03-01 is parsed, while the day-first text 1.3.2015 two lines on counts as missing.
  EXPECT_EQ(show(sas_value_utils::date_cell(cols, 2, 0)), "1970-01-01");
  EXPECT_EQ(show(sas_value_utils::date_cell(cols, 0, 4)), "2015-03-01");
  EXPECT_EQ(show(sas_value_utils::date_cell(cols, 0, 5)), "none");
  EXPECT_EQ(show(sas_value_utils::date_cell(cols, 2, 2)), "none");  // outside the calendar, no crash
}

TEST(ArrowCells, CellToStringAndTimestamps) {
  struct Case { const char* name; columnar::ArrayPtr array; const char* want; };
  // Times are cut down to their day, rounding towards the past: 1420113600000 ms is noon and gives
  // 2015-01-01, while second -1 and date64 millisecond -1 lie just before the epoch and give
  // 1969-12-31. Rounding towards zero would turn both into 1970-01-01. A blank text counts as
  // missing, and the double 5.0 loses its decimal part.
  const Case cases[] = {
      {"blank utf8", utf8({"   "}), "none"},
      {"float 5.0", f64({5.0}), "'5'"},
      {"bool false", boolean({0}), "'false'"},
      {"date32 16436", date32({16436}), "'2015-01-01'"},
      {"ts ms", timestamp(TimeUnit::Milli, {1420113600000}), "'2015-01-01'"},
      {"ts s -1", timestamp(TimeUnit::Second, {-1}), "'1969-12-31'"},
      {"date64", date64({-1}), "'1969-12-31'"},
      {"null", i32({std::nullopt}), "none"},
  };
  for (const auto& c : cases) {
    const auto got = parquet_row_utils::cell_to_string(*c.array, 0);
    // Two layers are checked in turn: the outer result tells whether the column type or value
    // could be converted at all, the optional inside it whether the cell holds a value. A null is
    // thus a success that holds none.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(show(*got), c.want) << c.name;
  }
  struct I32 { columnar::ArrayPtr array; const char* want; };
  // Halves round away from zero here, for doubles and for texts alike: 2.5 gives 3, -2.5 gives -3
  // and " 7.5 " gives 8. A number beyond 32 bits, an unparsable text and a date are missing
  // values, not errors.
  const I32 ints[] = {{i64({3000000000LL}), "none"}, {f64({2.5}), "3"}, {f64({-2.5}), "-3"}, {boolean({1}), "1"},
                      {utf8({" 7.5 "}), "8"}, {utf8({"x"}), "none"}, {date32({5}), "none"}};
  for (const auto& t : ints) {
    const auto got = parquet_row_utils::cell_to_i32(*t.array, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(show(*got), t.want) << t.array->type().name();
  }
  // A day count outside the calendar is an error when a text is asked for, whereas
  // sas_value_utils::date_cell gives a missing value for the same 2000000000. The error also
  // carries the row it arose in.
  const auto far = parquet_row_utils::cell_to_string(*date32({2000000000}), 0);
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().to_string().starts_with("unsupported parquet column type for string conversion: "))
      << far.error().to_string();
  EXPECT_EQ(far.error().row, 0);

  struct Ts { columnar::ArrayPtr array; const char* want; };
  // An integer is read by its size and digits, not as a day count: 2015 is a year and gives its
  // first of January, 20150301 is year, month and day. 20150230 names 30 February and 123 fits
  // neither form, so both are missing. Texts need the year first; a time after the date is
  // dropped.
  const Ts ts[] = {{i32({2015}), "2015-01-01"}, {i64({20150301}), "2015-03-01"}, {i32({20150230}), "none"},
                   {i32({123}), "none"},         {utf8({"2015/03/01"}), "2015-03-01"},
                   {utf8({"2015-03-01T10:00:00"}), "2015-03-01"}, {utf8({"01-03-2015"}), "none"}};
  for (const auto& t : ts) {
    const auto got = arrow_timestamp_cell(*t.array, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(show(*got), t.want);
  }
}

TEST(ArrowCells, MappedColumnConversions) {
  const Columns cols = {i64({5, 3000000000LL}), f64({4.9, std::nullopt}), date64({86400000LL * 16436, 0}),
                        timestamp(TimeUnit::Micro, {1420113600000000LL, -1}), i64({1234567890, 7}),
                        utf8({" 0101 ", "   "})};
  EXPECT_EQ(show(int32_value(cols, 0, 0)), "5");
  EXPECT_EQ(show(int32_value(cols, 0, 1)), "none");  // beyond 32 bits
  // The fraction is cut off here, so 4.9 gives 4. The rounding of parquet_row_utils::cell_to_i32
  // would give 5, so the two conversions can't stand in for each other.
  EXPECT_EQ(show(int32_value(cols, 1, 0)), "4");
  // The per-batch view reads every cell as int32_value does (texts as
  // decimal integers), whatever the column's type, with nulls, rows past the
  // end and missing columns.
  const Columns views = {i32({7, std::nullopt, -3}), date32({5, std::nullopt, 9}), i64({5, 3000000000LL, -1}),
                         f64({4.9, std::nullopt, -2.5}), utf8({"7", "x", ""})};
  // The loop runs one step past the last column on purpose: at col == views.size() the position
  // becomes nullopt, which exercises a missing column. The row loop likewise goes to 3, one past
  // the three rows each array holds.
  for (std::size_t col = 0; col <= views.size(); ++col) {
    const std::optional<std::size_t> position = col < views.size() ? std::optional(col) : std::nullopt;
    const Int32Cells cells(views, position);
    for (std::int64_t row = 0; row < 4; ++row) {
      EXPECT_EQ(show(cells(row)), show(int32_value(views, position, row))) << "column " << col << " row " << row;
    }
  }
  EXPECT_EQ(show(date_value(cols, 2, 0)), "2015-01-01");
  // Both microsecond values lose their time of day: 1420113600000000 is noon on 2015-01-01, and -1
  // falls on the last day of 1969. datetime_value below reads the same first cell and keeps the
  // 12:00:00.
  EXPECT_EQ(show(date_value(cols, 3, 0)), "2015-01-01");
  EXPECT_EQ(show(date_value(cols, 3, 1)), "1969-12-31");
  EXPECT_EQ(format_datetime(*datetime_value(cols, 3, 0)), "2015-01-01T12:00:00");
  // Identifiers may come from integer or text columns. An integer becomes its decimal digits; a
  // text is trimmed but keeps its leading zero, so " 0101 " gives 0101, and a text of blanks only
  // is missing.
  EXPECT_EQ(show(identifier_value(cols, 4, 0)), "'1234567890'");
  EXPECT_EQ(show(identifier_value(cols, 5, 0)), "'0101'");
  EXPECT_EQ(show(identifier_value(cols, 5, 1)), "none");
  // Assigned into a record field that already holds a text, the cells read
  // as text_value and identifier_value read them.
  for (std::size_t col = 0; col <= cols.size(); ++col) {
    const std::optional<std::size_t> position = col < cols.size() ? std::optional(col) : std::nullopt;
    for (std::int64_t row = 0; row < 3; ++row) {
      // Both fields start out filled because the assign functions write into a field that is used
      // again. A null, a row past the end (row 2 of these two-row columns) or a missing column
      // must clear the old text, or a value from an earlier row would show up in a later record.
      std::optional<std::string> text = "a text from an earlier row", id = text;
      assign_text_value(text, cols, position, row);
      assign_identifier_value(id, cols, position, row);
      EXPECT_EQ(show(text), show(text_value(cols, position, row))) << "column " << col << " row " << row;
      EXPECT_EQ(show(id), show(identifier_value(cols, position, row))) << "column " << col << " row " << row;
    }
  }
  // column_converts decides from the column type alone, before a cell is looked at. Utf8 therefore
  // passes for Int32 although a single text may still not parse, and Int64 is turned down for Date
  // although arrow_timestamp_cell can read one.
  struct Shape { columnar::DataType type; FieldShape shape; bool ok; };
  const Shape shapes[] = {
      {columnar::DataType::utf8(), FieldShape::Int32, true},
      {columnar::DataType::utf8(), FieldShape::Int32OrText, true},
      {columnar::DataType::float64(), FieldShape::Text, true},
      {columnar::DataType::int64(), FieldShape::Date, false},
      {columnar::DataType::timestamp(TimeUnit::Nano), FieldShape::Date, true},
      {columnar::DataType::date32(), FieldShape::Text, false},
      {columnar::DataType::boolean(), FieldShape::Int32, false},
      {columnar::DataType::float64(), FieldShape::Identifier, true},
      {columnar::DataType::timestamp(TimeUnit::Milli), FieldShape::DateTime, true},
  };
  for (const auto& s : shapes) EXPECT_EQ(column_converts(s.type, s.shape), s.ok) << s.type.name();
}

TEST_F(ParquetTest, BefRecordsTypesAndOrder) {
  const std::int64_t n = 70000;  // more than one record batch
  std::vector<std::optional<std::string>> ids, civil;
  std::vector<std::optional<std::int64_t>> ages;
  std::vector<std::optional<std::int32_t>> births;
  for (std::int64_t i = 0; i < n; ++i) {
    // Each identifier is padded with blanks to show that the reader trims it, and row 5 is blank
    // altogether. The numbers from 1000000 to 1069999 all have seven digits, so comparing them as
    // text gives the same order as comparing row numbers.
    ids.push_back(i == 5 ? std::optional<std::string>("   ") : " " + std::to_string(1000000 + i) + " ");
    civil.push_back(i % 2 ? std::optional<std::string>(" ") : std::nullopt);
    ages.push_back(i % 7);
    births.push_back(static_cast<std::int32_t>(16436 + i % 365));
  }
  write_fixture(dir_ / "bef2015.parquet", {{"PNR", utf8(ids)}, {"ALDER", i64(ages)}, {"FOED_DAG", date32(births)},
                                           {"CIVST", utf8(civil)}, {"KOEN", utf8(std::vector<std::optional<std::string>>(n, "M"))}});
  const auto records = read_bef_file(dir_ / "bef2015.parquet", {});
  ASSERT_TRUE(records) << records.error().to_string();
  // One record fewer than rows: the blank identifier in row 5 drops out, and later records move up
  // by one. Record 5 is thus row 6, with person 1000006 and age 6 % 7 = 6.
  ASSERT_EQ(records->size(), static_cast<std::size_t>(n - 1));
  EXPECT_EQ((*records)[0].person_id, "1000000");
  EXPECT_EQ((*records)[5].person_id, "1000006");  // the blank identifier gave no record
  EXPECT_EQ((*records)[5].age, 6);               // Int64 ages convert
  EXPECT_EQ((*records)[0].sex, 1);
  EXPECT_EQ(show((*records)[0].civil_status), "none");
  EXPECT_EQ(show((*records)[1].civil_status), "' '");  // a Parquet text keeps its blank
  // Strictly rising identifiers show that the batches were joined in file order and that no row
  // came twice.
  for (std::size_t i = 1; i < records->size(); ++i) ASSERT_LT((*records)[i - 1].person_id, (*records)[i].person_id);

  // The value 20000 would be a plausible day count, but the column is refused for its type: a
  // double can't fill a date field. The error names the column's type, not the cell.
  write_fixture(dir_ / "bad.parquet", {{"PNR", utf8({"1"})}, {"FOED_DAG", f64({20000.0})}});
  const auto bad = read_bef_file(dir_ / "bad.parquet", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "invalid configuration in register 'BEF', field 'FOED_DAG', raw value 'double' (" +
                (dir_ / "bad.parquet").string() + ": column FOED_DAG of type double cannot be read as a date)");
}

// A BEF ("bef..." file) or birth-register file whose read fails with
// `message` ("{}" standing for the file's path).
struct RefusedFile {
  std::string file;
  std::vector<FixtureColumn> columns;
  std::string message;
};

// Writes each file, reads it and looks for the message anywhere in the error text, so wrapping
// added around it by a reader does not matter. A read that succeeds gives "(read)", which holds
// none of the messages and so fails the check with a readable text.
void expect_refused(const fs::path& dir, std::span<const RefusedFile> files) {
  for (const auto& c : files) {
    write_fixture(dir / c.file, c.columns);
    const auto error_text = [](const auto& read) { return read ? std::string("(read)") : read.error().to_string(); };
    // The start of the file name picks the reader: bef_text.parquet goes to read_bef_file, and a
    // name with any other start goes to read_mfr_file.
    const std::string text = c.file.starts_with("bef") ? error_text(read_bef_file(dir / c.file, {}))
                                                       : error_text(read_mfr_file(dir / c.file, {}));
    // The message is itself the format string, known only at run time, hence fmt::runtime. Apart
    // from the {} for the path, a brace in a message would have to be doubled.
    EXPECT_NE(text.find(fmt::format(fmt::runtime(c.message), (dir / c.file).string())), std::string::npos)
        << c.file << ": " << text;
  }
}

// Integer fields from floating-point columns (pandas writes an integer
// column with gaps as doubles): whole numbers are read, not a number is
// missing, a fraction or a number beyond 32 bits fails the read naming the
// file, column and value.
TEST_F(ParquetTest, FloatColumnsOfIntegerFieldsHoldWholeNumbers) {
  // Row 2 has no age as a null and row 3 as not-a-number; both must read as missing without
  // failing the file. The sex column is stored as doubles too and goes through the same rule.
  write_fixture(dir_ / "bef_whole.parquet",
                {{"PNR", utf8({"1", "2", "3"})}, {"ALDER", f64({3.0, std::nullopt, std::nan("")})},
                 {"KOEN", f64({1.0, 2.0, std::nullopt})}, {"FOED_DAG", date32({16436, 16437, 16438})}});
  const auto whole = read_bef_file(dir_ / "bef_whole.parquet", {});
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_EQ(whole->size(), 3u);
  EXPECT_EQ(show((*whole)[0].age), "3");
  EXPECT_EQ(show((*whole)[1].age), "none");
  EXPECT_EQ(show((*whole)[2].age), "none");  // not a number: missing, as in SAS7BDAT
  EXPECT_EQ(show((*whole)[1].sex), "2");
  write_fixture(dir_ / "mfr_whole.parquet", {{"CPR_BARN", utf8({"a", "b"})}, {"YEAR", f64({2015.0, 2016.0})},
                                             {"PARITET", f64({2.0, std::nullopt})}});
  const auto births = read_mfr_file(dir_ / "mfr_whole.parquet", {});
  ASSERT_TRUE(births) << births.error().to_string();
  ASSERT_EQ(births->size(), 2u);
  EXPECT_EQ((*births)[1].year, 2016);

  // One bad cell is enough to fail the whole read: 3.7 stands after a good 3.0. The second file
  // holds 4294967296, which is 2 to the 32nd and a whole number, but beyond the largest 32-bit
  // value, 2147483647.
  const RefusedFile failing[] = {
      {"bef_fraction.parquet",
       {{"PNR", utf8({"1", "2"})}, {"ALDER", f64({3.0, 3.7})}, {"FOED_DAG", date32({16436, 16437})}},
       "invalid configuration in register 'BEF', field 'ALDER', raw value 'double' ({}: column ALDER of type double "
       "holds 3.7, not a whole number within 32 bits)"},
      {"mfr_beyond.parquet",
       {{"CPR_BARN", utf8({"a"})}, {"YEAR", f64({2015.0})}, {"PARITET", f64({4294967296.0})}},
       "invalid configuration in register 'MFR', field 'PARITET', raw value 'double' ({}: column PARITET of type "
       "double holds 4294967296, not a whole number within 32 bits)"},
  };
  expect_refused(dir_, failing);
}

// A SAS extract written as Parquet by a converter (pandas, DuckDB) keeps the
// SAS types: numeric variables become doubles and character variables
// texts, whatever type korvane writes for the field. A text field read from
// doubles gets the number's decimal text (as a SAS numeric cell gives it),
// an integer field read from texts their decimal integers; a text that is no
// whole number fails the read naming the file, the column and the value.
TEST_F(ParquetTest, SasTypesWrittenByConvertersConvertLosslessly) {
  write_fixture(dir_ / "bef2015.parquet",
                {{"PNR", utf8({"1", "2", "3"})}, {"ALDER", f64({3.0, 4.0, 5.0})},
                 {"FOED_DAG", date32({16436, 16437, 16438})}, {"KOM", f64({101.0, std::nullopt, std::nan("")})},
                 {"REG", f64({1084.0, 1085.5, 1083.0})}, {"IE_TYPE", utf8({"1", " 3 ", "  "})},
                 {"STATSB", utf8({"5100", std::nullopt, "-1"})}});
  const auto bef = read_bef_file(dir_ / "bef2015.parquet", {});
  ASSERT_TRUE(bef) << bef.error().to_string();
  ASSERT_EQ(bef->size(), 3u);
  // The double 101.0 becomes the text 101 without a decimal point, while the region 1085.5 further
  // down keeps its fraction. Codes stored as doubles so compare equal to the same codes stored as
  // texts.
  EXPECT_EQ(show((*bef)[0].municipality), "'101'");
  EXPECT_EQ(show((*bef)[1].municipality), "none");
  EXPECT_EQ(show((*bef)[2].municipality), "none");  // not a number: missing
  EXPECT_EQ(show((*bef)[1].region), "'1085.5'");   // a text field keeps a fraction as SAS7BDAT gives it
  EXPECT_EQ(show((*bef)[0].ie_type), "1");
  EXPECT_EQ(show((*bef)[1].ie_type), "3");
  EXPECT_EQ(show((*bef)[2].ie_type), "none");  // a blank text: missing
  EXPECT_EQ(show((*bef)[0].citizenship), "5100");
  EXPECT_EQ(show((*bef)[2].citizenship), "-1");

  // The second birth has a blank YEAR and the birth day 16800, which is 364 days after 2015-01-01,
  // so 2015-12-31. Its year can only come from that date.
  write_fixture(dir_ / "mfr.parquet", {{"CPR_BARN", utf8({"a", "b"})}, {"YEAR", utf8({"2015", " "})},
                                       {"FOEDSELSDATO", date32({16436, 16800})}});
  const auto births = read_mfr_file(dir_ / "mfr.parquet", {});
  ASSERT_TRUE(births) << births.error().to_string();
  ASSERT_EQ(births->size(), 2u);
  EXPECT_EQ((*births)[0].year, 2015);
  EXPECT_EQ((*births)[1].year, 2015);  // a blank year: the birth date's

  // Both files hold a text that is no whole number. 2015.5 is refused rather than rounded, unlike
  // in parquet_row_utils::cell_to_i32, which takes " 7.5 " as 8. The ages 3.0 and 70.0 are whole,
  // so the error must name IE_TYPE.
  const RefusedFile failing[] = {
      {"bef_text.parquet",
       {{"PNR", utf8({"1", "2"})}, {"ALDER", f64({3.0, 70.0})}, {"FOED_DAG", date32({16436, 16437})},
        {"IE_TYPE", utf8({"1", "x"})}},
       "invalid configuration in register 'BEF', field 'IE_TYPE', raw value 'string' ({}: column IE_TYPE of type "
       "string holds 'x', not a whole number within 32 bits)"},
      {"mfr_text.parquet",
       {{"CPR_BARN", utf8({"a"})}, {"YEAR", utf8({"2015.5"})}},
       "invalid configuration in register 'MFR', field 'YEAR', raw value 'string' ({}: column YEAR of type string "
       "holds '2015.5', not a whole number within 32 bits)"},
  };
  expect_refused(dir_, failing);
}

TEST_F(ParquetTest, MfrYearRules) {
  // There is no YEAR column, so the year has to come from the birth date. Rows c (null) and e
  // (unreadable) yield no year and drop out, which leaves a, b and d as records 0, 1 and 2. Row d
  // has the weeks "x" and is still kept.
  write_fixture(dir_ / "mfr.parquet",
                {{"CPR_BARN", utf8({"a", "b", "c", "d", "e"})},
                 {"FOEDSELSDATO", utf8({"20150301", "15MAR2015", std::nullopt, "2014-12-31", "junk"})},
                 {"GESTATIONSALDER_UGER", utf8({"40", " 39 ", std::nullopt, "x", "1"})}});
  const auto records = read_mfr_file(dir_ / "mfr.parquet", {});
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_EQ(records->size(), 3u);  // a null birth date and an unreadable one give no record
  EXPECT_EQ((*records)[0].year, 2015);
  // The file gives weeks and the record holds days: 40 * 7 = 280, and " 39 " is trimmed to give 39
  // * 7 = 273.
  EXPECT_EQ((*records)[0].gestational_age_days, 280);
  EXPECT_EQ((*records)[1].year, 2015);
  EXPECT_EQ((*records)[1].gestational_age_days, 273);
  EXPECT_EQ((*records)[2].year, 2014);
}

TEST_F(ParquetTest, ErrorsAndPopulationRefusal) {
  write_fixture(dir_ / "pop.parquet", {{"PNR", utf8({"1"})}});
  const auto pop = read_population_table(dir_ / "pop.parquet");
  ASSERT_FALSE(pop);
  EXPECT_TRUE(pop.error().to_string().ends_with("batch decoding is not implemented for this register reader)))"))
      << pop.error().to_string();
  const auto missing = read_dod_file(dir_ / "absent.parquet");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().field(), "register_parquet_read");
  write_fixture(dir_ / "lpr.parquet", {{"RECNUM", utf8({"1"})}});
  const auto lpr = read_lpr2_visits(dir_ / "lpr.parquet", nullptr);
  ASSERT_FALSE(lpr);
  EXPECT_EQ(lpr.error().to_string(), "missing column in register 'LPR2_BES', field 'D_AMBDTO'");
}

// A file without its person column fails as the reader's configuration
// error, whatever its format; a relation table's other columns as they are.
TEST_F(ParquetTest, MissingPersonColumnTexts) {
  // The readers return results with different record types, so each case wraps its call in a
  // std::function that returns only a text. This lets one table and one loop serve all of them.
  struct Case {
    const char* file;
    std::vector<FixtureColumn> columns;
    std::function<std::string(const std::filesystem::path&)> read;
    std::string want;
  };
  const auto error_of = [](const auto& result) { return result ? std::string("read") : result.error().to_string(); };
  // The part shared by the first three messages. It stops right before the register name and
  // leaves two parentheses open, which each case closes at its end.
  const std::string carried = "field 'decoder_fatal' (kind=decoder_fatal source=io error in register 'unknown', "
                              "field 'sas7bdat' (invalid SAS reader configuration: missing column in register ";
  // The first three files lack the person column the reader needs, and their error is wrapped as a
  // reader configuration error. The last has both person columns but no SLAEGT_TYPE; its
  // missing-column error sits directly inside decoder_fatal, without that wrapping.
  const std::vector<Case> cases = {
      {"bef.parquet", {{"IDNR", utf8({"1"})}},
       [&](const auto& p) { return error_of(read_bef_file(p, {})); },
       "io error in register 'BEF', " + carried + "'BEF', field 'PNR / PERSON_ID / CPR'))"},
      {"mfr.parquet", {{"BARN_ID", utf8({"1"})}, {"YEAR", i32({2015})}},
       [&](const auto& p) { return error_of(read_mfr_file(p, {})); },
       "io error in register 'MFR', " + carried + "'MFR', field 'PNR / PERSON_ID / CPR_BARN'))"},
      {"rel.parquet", {{"CPR_POP2", utf8({"1"})}, {"SLAEGT_TYPE", i32({1})}},
       [&](const auto& p) { return error_of(read_relations_parquet(p, false)); },
       "io error in register 'POPULATION_RELATION', " + carried + "'POPULATION_RELATION', field 'CPR_POP1'))"},
      {"rel_kind.parquet", {{"CPR_POP1", utf8({"1"})}, {"CPR_POP2", utf8({"2"})}},
       [&](const auto& p) { return error_of(read_relations_parquet(p, false)); },
       "io error in register 'POPULATION_RELATION', field 'decoder_fatal' (kind=decoder_fatal source=missing column "
       "in register 'POPULATION_RELATION', field 'SLAEGT_TYPE')"},
  };
  for (const auto& c : cases) {
    write_fixture(dir_ / c.file, c.columns);
    EXPECT_EQ(c.read(dir_ / c.file), c.want) << c.file;
  }
}

TEST_F(ParquetTest, LprAndVitalReads) {
  // The two rows that are kept each fill a different start column: K1 has only the timestamp, K3
  // only the date. Each column is so checked without help from the other. PNR is stored as Int64
  // and must come out as the text 1.
  write_fixture(dir_ / "kontakter.parquet",
                {{"DW_EK_KONTAKT", utf8({"K1", " ", "K3"})},
                 {"PNR", i64({1, 2, 3})},
                 {"DATOTIDSPUNKT_START", timestamp(TimeUnit::Milli, {1420113600000, 0, std::nullopt})},
                 {"DATO_START", date32({std::nullopt, std::nullopt, 16436})}});
  const auto contacts = read_lpr3_kontakter(dir_ / "kontakter.parquet", nullptr);
  ASSERT_TRUE(contacts) << contacts.error().to_string();
  ASSERT_EQ(contacts->size(), 2u);  // the blank contact id is dropped
  EXPECT_EQ((*contacts)[0].person_id, "1");
  EXPECT_EQ(format_datetime(*(*contacts)[0].start_timestamp), "2015-01-01T12:00:00");
  EXPECT_EQ(show((*contacts)[1].start_date), "2015-01-01");

  write_fixture(dir_ / "diag.parquet", {{"RECNUM", utf8({"R1", "R2", " "})}, {"C_DIAG", utf8({"DA1", "DB2", "DC3"})},
                                        {"C_DIAGTYPE", utf8({"A", "B", "A"})}});
  // With R2 alone admitted, R1 is left out although it is a complete row. The blank record number
  // is not in the set either, so one diagnosis remains.
  const RecnumSet admitted{"R2"};
  const auto diags = read_lpr2_diagnoses(dir_ / "diag.parquet", &admitted);
  ASSERT_TRUE(diags);
  ASSERT_EQ(diags->size(), 1u);
  EXPECT_EQ((*diags)[0].diagnosis_code, "DB2");

  // The identifier and the country code are trimmed before use. The country "x" leaves the field
  // empty and keeps the record, unlike the IE_TYPE text "x" in a BEF file, which fails the read.
  write_fixture(dir_ / "vnds.parquet", {{"PNR", utf8({" 9 ", "8"})}, {"INDUD_LAND", utf8({" 5100 ", "x"})},
                                        {"HAEND_DATO", timestamp(TimeUnit::Second, {0, std::nullopt})}});
  const auto vnds = read_vnds_file(dir_ / "vnds.parquet");
  ASSERT_TRUE(vnds) << vnds.error().to_string();
  ASSERT_EQ(vnds->size(), 2u);
  EXPECT_EQ((*vnds)[0].person_id, "9");
  EXPECT_EQ((*vnds)[0].country_code, 5100);
  EXPECT_EQ(show((*vnds)[0].event_date), "1970-01-01");
  EXPECT_EQ((*vnds)[1].country_code, std::nullopt);
}

}  // namespace
}  // namespace korvane::registers
