// The population and relation tables of the format-equivalence tests, by
// formula. duckdb_population_fixtures.mjs writes the same tables as Parquet
// with DuckDB; the tests write them as SAS7BDAT with ReadStat.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::population::testing {

inline std::string child(long long i) { return fmt::format("C{:04}", (i * 37) % 2000); }

// population1: text CPR over 3000 rows, with nulls, empty and blank cells and
// identifiers between blanks.
inline std::vector<std::optional<std::string>> population1_cells() {
  std::vector<std::optional<std::string>> out;
  for (long long i = 0; i < 3000; ++i) {
    if (i % 50 == 0) out.push_back(std::nullopt);
    else if (i % 50 == 1) out.push_back("");
    else if (i % 50 == 2) out.push_back("   ");
    else if (i % 3 == 0) out.push_back(" " + child(i) + " ");
    else out.push_back(child(i));
  }
  return out;
}

// population2: numeric PNR over 1000 rows, every 25th missing.
inline std::vector<std::optional<long long>> population2_cells() {
  std::vector<std::optional<long long>> out;
  for (long long i = 0; i < 1000; ++i) {
    if (i % 25 == 0) out.push_back(std::nullopt);
    else out.push_back(100000 + (i * 13) % 600);
  }
  return out;
}

struct RelationCells {
  std::optional<std::string> person, relative;
  std::optional<int> code, register_code;
};

// relation_pop2 rows [begin, end): mothers, fathers, siblings, unknown codes,
// blank identifiers, a REGISTER column.
inline std::vector<RelationCells> relation_pop2_cells(long long begin, long long end) {
  std::vector<RelationCells> out;
  for (long long i = begin; i < end; ++i) {
    RelationCells c;
    if (i % 97 != 0) c.person = child(i);
    const long long k = i % 6;
    std::string relative;
    if (k == 0) relative = fmt::format("M{:03}", i % 300);
    if (k == 1) relative = fmt::format("F{:03}", i % 250);
    if (k == 2 || k == 3) relative = fmt::format("C{:04}", ((i * 37) % 2000 + 1 + i % 3) % 2000);
    if (k == 4) relative = fmt::format("X{:03}", i % 100);
    if (k == 5) relative = fmt::format("M{:03}", (i * 7) % 300);
    if (i % 89 == 0) relative = "  ";
    else if (i % 11 == 0) relative = " " + relative;
    c.relative = relative;
    if (k == 0 || k == 5) c.code = 1;
    if (k == 1) c.code = 2;
    if (k == 2 || k == 3) c.code = 3;
    if (k == 4 && i % 12 != 4) c.code = i % 18 == 10 ? 0 : 4;
    if (i % 5 != 0) c.register_code = static_cast<int>(i % 4);
    out.push_back(c);
  }
  return out;
}

// relation_pop4: partner links with a REGISTER code, every 53rd relative blank.
inline std::vector<RelationCells> relation_pop4_cells() {
  std::vector<RelationCells> out;
  for (long long i = 0; i < 500; ++i) {
    RelationCells c;
    c.person = child(i);
    c.relative = i % 53 == 0 ? std::string() : fmt::format("C{:04}", (i * 41 + 3) % 2000);
    c.register_code = static_cast<int>(1 + i % 3);
    out.push_back(c);
  }
  return out;
}

}  // namespace korvane::population::testing
