// The synthetic population behind an extract: persons with birth, sex,
// death, migration and parents, and the diagnoses planted for the children
// born in the extract's years. Everything is a pure function of the seed and
// the options; the person table is compact (a few dozen bytes a person).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::synth {

enum class Format : std::uint8_t { Sas7bdat, Parquet, Csv };
std::string_view format_extension(Format format);  // "sas7bdat", "parquet", "csv"

struct Options {
  std::filesystem::path out;
  std::int64_t persons = 20000;
  int first_year = 1994;
  int last_year = 2024;
  std::vector<Format> formats{Format::Sas7bdat};
  std::uint64_t seed = 1;
  std::size_t threads = 0;  // 0: one per logical processor
  bool progress = false;
};

// The patient register's two eras: LPR2 files up to kLastLpr2Year, LPR3
// files from kFirstLpr3Year on.
inline constexpr int kLastLpr2Year = 2018;
inline constexpr int kFirstLpr3Year = 2019;

// Day numbers count days since 1970-01-01; kNoDay marks an absent date.
inline constexpr std::int32_t kNoDay = INT32_MIN;

std::int32_t day_of(int year, unsigned month, unsigned day);
int year_of(std::int32_t day);
// "YYYY-MM-DD".
std::string iso_date(std::int32_t day);
// The same month and day `years` later (28 February for 29 February).
std::int32_t add_years(std::int32_t day, int years);
// Age in whole years on `day` of a person born on `birth`.
int age_on(std::int32_t birth, std::int32_t day);

struct Person {
  std::uint64_t pnr = 0;              // ten digits, never starting with 0
  std::int32_t birth = 0;
  std::int32_t arrival = kNoDay;      // first arrival of a person born abroad
  std::int32_t death = kNoDay;
  std::int32_t emigration = kNoDay;
  std::int32_t return_day = kNoDay;   // back in Denmark after the emigration
  std::int32_t mother = -1;           // person index
  std::int32_t father = -1;
  std::uint8_t sex = 1;               // 1 male, 2 female
  std::uint16_t municipality = 101;

  // Living in Denmark on `day`.
  bool resident(std::int32_t day) const;
  // First day of residence in Denmark (birth or arrival).
  std::int32_t entry() const { return arrival != kNoDay ? arrival : birth; }
};

std::string pnr_text(std::uint64_t pnr);

// The outcome categories and their ICD-10 codes as the outcome step groups
// them (keys sorted; bit n of a mask is category n).
struct Category {
  std::string_view key;
  std::vector<std::string_view> codes;     // three-character codes
  std::vector<std::string_view> patterns;  // sub-code patterns ("D61[0389]")
};
const std::vector<Category>& categories();
// Codes of no category: common diagnoses, and a few that look like codes
// but are not.
const std::vector<std::string_view>& unrelated_codes();

// One planted diagnosis: the code as the register writes it and the day.
struct PlantedDiagnosis {
  std::int32_t person = 0;
  std::int32_t day = 0;
  std::string code;
  int category = -1;  // -1: a code of no category
};

struct Population {
  Options options;
  std::vector<Person> persons;
  // Planted diagnoses sorted by (person, day); those before the sixth
  // birthday are what the truth reports.
  std::vector<PlantedDiagnosis> planted;
  // Persons with a contact after their death or emigration (dirt).
  std::vector<std::int32_t> late_contact;

  std::int32_t first_day() const;  // first_year-01-01
  std::int32_t last_day() const;   // last_year-12-31
  bool is_child(const Person& p) const { return p.birth >= first_day() && p.birth <= last_day(); }
};

Population build_population(const Options& options);

}  // namespace korvane::synth
