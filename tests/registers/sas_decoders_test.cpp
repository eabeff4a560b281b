/*
 * Feeds hand-built SAS cells through the register code and compares the results with literal
 * expectations, from single-cell conversions up to filtered rows. Column resolvers turn header
 * names into positions, row decoders read cells at those positions into records, and keep rules
 * then decide which records survive. Expected results appear mostly as text, with an empty value
 * written as "none", so one table can cover many kinds of cell. The later parameterised tests run
 * rows through the SAS row sinks and compare what they collect with a full decode followed by the
 * keep rule.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "registers/bef_mfr.h"
#include "registers/lpr2.h"
#include "registers/lpr3.h"
#include "registers/population.h"
#include "registers/reading_path.h"
#include "registers/record_sink.h"
#include "registers/sas_values.h"
#include "registers/vital.h"

namespace korvane::registers {
namespace {

using C = SasCell;
// The result of make_date is dereferenced without a check, so only real calendar dates may be
// passed; a date such as 30 February would leave nothing to dereference.
Date d(int y, unsigned m, unsigned day) { return *make_date(y, m, day); }
// These overloads map an empty optional to "none", which lets a table hold its expectations as
// plain strings. A cell whose text really is "none" would look the same as an empty one, so no
// case should use that text.
std::string show(std::optional<std::string> v) { return v ? *v : "none"; }
std::string show(const OptionalShortText& v) { return v ? v->str() : "none"; }
std::string show(std::optional<std::int32_t> v) { return v ? std::to_string(*v) : "none"; }
std::string show(std::optional<Date> v) { return v ? format_date(*v) : "none"; }
std::string show(std::optional<DateTime> v) { return v ? format_datetime(*v) : "none"; }

TEST(SasCellConversions, Table) {
  // Each cell is put through six conversions, one per expectation column. The same number is read
  // as days since 1960-01-01 by the date column and as seconds since that midnight by the datetime
  // column.
  struct Case { const char* name; SasCell cell; const char* date; const char* datetime; const char* i32;
                const char* lenient; const char* text; const char* key; };
  // Fractions are cut toward zero: 3.99 is day 3 (1960-01-04) or second 3, and -3.99 is day -3
  // (1959-12-29). A value out of range gives none, not a wrapped number: 2^31 does not fit int32
  // but is still a valid second count. The strict integer conversion refuses "42.0", "42,9" and
  // "1e3", while the lenient one reads 42, 42 and 1000. Plain text is trimmed, but key text keeps
  // its blanks unless the cell is entirely blank.
  const Case cases[] = {
      {"missing", C::missing(), "none", "none", "none", "none", "none", "none"},
      {"0.0", C::float64(0), "1960-01-01", "1960-01-01T00:00:00", "0", "0", "0", "0"},
      {"3.99", C::float64(3.99), "1960-01-04", "1960-01-01T00:00:03", "3", "3", "3.99", "3.99"},
      {"-3.99", C::float64(-3.99), "1959-12-29", "1959-12-31T23:59:57", "-3", "-3", "-3.99", "-3.99"},
      {"86400.7", C::float64(86400.7), "2196-07-21", "1960-01-02T00:00:00", "86400", "86400", "86400.7", "86400.7"},
      {"2^31", C::float64(2147483648.0), "none", "2028-01-19T03:14:08", "none", "none", "2147483648", "2147483648"},
      {"1234567890.0", C::float64(1234567890.0), "none", "1999-02-13T23:31:30", "1234567890", "1234567890",
       "1234567890", "1234567890"},
      {"int32 3", C::int32(3), "1960-01-04", "1960-01-01T00:00:03", "3", "3", "3", "3"},
      {"int32 -1", C::int32(-1), "1959-12-31", "1959-12-31T23:59:59", "-1", "-1", "-1", "-1"},
      {"int64 2^32", C::int64(4294967296), "none", "2096-02-06T06:28:16", "none", "none", "4294967296",
       "4294967296"},
      {"int64 -7", C::int64(-7), "1959-12-25", "1959-12-31T23:59:53", "-7", "-7", "-7", "-7"},
      {"text date", C::of_text(" 2020-01-31 "), "2020-01-31", "2020-01-31T00:00:00", "none", "none",
       "2020-01-31", " 2020-01-31 "},
      {"text +42", C::of_text(" +42 "), "none", "none", "42", "42", "+42", " +42 "},
      {"text 42.0", C::of_text("42.0"), "none", "none", "none", "42", "42.0", "42.0"},
      {"text 42,9", C::of_text("42,9"), "none", "none", "none", "42", "42,9", "42,9"},
      {"text 1e3", C::of_text("1e3"), "none", "none", "none", "1000", "1e3", "1e3"},
      {"text abc", C::of_text("abc"), "none", "none", "none", "none", "abc", "abc"},
      {"text blanks", C::of_text("   "), "none", "none", "none", "none", "none", "none"},
      {"text padded", C::of_text("  ab "), "none", "none", "none", "none", "ab", "  ab "},
      {"date", C::of_date(d(2015, 3, 1)), "2015-03-01", "2015-03-01T00:00:00", "none", "none", "none", "none"},
      {"datetime", C::of_datetime({d(2015, 3, 1), 3600}), "2015-03-01", "2015-03-01T01:00:00", "none", "none",
       "none", "none"},
      {"time", C::time(), "none", "none", "none", "none", "none", "none"},
      // The reader's raw dates: converted when read, none outside the calendar.
      {"epoch day -1", C::of_epoch_days(-1), "1969-12-31", "1969-12-31T00:00:00", "none", "none", "none", "none"},
      {"epoch second -1", C::of_epoch_seconds(-1), "1969-12-31", "1969-12-31T23:59:59", "none", "none", "none",
       "none"},
      {"epoch day 2^40", C::of_epoch_days(std::int64_t{1} << 40), "none", "none", "none", "none", "none", "none"},
      {"epoch second -2^62", C::of_epoch_seconds(-(std::int64_t{1} << 62)), "none", "none", "none", "none", "none",
       "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(sas_date_value(c.cell)), c.date) << c.name;
    EXPECT_EQ(show(sas_datetime_value(c.cell)), c.datetime) << c.name;
    EXPECT_EQ(show(sas_value_to_i32(c.cell)), c.i32) << c.name;
    EXPECT_EQ(show(sas_value_to_i32_lenient(c.cell)), c.lenient) << c.name;
    EXPECT_EQ(show(sas_value_to_string(c.cell)), c.text) << c.name;
    EXPECT_EQ(show(sas_value_to_key_text(c.cell)), c.key) << c.name;
  }
  // NaN stands for no day at all. The two values after it tell truncation from flooring: -1.5
  // becomes day -1 and -0.9 becomes day 0, where flooring would put both one day earlier.
  EXPECT_EQ(show(sas_date_value(C::float64(NAN))), "none");
  EXPECT_EQ(show(sas_date_value(C::float64(-1.5))), "1959-12-31");
  EXPECT_EQ(show(sas_date_value(C::float64(-0.9))), "1960-01-01");
}

TEST(RowAccess, OutOfBounds) {
  // Five cells make 4 the last valid position and 5 the first invalid one, so the checks below sit
  // on both sides of the boundary.
  const SasCell cells[5] = {};
  const auto v = row_value(cells, 5);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "invalid SAS metadata: column index 5 out of bounds");
  EXPECT_TRUE(row_value(cells, 4));
  EXPECT_TRUE(optional_text_field(cells, std::nullopt));  // absent positions never touch the row
  // A position that is given but lies beyond the row is an error, unlike the absent position
  // above, which succeeds.
  EXPECT_FALSE(required_number_field(cells, 9, 1));
}

// Builds a column map without going through header names. Fields that are not listed keep the
// map's default, and if a field is listed twice the later position wins.
BefColumnMap bef_map(std::size_t person, std::initializer_list<std::pair<BefField, std::size_t>> fields) {
  BefColumnMap m;
  m.person_id = person;
  // The enumerator's numeric value is the index into the fields array, so the two must stay in
  // step.
  for (auto [f, p] : fields) m.fields[static_cast<std::size_t>(f)] = p;
  return m;
}

TEST(BefDecoder, FieldRules) {
  const auto map = bef_map(0, {{BefField::sex, 1}, {BefField::age, 2}, {BefField::birth_date, 3},
                               {BefField::civil_status, 4}, {BefField::mother_id, 5}, {BefField::version, 6}});
  struct Case { const char* name; std::vector<SasCell> row; const char* person; const char* sex; const char* age; };
  // Sex is accepted as a number, as a number in text with a decimal point or comma, or as one
  // letter in either case: M gives 1 and F gives 2. Other text, such as "K" or "male", leaves the
  // field empty but does not drop the record. Age 4.9 is truncated to 4.
  const Case cases[] = {
      {"numeric sex 2.0", {C::of_text(" 0101 "), C::float64(2.0), C::float64(4.9)}, "0101", "2", "4"},
      {"text M", {C::of_text("1"), C::of_text(" M "), C::missing()}, "1", "1", "none"},
      {"text f", {C::of_text("1"), C::of_text("f"), C::missing()}, "1", "2", "none"},
      {"text K", {C::of_text("1"), C::of_text("K"), C::missing()}, "1", "none", "none"},
      {"text 1,0", {C::of_text("1"), C::of_text("1,0"), C::missing()}, "1", "1", "none"},
      {"text male", {C::of_text("1"), C::of_text("male"), C::missing()}, "1", "none", "none"},
  };
  for (const auto& c : cases) {
    std::vector<SasCell> row = c.row;
    // The map reaches position 6, so a row of three cells would fail as too short; default cells
    // fill the remaining positions.
    row.resize(7);
    const auto rec = decode_bef_row(row, map);
    // The result has two layers: the outer one reports a decoding error, the inner one is empty
    // when the row yields no record. Both must hold before the fields can be read.
    ASSERT_TRUE(rec && *rec) << c.name;
    EXPECT_EQ((*rec)->person_id, c.person) << c.name;
    EXPECT_EQ(show((*rec)->sex), c.sex) << c.name;
    EXPECT_EQ(show((*rec)->age), c.age) << c.name;
  }
  std::vector<SasCell> blank(7);
  blank[0] = C::of_text("   ");
  EXPECT_FALSE(*decode_bef_row(blank, map));  // no record, no error
  // Day 20089 is 55 years of 365 days plus 14 leap days after 1960-01-01, which is 2015-01-01. The
  // blank civil status becomes empty and the mother's id loses its padding.
  std::vector<SasCell> full = {C::of_text("9"), C::missing(), C::missing(), C::float64(20089), C::of_text(" "),
                               C::of_text(" 77 "), C::int32(2)};
  const auto rec = *decode_bef_row(full, map);
  EXPECT_EQ(show(rec->birth_date), "2015-01-01");
  EXPECT_EQ(show(rec->civil_status), "none");
  EXPECT_EQ(show(rec->mother_id), "77");
  EXPECT_EQ(show(rec->version), "2");
  // Three cells cover positions 0 to 2, so the birth date at position 3 is the first read past the
  // end, and the error carries that position.
  const auto short_row = decode_bef_row(std::vector<SasCell>(3, C::of_text("1")), map);
  ASSERT_FALSE(short_row);
  EXPECT_EQ(short_row.error().position, 3u);
}

TEST(MfrDecoder, YearAndGestationalAge) {
  MfrColumnMap map;
  map.person_id = 0;
  map.birth_date = 1;
  map.gestational_days = 2;
  map.gestational_weeks = 3;
  map.gestational_days_after_weeks = 4;
  struct Case { const char* name; SasCell year; SasCell birth; std::optional<std::int32_t> def; const char* want; };
  // The year comes from the year cell if it has one, here 2015 although the birth date cell says
  // 1960. Otherwise it is the year of the birth date, and with neither the default passed in is
  // used. Text is tried as a calendar date before a day count: "20150301" is 1 March 2015, whereas
  // "20000" is no such date and counts as days, landing in 2014.
  const Case cases[] = {
      {"YEAR column wins", C::float64(2015.0), C::float64(0), std::nullopt, "2015"},
      {"SAS date number", C::missing(), C::float64(20089), std::nullopt, "2015"},
      {"text ISO date", C::missing(), C::of_text("2015-01-01"), std::nullopt, "2015"},
      {"text YYYYMMDD as on the Parquet path", C::missing(), C::of_text("20150301"), std::nullopt, "2015"},
      {"text 15MAR2015", C::missing(), C::of_text("15MAR2015"), std::nullopt, "2015"},
      {"text day count", C::missing(), C::of_text("20000"), std::nullopt, "2014"},
      {"missing birth date, file-name year", C::missing(), C::missing(), 2016, "2016"},
      {"no year at all", C::missing(), C::missing(), std::nullopt, "none"},
      {"date cell", C::missing(), C::of_date(d(2012, 5, 5)), std::nullopt, "2012"},
  };
  for (const auto& c : cases) {
    // The year cell sits last, at position 5, and is passed to the decoder as a separate argument
    // because the map has no entry set for it.
    std::vector<SasCell> row = {C::of_text("P1"), c.birth, C::missing(), C::missing(), C::missing(), c.year};
    const auto rec = decode_mfr_row(row, map, 5, c.def);
    ASSERT_TRUE(rec) << c.name;
    // A row for which no year can be found decodes without error but gives no record.
    EXPECT_EQ(*rec ? std::to_string((*rec)->year) : "none", c.want) << c.name;
  }
  struct Gest { std::optional<int> days, weeks, after; const char* want; };
  // A positive day count wins, so 275 stands whatever the weeks say. Otherwise the result is weeks
  // times 7 plus extra days limited to 0 through 6: 40 weeks and 9 days give 280 + 6 = 286, and -2
  // extra days give 280. Zero weeks give nothing, even with extra days. A product too large for
  // int32, such as 400000000 * 7, stops at 2147483647 and does not wrap.
  const Gest gest[] = {{0, 40, 9, "286"}, {275, 30, std::nullopt, "275"}, {-1, std::nullopt, std::nullopt, "none"},
                       {std::nullopt, 0, 3, "none"}, {std::nullopt, 40, -2, "280"},
                       {std::nullopt, 400000000, 6, "2147483647"}};
  for (const auto& g : gest) EXPECT_EQ(show(gestational_age_days(g.days, g.weeks, g.after)), g.want);
}

TEST(PopulationDecoder, RelationsAndShards) {
  // The positions are person, relative, relation type and register code. The leading flag is false
  // for this layout and true for the partner layout further down, and it matches the flag given to
  // relation_record.
  RelationColumns rel{false, 0, 1, 2, 3};
  struct Case { std::vector<SasCell> row; std::optional<RelationKind> kind; const char* reg; };
  // Type 1 is the mother, 2 the father and 3 a sibling. An unknown, negative or missing type still
  // gives a record, marked Unclassified, so the link between the two persons is not lost. A blank
  // or missing id on either side gives no record.
  const Case cases[] = {
      {{C::of_text("a"), C::of_text("b"), C::int32(2), C::missing()}, RelationKind::Father, "none"},
      {{C::of_text("a"), C::of_text("b"), C::int32(1), C::int32(5)}, RelationKind::Mother, "5"},
      {{C::of_text("a"), C::of_text("b"), C::int32(3), C::missing()}, RelationKind::Sibling, "none"},
      {{C::of_text("a"), C::of_text("b"), C::int32(4), C::missing()}, RelationKind::Unclassified, "none"},
      {{C::of_text("a"), C::of_text("b"), C::int32(-1), C::missing()}, RelationKind::Unclassified, "none"},
      {{C::of_text("a"), C::of_text("b"), C::missing(), C::missing()}, RelationKind::Unclassified, "none"},
      {{C::of_text("a"), C::of_text("  "), C::int32(1), C::missing()}, std::nullopt, "none"},
      {{C::missing(), C::of_text("b"), C::int32(1), C::missing()}, std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    const auto row = decode_population_row(c.row, rel);
    // Decoding succeeds even for rows with a missing id; it is relation_record that turns those
    // into no record.
    ASSERT_TRUE(row);
    const auto rec = relation_record(*row, false);
    ASSERT_EQ(rec.has_value(), c.kind.has_value());
    if (rec) {
      EXPECT_EQ(rec->kind, *c.kind);
      EXPECT_EQ(show(rec->register_code), c.reg);
    }
  }
  // Partner rows have no relation type: the kind is fixed, and the third position supplies the
  // register code.
  RelationColumns partner{true, 0, 1, 2, std::nullopt};
  // An id stored as a floating-point number must come out as plain digits, without a decimal point
  // or exponent, or it would not match the same id stored as text.
  std::vector<SasCell> prow = {C::of_text(" a "), C::float64(1234567890.0), C::int32(7)};
  const auto p = relation_record(*decode_population_row(prow, partner), true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->person_id, "a");
  EXPECT_EQ(p->relative_id, "1234567890");
  EXPECT_EQ(p->kind, RelationKind::Partner);
  EXPECT_EQ(show(p->register_code), "7");
  prow[2] = C::missing();
  EXPECT_EQ(show(relation_record(*decode_population_row(prow, partner), true)->register_code), "none");

  // The shard counts rows and collects distinct ids. " 12 " and "12" are trimmed to one id, while
  // the blank and the absent id count as missing but still as rows, giving 4 rows, 2 missing and 1
  // id.
  PopulationIdShard shard;
  fold_population_person(shard, std::string(" 12 "));
  fold_population_person(shard, std::string("12"));
  fold_population_person(shard, std::string("  "));
  fold_population_person(shard, std::nullopt);
  EXPECT_EQ(shard.total_rows, 4u);
  EXPECT_EQ(shard.missing_persons, 2u);
  EXPECT_EQ(shard.person_ids, PersonSet{"12"});
}

TEST(ColumnMaps, MissingColumnTexts) {
  struct Case { const char* name; std::expected<int, RegisterFieldError> got; const char* display; };
  // The resolvers return different map types. This keeps only success or the error, so that they
  // can all share one table type.
  auto ok = [](auto r) -> std::expected<int, RegisterFieldError> {
    KORVANE_RETURN_IF_ERROR(r);
    return 0;
  };
  // The header lists leave out a needed column, and the message names the accepted aliases. For
  // LPR2_BES the text depends on what is present: with neither person nor record number it lists
  // both, but with a person column it asks for RECNUM alone. In the "bes no date" case "recnum "
  // is recognised despite its trailing blank, so the complaint moves on to the date.
  const Case cases[] = {
      {"population", ok(resolve_population_table_columns(ColumnIndex::build({"x"}))),
       "missing column in register 'POPULATION_TABLE', field 'CPR / cpr / PNR / pnr / CPRNUMMER / cprnummer / "
       "CPR_NUMMER / cpr_nummer / PERSON_ID / person_id'"},
      {"relation kind", ok(resolve_population_relation_columns(ColumnIndex::build({"CPR_POP1", "CPR_POP2"}))),
       "missing column in register 'POPULATION_RELATION', field 'SLAEGT_TYPE'"},
      {"bes none", ok(resolve_lpr2_bes_columns(ColumnIndex::build({"D_AMBDTO"}))),
       "missing column in register 'LPR2_BES', field 'PNR / person_id / RECNUM / recnum'"},
      {"bes no recnum", ok(resolve_lpr2_bes_columns(ColumnIndex::build({"PNR", "D_AMBDTO"}))),
       "missing column in register 'LPR2_BES', field 'RECNUM'"},
      {"bes no date", ok(resolve_lpr2_bes_columns(ColumnIndex::build({"recnum "}))),
       "missing column in register 'LPR2_BES', field 'D_AMBDTO'"},
      {"adm person", ok(resolve_lpr2_adm_scan_columns(ColumnIndex::build({"RECNUM"}), "a.csv")),
       "missing column in register 'LPR2_ADM', field 'PNR / person_id'"},
      {"diag type", ok(resolve_lpr2_diag_columns(ColumnIndex::build({"C_DIAG"}))),
       "missing column in register 'LPR2_DIAG', field 'C_DIAGTYPE'"},
      {"diag recnum", ok(resolve_lpr2_diag_recnum_columns(ColumnIndex::build({"C_DIAG"}))),
       "missing column in register 'LPR2_DIAG', field 'RECNUM / recnum'"},
      {"kontakter contact", ok(resolve_lpr3_kontakter_columns(ColumnIndex::build({"PNR"}))),
       "missing column in register 'LPR3_KONTAKTER', field 'DW_EK_KONTAKT'"},
      {"kontakter person", ok(resolve_lpr3_kontakter_columns(ColumnIndex::build({"DW_EK_KONTAKT"}))),
       "missing column in register 'LPR3_KONTAKTER', field 'PNR/CPR'"},
      {"diagnose parent type",
       ok(resolve_lpr3_diagnose_columns(ColumnIndex::build(
           {"DW_EK_KONTAKT", "DIAG_KODE", "DIAG_KODE_TYPE", "DIAG_PARENT_KODE", "SENERE_AFKRAEFTET"}))),
       "missing column in register 'LPR3_DIAGNOSE', field 'DIAG_PARENT_KODE_TYPE'"},
      {"dod person", ok(resolve_vital_columns(VitalRegister::Dod, ColumnIndex::build({"DODDATO"}))),
       "missing column in register 'DOD', field 'PNR / PERSON_ID'"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().to_string(), c.display) << c.name;
  }
  // Aliases in any case and with blanks; PNR before CPR for LPR3 contacts.
  const auto k = resolve_lpr3_kontakter_columns(ColumnIndex::build({"dw_ek_kontakt", "CPR", " pnr "}));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->person_id, 2u);
  const auto kt = resolve_lpr3_kontakt_columns(
      ColumnIndex::build({"DW_EK_KONTAKT", "LPRINDBERETNINGSSYSTEM", "INDBERETNINGSSYSTEM"}));
  // Both headers name a reporting system. The one without the LPR prefix is taken even though it
  // comes later in the header.
  EXPECT_EQ(kt->reporting_system, 2u);
  // A record number can stand in for the person column, so resolving succeeds with person_id
  // empty. The default year 2010 is taken from the file name in the second argument.
  const auto bes = resolve_lpr2_bes_columns(ColumnIndex::build({"recnum ", "d_ambdto"}), "lpr_bes2010.sas7bdat");
  ASSERT_TRUE(bes);
  EXPECT_FALSE(bes->person_id);
  EXPECT_EQ(bes->default_year, 2010);
}

TEST(Lpr2Decoders, DropRules) {
  const PersonSet cohort{"P"};
  // The filter stores a pointer to the cohort, so the set must outlive it. Both year bounds are
  // set, and 2013 is used below as the first year outside them.
  EventKeepFilter filter{.min_year = 2010, .max_year = 2012, .persons = &cohort};
  Lpr2VisitRecord no_person{std::nullopt, "R", d(2011, 1, 1)};
  EXPECT_TRUE(keep_lpr2_visit(&filter, no_person));  // year bounds only
  no_person.visit_date = d(2013, 1, 1);
  EXPECT_FALSE(keep_lpr2_visit(&filter, no_person));
  // A null filter keeps everything, including the visit just rejected for its year.
  EXPECT_TRUE(keep_lpr2_visit(nullptr, no_person));
  EXPECT_FALSE(keep_lpr2_visit(&filter, {std::string("Q"), "R", d(2011, 1, 1)}));
  Lpr2AdmissionIndexEntry adm{"P", "", std::nullopt, d(2013, 5, 1)};
  EXPECT_FALSE(keep_lpr2_admission(&filter, adm));  // filtered on the discharge date
  adm.discharge_date.reset();
  // With neither an admission nor a discharge date there is no year to test, so the entry is kept.
  EXPECT_TRUE(keep_lpr2_admission(&filter, adm));

  const RecnumSet admitted{"R1"};
  const RecnumSet empty;
  struct Case { const char* recnum; const char* code; const RecnumSet* set; bool sas; bool parquet; };
  // The two rules differ on incomplete rows. The SAS rule drops a row only when its record number
  // is filled in and not in the set, so an empty number or a blank code passes. The Parquet rule
  // rejects both. Matching is case-sensitive, so "r1" is not "R1". A null set means no
  // restriction, whereas an empty set admits no record number.
  const Case cases[] = {
      {"", "A", &admitted, true, false},      {"R1", "A", &admitted, true, true},
      {"R2", "A", &admitted, false, false},   {"R1", " ", &admitted, true, false},
      {"R1", "A", &empty, false, false},      {"", "A", &empty, true, false},
      {"r1", "A", &admitted, false, false},   {"R9", "A", nullptr, true, true},
  };
  for (const auto& c : cases) {
    Lpr2DiagnosisRecord r{c.recnum, c.code, {}, {}, {}};
    EXPECT_EQ(keep_lpr2_diagnosis_sas(c.set, r), c.sas) << c.recnum << "/" << c.code;
    EXPECT_EQ(keep_lpr2_diagnosis_parquet(c.set, r), c.parquet) << c.recnum << "/" << c.code;
  }

  // A row with a missing RECNUM keeps an empty recnum; dates through the SAS day rule.
  Lpr2AdmScanColumns cols{0, std::nullopt, std::nullopt, {1, 2, 3}};
  // The two dates use different forms in one row: 20089 counts days from 1960-01-01 and gives
  // 2015-01-01, and the other is ISO text.
  const std::vector<SasCell> row = {C::of_text(" P "), C::missing(), C::float64(20089), C::of_text("2015-01-05")};
  const auto rec = decode_lpr2_adm_row(row, cols);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->person_id, "P");
  EXPECT_EQ(rec->recnum, "");
  EXPECT_EQ(show(rec->admission_date), "2015-01-01");
  EXPECT_EQ(show(rec->discharge_date), "2015-01-05");
}

TEST(Lpr3Decoders, RowsAndRules) {
  const auto diag = resolve_lpr3_diagnose_columns(ColumnIndex::build(
      {"DW_EK_KONTAKT", "DIAG_KODE", "DIAG_KODE_TYPE", "DIAG_PARENT_KODE", "DIAG_PARENT_KODE_TYPE",
       "SENERE_AFKRAEFTET"}));
  ASSERT_TRUE(diag);
  const std::vector<SasCell> row = {C::of_text("K1"), C::of_text(" DA01 "), C::of_text("A"), C::of_text("DA00"),
                                    C::of_text("A"),  C::missing()};
  const auto rec = decode_lpr3_diagnosis_row(row, *diag);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->diagnosis_code, "DA01");
  // This field is filled from DIAG_PARENT_KODE, the only cell holding "DA00", and not from one of
  // the type columns.
  EXPECT_EQ(show(rec->diagnosis_type), "DA00");
  EXPECT_EQ(show(rec->diagnosis_code_type), "A");
  EXPECT_EQ(show(rec->diagnosis_type_text), "none");
  EXPECT_EQ(rec->source_table, "DIAGNOSE");
  EXPECT_EQ(show(rec->later_invalidated), "none");

  const std::vector<std::string> wanted_ids{"K1", "K2"};
  StripedCount unmatched;
  // Only pointers to the id list and the counter are stored, so both must stay alive while the
  // filter is in use.
  const WantedContacts wanted{&wanted_ids, &unmatched};
  EXPECT_TRUE(keep_lpr3_kontakt(wanted, {"K2", {}, {}, {}}));
  EXPECT_FALSE(keep_lpr3_kontakt(wanted, {"k1", {}, {}, {}}));
  // Only the rejected "k1" adds to the counter; the match on "K2" leaves it alone.
  EXPECT_EQ(unmatched.load(), 1u);
  // A default WantedContacts has no list to match against and therefore keeps any contact.
  EXPECT_TRUE(keep_lpr3_kontakt({}, {"zz", {}, {}, {}}));

  struct Case { const char* text; const char* want; };
  // The fourteen digits are a date followed by a time. When the time part is impossible, such as
  // hour 25, the date survives with midnight as its time.
  const Case cases[] = {{"20200131123045", "2020-01-31T12:30:45"}, {"2020-01-31", "2020-01-31T00:00:00"},
                        {"no digits", "none"}, {"20200131250000", "2020-01-31T00:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(show(lpr3_parquet_datetime(c.text)), c.want) << c.text;
  // The SAS conversion is stricter than the Parquet one: the same text with hour 25 gives no value
  // at all.
  EXPECT_EQ(show(sas_datetime_value(C::of_text("20200131250000"))), "none");

  Lpr3RawContact contact;
  contact.contact_id = " ";
  // A contact needs a non-blank id even when there is no filter.
  EXPECT_FALSE(keep_lpr3_contact(nullptr, contact));
  contact.contact_id = "K";
  contact.person_id = "P";
  contact.start_date = d(2015, 1, 1);
  contact.start_timestamp = DateTime{d(2009, 1, 1), 0};
  const EventKeepFilter years{.min_year = 2010};
  // The start date in 2015 would pass the lower bound, but the timestamp in 2009 decides. Once the
  // timestamp is reset, the start date is used and the contact is kept.
  EXPECT_FALSE(keep_lpr3_contact(&years, contact));  // the date-time wins over start_date
  contact.start_timestamp.reset();
  EXPECT_TRUE(keep_lpr3_contact(&years, contact));
}

// The SAS row sinks of the patient registers drop some rows on views of
// their cells before decoding them: they must keep exactly the records the
// full decode and the keep rule keep, with the flat person index or without.
class LprRowSinks : public ::testing::TestWithParam<bool> {
 protected:
  // The three persons cover different combinations: P1 is in the cohort and has a birth date, P2
  // is in the cohort without one, and P3 has a birth date but is outside the cohort.
  void SetUp() override {
    persons_ = {"P1", "P2"};
    births_ = {{"P1", d(1990, 1, 1)}, {"P3", d(1950, 1, 1)}};
    filter_ = EventKeepFilter{.min_year = 2000, .max_year = 2015, .min_age = 18, .persons = &persons_,
                              .birth_dates = &births_};
    if (GetParam()) {
      // The index is built from the cohort and the birth dates, so both must be filled first. The
      // filter then points at the member, not at a temporary.
      index_ = EventPersonIndex::build(&persons_, &births_);
      filter_.index = &index_;
    }
  }

  // Every row through `row_sink`, drained; and the rows the full decode
  // gives that `keep` keeps, in row order.
  template <class Record, class Columns, class RowSink, class Decode, class Keep>
  void expect_same(const std::vector<std::vector<SasCell>>& rows, const Columns& columns, RowSink row_sink,
                   Decode decode, Keep keep, std::size_t expected_kept) {
    UnorderedRecordSink<Record> sink;
    const RegisterReadContext<UnorderedRecordSink<Record>, Columns, EventKeepFilter> context{"T", nullptr, columns,
                                                                                            &filter_, sink};
    std::vector<Record> expected;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // A dropped row must still report success; only a decoding failure may return an error.
      ASSERT_TRUE(row_sink(context, rows[i], i)) << i;
      auto full = decode(rows[i], columns);
      ASSERT_TRUE(full) << i;
      if (keep(*full)) expected.push_back(std::move(*full));
    }
    auto kept = sink.drain();
    // A fatal assertion leaves only this helper, not the test that called it, so later registers
    // are still checked after a failure here.
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, expected);
    // The fixed count catches a mistake shared by the sink and the keep rule, which would make
    // both lists equal but wrong.
    EXPECT_EQ(kept->size(), expected_kept);
  }

  // The filter and the context point into these members, and the fixture keeps them alive for the
  // whole test.
  PersonSet persons_;
  BirthDateMap births_;
  EventPersonIndex index_;
  EventKeepFilter filter_;
};

TEST_P(LprRowSinks, KeepWhatTheFullDecodeKeeps) {
  const C none = C::missing();
  const auto at = [](int y, unsigned m, unsigned day) { return C::of_date(d(y, m, day)); };
  // Person, admission or visit date, discharge date: in and out of the
  // years, under age, outside the cohort, padded, blank, numeric, no dates,
  // a date only at discharge, a date as text.
  const std::vector<std::vector<SasCell>> cells = {
      {C::of_text("P1"), at(2012, 5, 1), at(2012, 5, 3)},   {C::of_text("P1"), at(1999, 5, 1), at(2001, 1, 1)},
      {C::of_text("P1"), at(2007, 6, 1), at(2008, 6, 1)},   {C::of_text("P1"), at(2016, 1, 1), at(2012, 1, 1)},
      {C::of_text("P1"), none, at(2012, 1, 1)},             {C::of_text("P1"), none, at(2016, 1, 1)},
      {C::of_text("P3"), at(2012, 5, 1), none},             {C::of_text(" P2 "), at(2012, 5, 1), none},
      {C::of_text(""), at(2012, 5, 1), none},               {C::int64(5), at(2012, 5, 1), none},
      {C::of_text("P2"), none, none},                       {C::of_text("P2"), C::of_text("2013-02-03"), none},
      {C::of_text("P2"), C::of_text("1998-02-03"), none},   {C::missing(), at(2012, 5, 1), none},
  };

  // LPR2_ADM: PNR, RECNUM, D_INDDTO, D_UDDTO.
  const auto adm = resolve_lpr2_adm_scan_columns(ColumnIndex::build({"PNR", "RECNUM", "D_INDDTO", "D_UDDTO"}), "adm");
  ASSERT_TRUE(adm);
  std::vector<std::vector<SasCell>> rows;
  for (const auto& c : cells) rows.push_back({c[0], C::of_text("R"), c[1], c[2]});
  // The admission date decides when present. P1, born in 1990, is 17 on 2007-06-01 and is dropped
  // although 18 at discharge; the 2016 admission is dropped despite its 2012 discharge. The five
  // kept are P1 in 2012, P1 with only a 2012 discharge, padded P2, undated P2 and P2 with the 2013
  // text date. P2 passes the age test because no birth date is known.
  expect_same<Lpr2AdmissionIndexEntry>(
      rows, *adm, decode_lpr2_adm_sas_row, decode_lpr2_adm_row,
      [&](const Lpr2AdmissionIndexEntry& r) { return keep_lpr2_admission(&filter_, r); }, 5);

  // LPR2_BES: PNR, RECNUM, D_AMBDTO (a visit without a person is kept on its
  // date alone).
  const auto bes = resolve_lpr2_bes_columns(ColumnIndex::build({"PNR", "RECNUM", "D_AMBDTO"}), "bes2010");
  ASSERT_TRUE(bes);
  rows.clear();
  for (const auto& c : cells) rows.push_back({c[0], C::of_text("R"), c[1]});
  // Eight are kept: P1 in 2012, P1 twice without a visit date, P2 padded, undated and with the
  // 2013 text date, and the two visits whose person is blank or missing. The numeric id 5 is a
  // real person outside the cohort, so it is dropped.
  expect_same<Lpr2VisitRecord>(
      rows, *bes, decode_lpr2_bes_sas_row, decode_lpr2_bes_row,
      [&](const Lpr2VisitRecord& r) { return keep_lpr2_visit(&filter_, r); }, 8);

  // LPR3_KONTAKTER: a row with its own start time is kept on that date;
  // without one it is held for the KONTAKT join, whatever its start date.
  const auto kontakter = resolve_lpr3_kontakter_columns(
      ColumnIndex::build({"DW_EK_KONTAKT", "PNR", "DATO_START", "DATOTIDSPUNKT_START", "KONTAKTTYPE"}));
  ASSERT_TRUE(kontakter);
  rows.clear();
  for (const auto& c : cells) {
    // Date cells become timestamps at 01:00 on the same day, so the year and age outcomes stay the
    // same; text and missing cells pass through unchanged.
    const C start = c[1].kind == SasCell::Kind::Date
                        ? C::of_datetime(DateTime{*sas_date_value(c[1]), 3600})
                        : c[1];
    rows.push_back({C::of_text("K"), c[0], c[2], start, C::of_text("A")});
  }
  // The person is in the cohort, so this row can be dropped only for its blank contact id.
  rows.push_back({C::of_text(" "), C::of_text("P1"), none, none, none});
  expect_same<Lpr3RawContact>(
      rows, *kontakter, decode_lpr3_kontakter_sas_row, decode_lpr3_kontakter_row,
      [&](const Lpr3RawContact& r) {
        // Contact id and person are tested first and for every row; the date rule joins in only
        // when a timestamp exists. This keeps P1 with no timestamp and a start date in 2016, one
        // of the six expected.
        return keep_lpr3_contact_keys(&filter_, r.contact_id, r.person_id) &&
               (!r.start_timestamp || keep_lpr3_contact(&filter_, r));
      },
      6);
}

// Bool supplies false and true, so the whole comparison runs once without the person index and
// once with it.
INSTANTIATE_TEST_SUITE_P(PersonIndex, LprRowSinks, ::testing::Bool());

TEST(VitalDecoders, Rows) {
  const auto cols = resolve_vital_columns(
      VitalRegister::Dodsaasg,
      ColumnIndex::build({"PNR", "C_DOD_21", "C_DOD_22", "C_DOD_24", "DODSDATO", "CPRTJEK", "KOM"}));
  ASSERT_TRUE(cols);
  std::vector<SasCell> row = {C::of_text(" 11 "), C::of_text("I21"), C::of_text("  "), C::of_text("J18"),
                              C::float64(0), C::float64(5.0), C::int32(101)};
  const auto rec = decode_dodsaasg_row(row, *cols);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->person_id, "11");
  // The causes are gathered in column order. The blank C_DOD_22 is skipped and the absent C_DOD_23
  // leaves no gap, so the list holds two entries.
  EXPECT_EQ((*rec)->other_causes, (std::vector<std::string>{"I21", "J18"}));
  // Zero is a valid day count, the first day of the SAS calendar, and must not be taken for a
  // missing date.
  EXPECT_EQ(show((*rec)->death_date), "1960-01-01");
  EXPECT_EQ(show((*rec)->cpr_check), "5");
  EXPECT_EQ(show((*rec)->municipality), "101");
  // The header has no column for this field, so it stays empty and causes no error.
  EXPECT_EQ(show((*rec)->chain_1a), "none");
  row[0] = C::of_text("   ");
  EXPECT_FALSE(*decode_dodsaasg_row(row, *cols));

  const auto vnds = resolve_vital_columns(VitalRegister::Vnds, ColumnIndex::build({"PERSON_ID", "INDUD_LAND"}));
  const std::vector<SasCell> vrow = {C::of_text("9"), C::of_text(" 5100 ")};
  EXPECT_EQ(show((*decode_vnds_row(vrow, *vnds))->country_code), "5100");
  const std::vector<SasCell> short_row = {C::of_text("9")};
  const auto err = decode_vnds_row(short_row, *vnds);
  ASSERT_FALSE(err);
  // The country column was resolved to position 1, but the row ends after position 0; the error
  // reports the position that could not be read.
  EXPECT_EQ(err.error().position, 1u);

  // A null set means no restriction on persons, while an empty set keeps nobody, so the two must
  // not be swapped.
  const PersonSet set{"11"};
  const PersonSet none;
  EXPECT_TRUE(keep_vital_person(nullptr, "x"));
  EXPECT_TRUE(keep_vital_person(&set, "11"));
  EXPECT_FALSE(keep_vital_person(&none, "11"));
}

}  // namespace
}  // namespace korvane::registers
