/*
 * Pins the exact texts of the error types and the conversions between them. A DecodeContext
 * collects the parts of a failure, IoBoundaryError and CohortBuilderError wrap it with a prefix,
 * and RegisterFieldError is the form register code ends up with, from which BefSourceError can be
 * made in turn. The tests are mostly tables of a built error and its full text, so a changed word,
 * quote or order of parts fails a case.
 */
#include "registers/register_error.h"

#include <gtest/gtest.h>

using namespace korvane;

namespace {

// Sets all the parts the tests look at, so the order of the whole text can be checked both on its
// own and inside a RegisterFieldError.
DecodeContext full_context() {
  DecodeContext c;
  c.kind = "bef_sas";
  c.path = "/d/bef2019.sas7bdat";
  c.register_name = "BEF";
  c.row = 17;
  c.source = "boom";
  return c;
}

}  // namespace

TEST(RegisterFieldError, DisplayTexts) {
  using K = FieldErrorKind;
  struct Case {
    RegisterFieldError error;
    const char* text;
  };
  // An absent raw value or detail leaves its part out, while an empty one is still printed: two
  // empty texts give "raw value '' ()". In the context conversions the kind becomes the field name
  // and the whole context goes into the parentheses.
  const Case cases[] = {
      {RegisterFieldError::with_kind(K::InvalidValue, "BEF", "KOEN", "x", "d"),
       "invalid value in register 'BEF', field 'KOEN', raw value 'x' (d)"},
      {RegisterFieldError::with_kind(K::InvalidValue, "BEF", "KOEN"), "invalid value in register 'BEF', field 'KOEN'"},
      {RegisterFieldError::with_kind(K::InvalidValue, "BEF", "KOEN", "x"),
       "invalid value in register 'BEF', field 'KOEN', raw value 'x'"},
      {RegisterFieldError::with_kind(K::InvalidValue, "BEF", "KOEN", std::nullopt, "expected 1 or 2"),
       "invalid value in register 'BEF', field 'KOEN' (expected 1 or 2)"},
      {RegisterFieldError::with_kind(K::ParseFailure, "BEF", "", "", ""),
       "parse failure in register 'BEF', field '', raw value '' ()"},
      {RegisterFieldError::with_kind(K::MissingColumn, "LPR3_CONTACT", "PNR"),
       "missing column in register 'LPR3_CONTACT', field 'PNR'"},
      {RegisterFieldError::with_kind(K::MissingField, "R", "f"), "missing field in register 'R', field 'f'"},
      {RegisterFieldError::make("POPULATION_TABLE", "sink_poisoned"),
       "invalid configuration in register 'POPULATION_TABLE', field 'sink_poisoned'"},
      {RegisterFieldError::io("DOD", "io", std::nullopt, "disk"), "io error in register 'DOD', field 'io' (disk)"},
      {RegisterFieldError::from_sas7bdat("unsupported SAS feature: x"),
       "io error in register 'unknown', field 'sas7bdat' (unsupported SAS feature: x)"},
      {RegisterFieldError::from_decode_context("BEF", full_context()),
       "io error in register 'BEF', field 'bef_sas' (kind=bef_sas path=/d/bef2019.sas7bdat register=BEF row=17 "
       "source=boom)"},
      {RegisterFieldError::from_io_error("POPULATION_TABLE", "population_table_read", "No such file"),
       "io error in register 'POPULATION_TABLE', field 'population_table_read' (kind=population_table_read "
       "register=POPULATION_TABLE source=No such file)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(DecodeContext, PartsInOrder) {
  // Parts that are not set vanish along with their label and blank, so a lone kind gives just
  // "kind=io".
  DecodeContext only;
  only.kind = "io";
  EXPECT_EQ(only.to_string(), "kind=io");
  DecodeContext io_ctx;
  io_ctx.kind = "io";
  io_ctx.register_name = "BEF";
  io_ctx.source = "e";
  EXPECT_EQ(io_ctx.to_string(), "kind=io register=BEF source=e");
  EXPECT_EQ(full_context().to_string(), "kind=bef_sas path=/d/bef2019.sas7bdat register=BEF row=17 source=boom");
  EXPECT_EQ(IoBoundaryError{only}.to_string(), "io boundary error: kind=io");
}

TEST(CohortBuilderError, DisplayAndConversion) {
  using K = CohortBuilderErrorKind;
  // No register is set here on purpose to see what conversion does: "R" appears as the register of
  // the outer text, but no register= part is added to the context. The plain io error differs, as
  // its context is made during conversion and does get register=R.
  DecodeContext ctx;
  ctx.kind = "population_table_read";
  ctx.source = "x";
  struct Case {
    CohortBuilderError error;
    const char* text;
    const char* converted;
  };
  // The IoBoundary text has its prefix twice, once from the error kind and once from the wrapped
  // boundary error; converting drops both. For the config errors the name they carry becomes the
  // field, so "invalid config for BEF" turns into register 'R', field 'BEF'.
  const Case cases[] = {
      {CohortBuilderError::boundary(K::IoBoundary, ctx),
       "io boundary error: io boundary error: kind=population_table_read source=x",
       "io error in register 'R', field 'population_table_read' (kind=population_table_read source=x)"},
      {CohortBuilderError::boundary(K::BefRead, ctx),
       "failed to read BEF SAS7BDAT: io boundary error: kind=population_table_read source=x",
       "io error in register 'R', field 'population_table_read' (kind=population_table_read source=x)"},
      {CohortBuilderError::boundary(K::PopulationFiles, ctx),
       "failed to read population files: io boundary error: kind=population_table_read source=x", nullptr},
      {CohortBuilderError::boundary(K::LmdbCsv, ctx), "failed to read LMDB CSV: io boundary error: kind=population_table_read source=x", nullptr},
      {CohortBuilderError::boundary(K::DodsaasgRead, ctx),
       "failed to read DODSAASG SAS7BDAT: io boundary error: kind=population_table_read source=x", nullptr},
      {CohortBuilderError::io("denied"), "failed to read config file: denied",
       "io error in register 'R', field 'io' (kind=io register=R source=denied)"},
      {CohortBuilderError::toml("bad key"), "failed to parse TOML: bad key",
       "invalid configuration in register 'R', field 'toml' (bad key)"},
      {CohortBuilderError::invalid_config("BEF", "too many skipped rows: 2 out of 101 (1.98%)"),
       "invalid config for BEF: too many skipped rows: 2 out of 101 (1.98%)",
       "invalid configuration in register 'R', field 'BEF' (too many skipped rows: 2 out of 101 (1.98%))"},
      {CohortBuilderError::invalid_path("run_manifest", "m"), "invalid path for run_manifest: m",
       "invalid configuration in register 'R', field 'run_manifest' (m)"},
      {CohortBuilderError::invalid_bef_reference_date("2019-13-01"), "invalid BEF reference date: 2019-13-01",
       "invalid configuration in register 'R', field 'reference_date' (2019-13-01)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // A null pointer marks a case where only the display text is compared.
    if (c.converted) {
      EXPECT_EQ(RegisterFieldError::from_reader_error("R", c.error).to_string(), c.converted);
    }
  }
}

TEST(BefSourceError, DisplayAndFromFieldError) {
  using K = FieldErrorKind;
  struct Case {
    BefSourceError error;
    const char* text;
  };
  // A missing field and a missing column fold into the same text, which keeps just the column
  // name. An io error keeps its full text behind a prefix, and an invalid value is reported as a
  // sas7bdat error with the field error's text nested inside.
  const Case cases[] = {
      {BefSourceError::from_field_error(RegisterFieldError::with_kind(K::MissingField, "BEF", "FOED_DAG")),
       "missing required BEF column: FOED_DAG"},
      {BefSourceError::from_field_error(RegisterFieldError::with_kind(K::MissingColumn, "BEF", "PNR")),
       "missing required BEF column: PNR"},
      {BefSourceError::from_field_error(RegisterFieldError::io("BEF", "io", std::nullopt, "d")),
       "io error: io error in register 'BEF', field 'io' (d)"},
      {BefSourceError::from_field_error(RegisterFieldError::with_kind(K::InvalidValue, "BEF", "KOEN", "x")),
       "sas7bdat error: invalid SAS reader configuration: invalid value in register 'BEF', field 'KOEN', raw value "
       "'x'"},
      {BefSourceError::sas_at("/d/bef.sas7bdat", "e"), "sas7bdat error at /d/bef.sas7bdat: e"},
      {BefSourceError::invalid_filename("x.sas7bdat"),
       "invalid BEF filename (expected befYYYY(.sas7bdat) or befYYYYMM(.sas7bdat)): x.sas7bdat"},
      {BefSourceError::read_dir("denied"), "failed to read directory entry: denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(SkipBudget, Message) {
  // Takes the skipped rows first, then the rows read, and prints the share with two decimals even
  // when it is round: 1 of 8 is 12.50% and 5 of 5 is 100.00%.
  EXPECT_EQ(skip_budget_message(2, 101), "too many skipped rows: 2 out of 101 (1.98%)");
  EXPECT_EQ(skip_budget_message(1, 8), "too many skipped rows: 1 out of 8 (12.50%)");
  EXPECT_EQ(skip_budget_message(5, 5), "too many skipped rows: 5 out of 5 (100.00%)");
}
