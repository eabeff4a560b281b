// The patient-register tables of the cache loader tests, written as SAS7BDAT
// with ReadStat. duckdb_fixtures.mjs writes the same tables as Parquet from
// the same formulas; keep the two in step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "readstat_fixtures.h"
#include "registers/calendar.h"

namespace korvane::lpr::testing {

using registers::testing::Missing;
using registers::testing::SasFixtureCell;
using registers::testing::SasFixtureColumn;

inline std::int64_t days(int y, unsigned m, unsigned d) { return registers::epoch_days(*registers::make_date(y, m, d)); }
// SAS date and date-time values.
inline SasFixtureCell sas_day(std::int64_t epoch_day) { return static_cast<double>(epoch_day + registers::kSasEpochOffsetDays); }
inline SasFixtureCell sas_time(std::int64_t epoch_day, std::int64_t seconds) {
  return static_cast<double>((epoch_day + registers::kSasEpochOffsetDays) * 86400 + seconds);
}
inline SasFixtureCell text(std::string s) { return s; }

inline SasFixtureColumn t(std::string name) { return {std::move(name), true, 16, {}}; }
inline SasFixtureColumn d(std::string name) { return {std::move(name), false, 8, "DATE9."}; }
inline SasFixtureColumn ts(std::string name) { return {std::move(name), false, 8, "DATETIME20."}; }

struct SasTable {
  std::string file;
  std::vector<SasFixtureColumn> columns;
  std::vector<std::vector<SasFixtureCell>> rows;
};

inline std::vector<SasTable> lpr_tables() {
  std::vector<SasTable> out;
  const auto s = [](auto v) { return std::to_string(v); };
  {
    SasTable a{"lpr2_adm_2015.sas7bdat", {t("PNR"), t("RECNUM"), d("D_INDDTO"), d("D_UDDTO")}, {}};
    for (int i = 0; i < 300; ++i) {
      const std::int64_t base = days(2015, 1, 1) + i * 7 % 300;
      a.rows.push_back({text("P" + s(i % 40)), text("R" + s(i >= 290 ? i - 290 : i)),
                        i % 23 == 0 ? SasFixtureCell(Missing{}) : sas_day(base),
                        i % 17 == 0 ? SasFixtureCell(Missing{}) : sas_day(base + i % 5)});
    }
    out.push_back(std::move(a));
  }
  {
    SasTable a{"lpr2_adm_2016.sas7bdat", {t("PNR"), t("RECNUM"), d("D_INDDTO"), d("D_UDDTO")}, {}};
    for (int i = 0; i < 20; ++i) {
      a.rows.push_back({text("P" + s(i % 40)), text("R" + s(i * 3)), sas_day(days(2016, 3, 1) + i),
                        sas_day(days(2016, 3, 1) + i + 1)});
    }
    out.push_back(std::move(a));
  }
  {
    SasTable b{"lpr2_bes_2015.sas7bdat", {t("PNR"), t("RECNUM"), d("D_AMBDTO")}, {}};
    for (int i = 0; i < 200; ++i) {
      b.rows.push_back({i % 3 == 0 ? SasFixtureCell(Missing{}) : text("P" + s(i % 40)),
                        text(i % 3 == 0 ? "R" + s(i * 2) : "B" + s(i)),
                        i % 29 == 0 ? SasFixtureCell(Missing{}) : sas_day(days(2015, 2, 1) + i % 100)});
    }
    out.push_back(std::move(b));
  }
  {
    SasTable g{"lpr2_diag_2015.sas7bdat", {t("RECNUM"), t("C_DIAG"), t("C_DIAGTYPE"), d("D_INDDTO")}, {}};
    for (int i = 0; i < 400; ++i) {
      g.rows.push_back({text("R" + s(i % 330 + 5)), text("DF" + s(i % 90)), text("A"),
                        sas_day(days(2015, 1, 1) + i % 50)});
    }
    out.push_back(std::move(g));
  }
  {
    SasTable k{"KONTAKTER_2019.sas7bdat",
               {t("DW_EK_KONTAKT"), t("PNR"), t("DW_EK_FORLOEB"), d("DATO_START"), d("DATO_SLUT"),
                ts("DATOTIDSPUNKT_START"), t("PRIORITET"), t("SORENHED_ANS")},
               {}};
    for (int i = 0; i < 280; ++i) {
      const std::int64_t start = days(2019, 1, 1) + i % 300;
      k.rows.push_back({text("K" + s(i)), text("P" + s(i % 40)),
                        i % 9 == 0 ? SasFixtureCell(Missing{}) : text("F" + s(i % 60)), sas_day(start),
                        sas_day(start + i % 3), i % 2 == 0 ? sas_time(start, (i % 24) * 3600) : SasFixtureCell(Missing{}),
                        text(i % 4 == 0 ? "ATA1" : "ATA3"), text("U" + s(i % 7))});
    }
    out.push_back(std::move(k));
  }
  {
    SasTable k{"KONTAKT_2019.sas7bdat",
               {t("DW_EK_KONTAKT"), ts("KONT_STARTTIDSPUNKT"), ts("KONT_SLUTTIDSPUNKT"), t("INDBERETNINGSSYSTEM")},
               {}};
    for (int i = 0; i < 300; ++i) {
      const std::int64_t day = days(2019, 1, 1) + i;
      k.rows.push_back({text("K" + s(i % 290)), sas_time(day, 6 * 3600), sas_time(day, 11 * 3600),
                        text("LPR3_" + s(i % 2))});
    }
    out.push_back(std::move(k));
  }
  {
    SasTable g{"DIAGNOSER_2019.sas7bdat",
               {t("DW_EK_KONTAKT"), t("DIAGNOSEKODE"), t("DIAGNOSETYPE"), t("DIAGNOSETYPE_TEKST"),
                t("LPRINDBERETNINGSSYSTEM"), t("SENERE_AFKRAEFTET"), t("DIAGNOSEKODE_PARENT"),
                t("DIAGNOSETYPE_PARENT")},
               {}};
    for (int i = 0; i < 150; ++i) {
      g.rows.push_back({text("K" + s(i * 2)), text("DJ" + s(i % 50)), text("A"), text("Aktion"), text("LPR3"),
                        text("Nej"), text("X"), text("Y")});
    }
    out.push_back(std::move(g));
  }
  {
    SasTable g{"DIAGNOSE_2019.sas7bdat",
               {t("DW_EK_KONTAKT"), t("DIAG_KODE"), t("DIAG_KODE_TYPE"), t("DIAG_PARENT_KODE"),
                t("DIAG_PARENT_KODE_TYPE"), t("SENERE_AFKRAEFTET")},
               {}};
    for (int i = 0; i < 100; ++i) {
      g.rows.push_back({text("K" + s(i * 3)), text("DZ" + s(i)), text("ICD10"), text("PK"), text("T"), text("Nej")});
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Writes every table into `dir`; returns an error text or "".
inline std::string write_lpr_tables(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const auto& table : lpr_tables()) {
    const std::string error =
        registers::testing::write_sas_fixture((dir / table.file).string(), table.columns, table.rows);
    if (!error.empty()) return table.file + ": " + error;
  }
  return {};
}

}  // namespace korvane::lpr::testing
