/*
 * Plans the register files of an extract for one format and supplies the generator behind each
 * file. A Planner works out the family facts once; its methods then define a file's columns, keep
 * their indices and append a FileSpec whose generator emits the rows later. Generators read the
 * Population by reference, so it must outlive the returned specs. Patient-register files of a year
 * agree with each other because each recomputes the same contacts through for_each_contact instead
 * of sharing a stored list. The flag given to emit is false for rows that should not count as
 * decodable records.
 */
#include "synth/registers.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "synth/random.h"

namespace korvane::synth {
namespace {

using Row = std::vector<Cell>;

std::string cased(std::string_view name, bool lower) {
  std::string out(name);
  if (lower) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Variable labels as the registers' documentation names the columns.
std::string label_of(std::string_view name) {
  // Matching is done in upper case so that "pnr" and "PNR" get the same label. A name without an
  // entry is labelled with its own upper-case form.
  std::string up(name);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> labels[] = {
      {"PNR", "Personnummer (pseudonymiseret)"}, {"CPR", "Personnummer (pseudonymiseret)"},
      {"PERSON_ID", "Personnummer (pseudonymiseret)"}, {"CPR_BARN", "Barnets personnummer"},
      {"CPR_MODER", "Moderens personnummer"}, {"CPR_FADER", "Faderens personnummer"},
      {"KOEN", "Koen"}, {"SEX", "Koen"}, {"ALDER", "Alder ved statusdato"}, {"FOED_DAG", "Foedselsdato"},
      {"DODDATO", "Doedsdato"}, {"DODSDATO", "Doedsdato"}, {"HAEND_DATO", "Haendelsesdato"},
      {"INDUD_KODE", "Ind- eller udvandring"}, {"RECNUM", "Kontaktens recordnummer"},
      {"D_INDDTO", "Indlaeggelsesdato"}, {"D_UDDTO", "Udskrivningsdato"}, {"D_AMBDTO", "Ambulant besoegsdato"},
      {"C_DIAG", "Diagnosekode"}, {"C_DIAGTYPE", "Diagnosetype"}, {"DW_EK_KONTAKT", "Kontaktens noegle"},
      {"DIAGNOSEKODE", "Diagnosekode"}, {"DIAG_KODE", "Diagnosekode"}, {"FOEDSELSDATO", "Barnets foedselsdato"},
  };
  for (const auto& [key, label] : labels) {
    if (up == key) return std::string(label);
  }
  return up;
}

// Collects a file's columns in order. The index that add returns is also the cell's place in a
// Row, so a generator's row must have as many cells as there are columns here.
struct Cols {
  std::vector<Column> v;
  std::size_t add(std::string name, Kind kind, int width = 8) {
    v.push_back({name, kind, width, label_of(name)});
    return v.size() - 1;
  }
};

std::string compact_date(std::int32_t day) {
  std::string iso = iso_date(day);
  // 1994-03-07 becomes 19940307. A day that iso_date cannot convert stays an empty string.
  iso.erase(std::remove(iso.begin(), iso.end(), '-'), iso.end());
  return iso;
}

// How a date column is written in one file.
enum class DateStyle { Sas, Iso, Compact };
// Writes the day as a number for Sas and as text for the other two styles. The column must have
// been declared with date_kind for the same style, or cell and column types disagree.
void put_date(Cell& cell, std::int32_t day, DateStyle style) {
  if (day == kNoDay) return cell.set_null();
  switch (style) {
    case DateStyle::Sas: return cell.set(static_cast<std::int64_t>(day));
    case DateStyle::Iso: return cell.set(iso_date(day));
    case DateStyle::Compact: return cell.set(compact_date(day));
  }
}
Kind date_kind(DateStyle style) { return style == DateStyle::Sas ? Kind::Date : Kind::Text; }

// Family facts shared by the population, BEF and MFR files.
struct Families {
  std::vector<std::int32_t> spouse;          // the other parent of a person's children, or -1
  std::vector<std::int32_t> children_count;  // children of a mother in the extract
  std::vector<std::int32_t> parity;          // a child's place among its mother's children (1-based)
  std::vector<std::pair<std::int32_t, std::int32_t>> by_mother;  // (mother, child) sorted
  std::vector<std::pair<std::int32_t, std::int32_t>> couples;    // (mother, father) unique, sorted
};

// Derives the family tables from the parent links. The result is shared because generators hold on
// to it after the Planner is gone.
std::shared_ptr<const Families> build_families(const Population& pop) {
  auto f = std::make_shared<Families>();
  const std::size_t n = pop.persons.size();
  f->spouse.assign(n, -1);
  f->children_count.assign(n, 0);
  f->parity.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Person& p = pop.persons[i];
    if (p.mother >= 0) f->by_mother.emplace_back(p.mother, static_cast<std::int32_t>(i));
    if (p.mother >= 0 && p.father >= 0) f->couples.emplace_back(p.mother, p.father);
  }
  // Sorting by mother, then by the child's birth, puts siblings next to each other in birth order,
  // which the ranking below and the sibling search in relations both use. The index settles equal
  // birthdays.
  std::sort(f->by_mother.begin(), f->by_mother.end(), [&](auto a, auto b) {
    if (a.first != b.first) return a.first < b.first;
    const auto& pa = pop.persons[static_cast<std::size_t>(a.second)];
    const auto& pb = pop.persons[static_cast<std::size_t>(b.second)];
    return pa.birth != pb.birth ? pa.birth < pb.birth : a.second < b.second;
  });
  std::int32_t previous = -1;
  int rank = 0;
  for (auto [mother, child] : f->by_mother) {
    // The rank restarts whenever the mother changes. Pairs (7,12), (7,30), (9,4) give the children
    // ranks 1, 2, 1 and the mothers 7 and 9 counts of 2 and 1.
    rank = mother == previous ? rank + 1 : 1;
    previous = mother;
    f->parity[static_cast<std::size_t>(child)] = rank;
    ++f->children_count[static_cast<std::size_t>(mother)];
  }
  std::sort(f->couples.begin(), f->couples.end());
  // std::unique removes only neighbouring repeats, so the sort has to come first. A couple with
  // three children is left with one entry.
  f->couples.erase(std::unique(f->couples.begin(), f->couples.end()), f->couples.end());
  // Each person keeps one partner, and a later pair overwrites an earlier one. Couples (3,8) and
  // (5,8) leave 8 as partner of both 3 and 5, but 5 as partner of 8, so the relation need not be
  // mutual.
  for (auto [m, fa] : f->couples) {
    f->spouse[static_cast<std::size_t>(m)] = fa;
    f->spouse[static_cast<std::size_t>(fa)] = m;
  }
  return f;
}

std::string id_of(const Population& pop, std::int32_t index) {
  // A negative index, the mark for an unknown parent, gives an empty text instead of reading
  // outside the table.
  return index < 0 ? std::string() : pnr_text(pop.persons[static_cast<std::size_t>(index)].pnr);
}

std::string region_of(std::uint16_t kom) {
  // The ranges are tested in order, and 400 and 615 are named singly because they lie outside
  // their region's range. 101 and 400 give 1084, 306 gives 1085, 461 gives 1083, 615 and 751 give
  // 1082, 851 gives 1081.
  if (kom <= 270 || kom == 400) return "1084";
  if (kom <= 390) return "1085";
  if (kom == 615 || (kom >= 657 && kom <= 791)) return "1082";
  if (kom >= 810) return "1081";
  return "1083";
}

// 5100 is not in this list; bef writes that value for persons without an arrival.
constexpr std::int32_t kCountries[] = {5110, 5120, 5128, 5130, 5170, 5180, 5390, 5422, 5454, 5502, 5600, 5752};

// ---- Patient-register contacts ---------------------------------------------------------

struct Contact {
  std::int32_t start_day = 0;
  // Seconds since midnight of the day beside it; seconds_of joins the two.
  std::int32_t start_second = 0;
  std::int32_t end_day = 0;
  std::int32_t end_second = 0;
  // Also used as the first index into kUnits, so it must stay within 0 to 2.
  std::uint8_t kind = 1;  // 0 inpatient, 1 outpatient, 2 emergency
  // Set when the first code is a planted diagnosis. Generators use it to keep dirt away from that
  // code, since the truth depends on it.
  bool planted = false;
  // contacts_of puts at least one code into each contact, and lpr2_adm reads the first without a
  // test.
  std::vector<std::string> codes;  // the first is the action diagnosis
};

// Mean number of contacts in a full year of residence; contacts_of scales it by the days lived in
// Denmark.
double contacts_per_year(int age) {
  if (age < 1) return 2.6;
  if (age < 6) return 1.3;
  if (age < 18) return 0.7;
  if (age < 65) return 0.9;
  if (age < 80) return 1.9;
  return 2.8;
}

// Days of `year` on which the person lives in Denmark, as up to two ranges.
int resident_ranges(const Person& p, int year, std::int32_t out[2][2]) {
  // Both ends of a range are inclusive, and only as many rows of `out` are filled as the result
  // says. An emigration on 2010-03-01 with a return on 2010-11-01 gives 1 January to 28 February
  // and 1 November to 31 December.
  const std::int32_t jan1 = day_of(year, 1, 1);
  const std::int32_t dec31 = day_of(year, 12, 31);
  int n = 0;
  // An absent date is INT32_MIN and would win the minimum, so it is replaced by INT32_MAX first.
  const std::int32_t stop1 =
      std::min(p.death == kNoDay ? INT32_MAX : p.death, p.emigration == kNoDay ? INT32_MAX : p.emigration);
  std::int32_t a = std::max(jan1, p.entry());
  // Minus one because the day of death or emigration is no longer a day of residence.
  std::int32_t b = std::min(dec31, stop1 == INT32_MAX ? dec31 : stop1 - 1);
  if (a <= b) {
    out[n][0] = a;
    out[n][1] = b;
    ++n;
  }
  if (p.emigration != kNoDay && p.return_day != kNoDay) {
    a = std::max(jan1, p.return_day);
    // Only death can end the second stay, since a person emigrates at most once.
    b = std::min(dec31, p.death == kNoDay ? dec31 : p.death - 1);
    if (a <= b) {
      out[n][0] = a;
      out[n][1] = b;
      ++n;
    }
  }
  return n;
}

// Sets the times from kind and start_day, which must be set before the call.
void set_times(Contact& c, Rng& r) {
  switch (c.kind) {
    case 0:
      c.start_second = static_cast<std::int32_t>(r.between(0, 86399));
      // An inpatient stay ends at least a day later, so its end time may be earlier in the day
      // than its start time.
      c.end_day = c.start_day + 1 + r.poisson(2.2);
      c.end_second = static_cast<std::int32_t>(r.between(8 * 3600, 16 * 3600));
      break;
    case 1:
      c.start_second = static_cast<std::int32_t>(r.between(8 * 3600, 15 * 3600));
      c.end_day = c.start_day;
      // The latest start plus the longest visit is 15 + 2 = 17 hours, and 17 + 5 = 22 hours for
      // emergencies below, so contacts that end on their start day do not run past midnight.
      c.end_second = c.start_second + static_cast<std::int32_t>(r.between(15 * 60, 2 * 3600));
      break;
    default:
      c.start_second = static_cast<std::int32_t>(r.between(6 * 3600, 17 * 3600));
      c.end_day = c.start_day;
      c.end_second = c.start_second + static_cast<std::int32_t>(r.between(3600, 5 * 3600));
      break;
  }
}

std::uint8_t draw_kind(Rng& r, int age) {
  const double u = r.uniform();
  // One draw decides: below age one 25% inpatient, 18% emergency and 57% outpatient, from age one
  // 15%, 18% and 67%.
  const double inpatient = age < 1 ? 0.25 : 0.15;
  if (u < inpatient) return 0;
  if (u < inpatient + 0.18) return 2;
  return 1;
}

std::string draw_unrelated(Rng& r) {
  const auto& codes = unrelated_codes();
  if (r.chance(0.001)) {
    // Codes that look wrong: no category can use them.
    static constexpr std::string_view odd[] = {"DXX99", "UNKNOWN", "DZ99.9x", "?", "D"};
    return std::string(odd[r.below(std::size(odd))]);
  }
  return std::string(codes[r.below(codes.size())]);
}

// The contacts of one person that start in `year`, sorted by start.
void contacts_of(const Population& pop, std::int32_t index, int year, std::vector<Contact>& out) {
  // The same arguments give the same list in each call, and the files of one year depend on that.
  // A contact's position in the sorted list becomes part of its record number, so a draw that
  // depended on the file being written would break the links between files.
  out.clear();
  const Person& p = pop.persons[static_cast<std::size_t>(index)];
  std::int32_t ranges[2][2];
  const int n = resident_ranges(p, year, ranges);
  Rng r(pop.options.seed, Tag::contacts, static_cast<std::uint64_t>(index), static_cast<std::uint64_t>(year));
  if (n > 0) {
    std::int32_t days = 0;
    for (int k = 0; k < n; ++k) days += ranges[k][1] - ranges[k][0] + 1;
    // One age, taken around the middle of the resident days, serves for all ordinary contacts of
    // the year.
    const int age = age_on(p.birth, ranges[0][0] + days / 2);
    // A child of four who is resident for 182 days gets a mean of 1.3 * 182 / 365.25, about 0.65.
    const int count = std::min(60, r.poisson(contacts_per_year(age) * days / 365.25));
    const bool older = p.birth < pop.first_day();
    for (int c = 0; c < count; ++c) {
      Contact contact;
      std::int32_t offset = static_cast<std::int32_t>(r.below(static_cast<std::uint64_t>(days)));
      // The offset counts through both ranges as if they were joined. With a first range of 59
      // days, offset 58 is its last day and offset 59 the first day of the second range. With one
      // range the offset stays inside it, so the unset second range is not read.
      contact.start_day = offset <= ranges[0][1] - ranges[0][0] ? ranges[0][0] + offset
                                                               : ranges[1][0] + offset - (ranges[0][1] - ranges[0][0] + 1);
      contact.kind = draw_kind(r, age);
      set_times(contact, r);
      // Only persons born before the extract can get a category code here, so the children's
      // planted outcomes remain the ones the truth knows.
      if (older && age >= 40 && r.chance(0.08)) {
        // Chronic disease of an adult: a category code, outside the cohort.
        const auto& cat = categories()[r.below(categories().size())];
        contact.codes.push_back(fmt::format("D{}{}", cat.codes[r.below(cat.codes.size())], r.below(10)));
      } else {
        contact.codes.push_back(draw_unrelated(r));
      }
      const int extra = r.poisson(0.4);
      for (int e = 0; e < extra; ++e) contact.codes.push_back(draw_unrelated(r));
      out.push_back(std::move(contact));
    }
  }
  // Planted diagnoses of this person in this year.
  const auto lo = std::lower_bound(pop.planted.begin(), pop.planted.end(), index,
                                   [](const PlantedDiagnosis& d, std::int32_t v) { return d.person < v; });
  // The list is sorted by person, so the scan stops at the first entry of someone else. Diagnoses
  // of other years are passed over before any draw is made for them.
  for (auto it = lo; it != pop.planted.end() && it->person == index; ++it) {
    if (year_of(it->day) != year) continue;
    Contact contact;
    contact.start_day = it->day;
    // This works out as 45% inpatient, 38.5% outpatient and 16.5% emergency.
    contact.kind = r.chance(0.45) ? 0 : (r.chance(0.7) ? 1 : 2);
    contact.planted = true;
    set_times(contact, r);
    // The planted code goes in first, which makes it the action diagnosis; an unrelated code may
    // follow it.
    contact.codes.push_back(it->code);
    if (r.chance(0.3)) contact.codes.push_back(draw_unrelated(r));
    out.push_back(std::move(contact));
  }
  // A contact after death or emigration (dirt).
  if (std::binary_search(pop.late_contact.begin(), pop.late_contact.end(), index)) {
    // Death takes precedence. A person with both dates has returned and died afterwards, so the
    // contact must follow the death.
    const std::int32_t event = p.death != kNoDay ? p.death : p.emigration;
    // A stream of its own, without the year in its key, gives the same day whichever year is asked
    // for. The test below then lets only the matching year add the contact.
    Rng late(pop.options.seed, Tag::dirt, static_cast<std::uint64_t>(index), 1);
    const std::int32_t day = event + static_cast<std::int32_t>(late.between(1, 120));
    // A day on or after the return would be an ordinary contact and not dirt, so it is skipped.
    if (day <= pop.last_day() && year_of(day) == year && (p.return_day == kNoDay || day < p.return_day)) {
      Contact contact;
      contact.start_day = day;
      contact.kind = 1;
      set_times(contact, late);
      contact.codes.push_back(draw_unrelated(late));
      out.push_back(std::move(contact));
    }
  }
  // Sorting comes last because the final position numbers the contact. Being stable, it keeps
  // contacts with equal start times in the order they were added.
  std::stable_sort(out.begin(), out.end(), [](const Contact& a, const Contact& b) {
    return a.start_day != b.start_day ? a.start_day < b.start_day : a.start_second < b.start_second;
  });
}

// The cast to 64 bits comes before the multiplication because days after January 2038 times 86400
// no longer fit in 32 bits.
std::int64_t seconds_of(std::int32_t day, std::int32_t second) { return static_cast<std::int64_t>(day) * 86400 + second; }

// Iterates the contacts of every person starting in `year`, in person order.
template <class Fn>
Status for_each_contact(const Population& pop, int year, Fn&& fn) {
  // One vector is reused for all persons, so the contact passed to `fn` is valid only during that
  // call. The first failing status ends the walk and is returned.
  std::vector<Contact> contacts;
  const auto n = static_cast<std::int32_t>(pop.persons.size());
  for (std::int32_t i = 0; i < n; ++i) {
    contacts_of(pop, i, year, contacts);
    for (std::size_t j = 0; j < contacts.size(); ++j) KORVANE_RETURN_IF_ERROR(fn(i, static_cast<int>(j), contacts[j]));
  }
  return {};
}

// Year 2010, person 42 and position 3 give "2010000000042003": 4 + 9 + 3 = 16 characters, the
// width of the columns that hold it.
std::string recnum_of(int year, std::int32_t person, int j) { return fmt::format("{:04}{:09}{:03}", year, person, j); }
std::string contact_id_of(int year, std::int32_t person, int j) { return fmt::format("{:04}{:09}{:03}", year, person, j); }

// A person identifier cell: text (padded now and then for older persons),
// or a number in SAS7BDAT files that store it as one.
void put_pnr(Cell& cell, const Population& pop, std::int32_t index, bool numeric, Rng& r) {
  const Person& p = pop.persons[static_cast<std::size_t>(index)];
  if (numeric) return cell.set(static_cast<std::int64_t>(p.pnr));
  // Children are excluded, so their numbers appear without padding. The two blanks bring the text
  // to 12 characters, which is why columns filled from here are declared 12 wide.
  if (!pop.is_child(p) && r.chance(0.0005)) return cell.set(" " + pnr_text(p.pnr) + " ");
  cell.set(pnr_text(p.pnr));
}

// First index is the contact kind, second a random choice of three.
const char* const kUnits[3][3] = {{"6620123", "6620321", "6008121"},
                                  {"6620456", "6008456", "5501234"},
                                  {"6620999", "6008999", "5501999"}};

// ---- The file plan ------------------------------------------------------------------------

class Planner {
 public:
  Planner(const Population& pop, Format format)
      : pop_(pop), format_(format), sas_(format == Format::Sas7bdat), families_(build_families(pop)) {}

  // Lists the files in a fixed order. For 1994 to 2024 that is 3 population files, 31 BEF, 5
  // birth, death and migration files, 25 * 3 LPR2 and 6 * 4 LPR3 files, 138 in all; CSV leaves out
  // the population and LPR files and has 36. It may be called once per Planner, because the list
  // is moved out at the end.
  std::vector<FileSpec> plan() {
    const auto& o = pop_.options;
    const bool csv = format_ == Format::Csv;
    if (!csv) {
      population_table();
      relations(false);
      relations(true);
    }
    for (int y = o.first_year; y <= o.last_year; ++y) bef(y);
    mfr();
    dod();
    dodsaars();
    dodsaasg();
    vnds();
    if (!csv) {
      // The two loops split the years at the change of era, so a year has either LPR2 or LPR3
      // files. An extract that lies wholly in one era runs the other loop zero times.
      for (int y = o.first_year; y <= std::min(o.last_year, kLastLpr2Year); ++y) {
        lpr2_adm(y);
        lpr2_bes(y);
        lpr2_diag(y);
      }
      for (int y = std::max(o.first_year, kFirstLpr3Year); y <= o.last_year; ++y) {
        lpr3_kontakter(y);
        lpr3_kontakt(y);
        lpr3_diagnoses(y, true);
        lpr3_diagnoses(y, false);
      }
    }
    // The list is a member, so a plain return would copy it.
    return std::move(files_);
  }

 private:
  const Population& pop_;
  Format format_;
  bool sas_;
  std::shared_ptr<const Families> families_;
  std::vector<FileSpec> files_;

  double persons() const { return static_cast<double>(pop_.persons.size()); }
  std::uint64_t seed() const { return pop_.options.seed; }

  // `cost` is a relative estimate of the work, mostly expected rows times columns, and does not
  // limit how many rows are written.
  void add(std::string reg, std::filesystem::path rel, Cols cols, double cost,
           std::function<Status(RowEmitter&)> gen) {
    files_.push_back({std::move(reg), std::move(rel), std::move(cols.v), std::move(gen), cost});
  }

  // population1: every person once; a few padded repeats and blank rows.
  void population_table() {
    Cols c;
    const auto id = c.add("pnr", Kind::Text, 12);
    const auto& pop = pop_;
    const auto s = seed();
    // Generators run after this Planner has been destroyed. They may capture copies and the
    // Population, but not `this`; members are therefore copied into locals before each lambda.
    add("POPULATION_TABLE", "data/raw/external/population1", c, persons(), [&pop, id, s](RowEmitter& out) -> Status {
      Row row(1);
      for (std::size_t i = 0; i < pop.persons.size(); ++i) {
        Rng r(s, Tag::dirt, i, 101);
        row[id].set(pnr_text(pop.persons[i].pnr));
        KORVANE_RETURN_IF_ERROR(out.emit(row, true));
        if (r.chance(0.0005)) {
          // The padded repeat still names a person and counts as a record, while the row of blanks
          // further down does not.
          row[id].set("  " + pnr_text(pop.persons[i].pnr));
          KORVANE_RETURN_IF_ERROR(out.emit(row, true));
        }
        if (r.chance(0.0005)) {
          row[id].set("   ");
          KORVANE_RETURN_IF_ERROR(out.emit(row, false));
        }
      }
      return {};
    });
  }

  // relationstabel_pop2 (mother 1, father 2, sibling 3) and
  // relationstabel_pop4 (partners, REGISTER 1 married or 2 cohabiting).
  void relations(bool partners) {
    Cols c;
    const auto& pop = pop_;
    const auto fam = families_;
    const auto s = seed();
    if (!partners) {
      const auto a = c.add("CPR_POP1", Kind::Text, 10);
      const auto b = c.add("CPR_POP2", Kind::Text, 10);
      const auto kind = c.add("SLAEGT_TYPE", Kind::Int);
      const auto reg = c.add("REGISTER", Kind::Int);
      add("POPULATION_RELATION", "data/raw/external/relationstabel_pop2", c, persons(),
          [&pop, fam, s, a, b, kind, reg](RowEmitter& out) -> Status {
            Row row(4);
            // REGISTER is the same in every row, so it is set once; `link` changes only the other
            // person and the type.
            row[reg].set(std::int64_t{1});
            for (std::size_t i = 0; i < pop.persons.size(); ++i) {
              const Person& p = pop.persons[i];
              Rng r(s, Tag::relation, i);
              row[a].set(pnr_text(p.pnr));
              auto link = [&](std::int32_t other, int code) -> Status {
                // A blanked link keeps its row but loses the other person, so it is emitted as not
                // decodable.
                const bool blank = r.chance(0.001);
                row[b].set(blank ? std::string("          ") : id_of(pop, other));
                row[kind].set(static_cast<std::int64_t>(code));
                return out.emit(row, !blank);
              };
              if (p.mother >= 0) KORVANE_RETURN_IF_ERROR(link(p.mother, 1));
              if (p.father >= 0) KORVANE_RETURN_IF_ERROR(link(p.father, 2));
              if (p.mother >= 0) {
                // The comparison looks only at the mother, so this finds the start of her group in
                // by_mother whatever the second value is.
                auto lo = std::lower_bound(fam->by_mother.begin(), fam->by_mother.end(),
                                           std::pair<std::int32_t, std::int32_t>(p.mother, INT32_MIN),
                                           [](auto x, auto y) { return x.first < y.first; });
                for (auto it = lo; it != fam->by_mother.end() && it->first == p.mother; ++it) {
                  // Siblings are those with the same mother. Each pair is written once from either
                  // side, so three children give six rows.
                  if (it->second != static_cast<std::int32_t>(i)) KORVANE_RETURN_IF_ERROR(link(it->second, 3));
                }
              }
            }
            return {};
          });
    } else {
      const auto a = c.add("CPR_POP3", Kind::Text, 10);
      const auto b = c.add("CPR_POP4", Kind::Text, 10);
      const auto reg = c.add("REGISTER", Kind::Int);
      add("POPULATION_PARTNER_RELATION", "data/raw/external/relationstabel_pop4", c, persons() * 0.2,
          [&pop, fam, s, a, b, reg](RowEmitter& out) -> Status {
            Row row(3);
            // Couples are unique pairs, so each gets one row, and someone with children by two
            // partners appears in two rows.
            for (auto [m, f] : fam->couples) {
              Rng r(s, Tag::relation, static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(f));
              row[a].set(id_of(pop, m));
              row[b].set(id_of(pop, f));
              row[reg].set(static_cast<std::int64_t>(r.chance(0.6) ? 1 : 2));
              KORVANE_RETURN_IF_ERROR(out.emit(row, true));
            }
            return {};
          });
    }
  }

  // BEF snapshots, named with their reference date (the last day of the
  // year) and holding every person resident that day. Three layouts take
  // turns: upper-case register names with SAS dates (and numeric person
  // numbers in SAS7BDAT files), lower-case names with ISO text dates, and
  // the English names with YYYYMMDD text dates and M/F sex letters.
  void bef(int year) {
    // 2010 has remainder 0 and takes lower-case names with ISO text, 2011 remainder 1 with SAS
    // dates, 2012 remainder 2 with English names and compact dates.
    const int layout = year % 3;
    const bool lower = layout == 0;
    const bool english = layout == 2;
    const DateStyle dates = layout == 1 ? DateStyle::Sas : (layout == 0 ? DateStyle::Iso : DateStyle::Compact);
    const bool numeric_pnr = sas_ && layout == 1;
    Cols c;
    auto name = [&](std::string_view reg, std::string_view en) { return english ? std::string(en) : cased(reg, lower); };
    const auto pnr = c.add(name("PNR", "PERSON_ID"), numeric_pnr ? Kind::Int : Kind::Text, 12);
    const auto koen = c.add(name("KOEN", "SEX"), english ? Kind::Text : Kind::Int, 1);
    const auto alder = c.add(name("ALDER", "AGE"), Kind::Int);
    const auto foed = c.add(name("FOED_DAG", "BIRTH_DATE"), date_kind(dates), 10);
    const auto civst = c.add(name("CIVST", "CIVIL_STATUS"), Kind::Text, 1);
    const auto kom = c.add(name("KOM", "MUNICIPALITY"), Kind::Text, 3);
    const auto reg = c.add(name("REG", "REGION"), Kind::Text, 4);
    const auto antpersh = c.add(name("ANTPERSH", "HOUSEHOLD_SIZE"), Kind::Int);
    const auto antboernh = c.add(name("ANTBOERNH", "HOUSEHOLD_CHILDREN"), Kind::Int);
    const auto antpersf = c.add(name("ANTPERSF", "FAMILY_SIZE"), Kind::Int);
    const auto antboernf = c.add(name("ANTBOERNF", "FAMILY_CHILDREN"), Kind::Int);
    const auto hustype = c.add(name("HUSTYPE", "HOUSEHOLD_TYPE"), Kind::Int);
    const auto famtype = c.add(name("FAMILIE_TYPE", "FAMILY_TYPE"), Kind::Int);
    const auto famid = c.add(name("FAMILIE_ID", "FAMILY_ID"), Kind::Text, 11);
    const auto fmmark = c.add(name("FM_MARK", "FM_MARK"), Kind::Int);
    const auto aegte = c.add(name("AEGTE_ID", "SPOUSE_ID"), Kind::Text, 10);
    const auto sambo = c.add(name("SAMBO_ID", "COHABITING_PARTNER_ID"), Kind::Text, 10);
    const auto mor = c.add(name("MOR_ID", "MOTHER_ID"), Kind::Text, 10);
    const auto far = c.add(name("FAR_ID", "FATHER_ID"), Kind::Text, 10);
    const auto oprland = c.add(name("OPR_LAND", "ORIGIN_COUNTRY"), Kind::Int);
    const auto ietype = c.add(name("IE_TYPE", "IE_TYPE"), Kind::Int);
    const auto statsb = c.add(name("STATSB", "CITIZENSHIP"), Kind::Int);
    const auto bop = c.add(name("BOP_VFRA", "RESIDENCE_FROM"), date_kind(dates), 10);
    const auto civ = c.add(name("CIV_VFRA", "CIVIL_STATUS_FROM"), date_kind(dates), 10);
    const auto plads = c.add(name("PLADS", "FAMILY_POSITION"), Kind::Int);
    const auto width = c.v.size();
    const auto& pop = pop_;
    const auto fam = families_;
    const auto s = seed();
    add("BEF", fmt::format("data/raw/quarn/BEF{}1231", year), c, persons() * 0.7 * static_cast<double>(width),
        [=, &pop](RowEmitter& out) -> Status {
          const std::int32_t ref = day_of(year, 12, 31);
          Row row(width);
          for (std::size_t i = 0; i < pop.persons.size(); ++i) {
            const Person& p = pop.persons[i];
            // The snapshot shows the state at the end of the day, so someone who dies or emigrates
            // on 31 December is already missing.
            if (!p.resident(ref)) continue;
            Rng r(s, Tag::bef_row, i, static_cast<std::uint64_t>(year));
            // These two draws decide how many rows follow and so must come before the fill test.
            // Drawn inside it, the number of rows would differ between a pass that fills cells and
            // one that does not.
            const bool duplicate = !pop.is_child(p) && r.chance(0.0003);
            const bool garbage = r.chance(0.0005);
            if (out.fill()) {
              // The row is reused, and the partner, parent and civil-date cells are set only for
              // some persons. Without this reset they would keep the previous person's values.
              for (auto& cell : row) cell.set_null();
              const int age = age_on(p.birth, ref);
              put_pnr(row[pnr], pop, static_cast<std::int32_t>(i), numeric_pnr, r);
              if (english) {
                row[koen].set(p.sex == 1 ? "M" : "F");
              } else {
                row[koen].set(static_cast<std::int64_t>(p.sex));
              }
              row[alder].set(static_cast<std::int64_t>(age));
              std::int32_t birth = p.birth;
              // Only older persons get the impossible date, so the children's birthdays stay
              // usable, and only text columns can hold it.
              if (!pop.is_child(p) && dates != DateStyle::Sas && r.chance(0.0005)) {
                row[foed].set(fmt::format("{}-02-30", year_of(p.birth)));  // a date that does not exist
              } else {
                put_date(row[foed], birth, dates);
              }
              const std::int32_t spouse = fam->spouse[i];
              std::string_view civil = "U";
              if (age >= 18) {
                const double u = r.uniform();
                // With a known partner 70% are "G" and 30% "U"; without one the shares are 35%
                // "G", 40% "U", 15% "F" and 10% "E". Under 18 it stays "U".
                civil = spouse >= 0 ? (u < 0.7 ? "G" : "U") : (u < 0.35 ? "G" : u < 0.75 ? "U" : u < 0.9 ? "F" : "E");
              }
              row[civst].set(civil);
              row[kom].set(fmt::format("{}", p.municipality));
              row[reg].set(region_of(p.municipality));
              const bool minor = age < 18;
              // A minor with a known mother is filed under her, so her minor children share one
              // family number. Others are filed under themselves.
              const std::int32_t head = minor && p.mother >= 0 ? p.mother : static_cast<std::int32_t>(i);
              const int kids = fam->children_count[static_cast<std::size_t>(head)];
              const int adults = minor ? (p.father >= 0 ? 2 : 1) : (spouse >= 0 ? 2 : 1);
              // A minor with both parents known, whose mother has two children, gets 2 + 2 = 4
              // persons and family type 1.
              row[antpersf].set(static_cast<std::int64_t>(adults + kids));
              row[antboernf].set(static_cast<std::int64_t>(kids));
              row[antpersh].set(static_cast<std::int64_t>(adults + kids + (r.chance(0.05) ? 1 : 0)));
              row[antboernh].set(static_cast<std::int64_t>(kids));
              row[hustype].set(static_cast<std::int64_t>(1 + r.below(10)));
              // Two adults give 1 with children and 3 without; one adult gives 5 and 9.
              row[famtype].set(static_cast<std::int64_t>(kids > 0 ? (adults == 2 ? 1 : 5) : (adults == 2 ? 3 : 9)));
              row[famid].set(fmt::format("F{}", pnr_text(pop.persons[static_cast<std::size_t>(head)].pnr)));
              row[fmmark].set(static_cast<std::int64_t>(1 + r.below(6)));
              // The partner goes into one of two columns: the spouse cell for "G", the cohabiting
              // cell for "U". The other stays null.
              if (spouse >= 0 && civil == "G") row[aegte].set(id_of(pop, spouse));
              if (spouse >= 0 && civil == "U") row[sambo].set(id_of(pop, spouse));
              if (p.mother >= 0) row[mor].set(id_of(pop, p.mother));
              if (p.father >= 0) row[far].set(id_of(pop, p.father));
              const bool immigrant = p.arrival != kNoDay;
              const std::int32_t country = kCountries[r.below(std::size(kCountries))];
              row[oprland].set(static_cast<std::int64_t>(immigrant ? country : 5100));
              row[ietype].set(static_cast<std::int64_t>(immigrant ? 2 : 1));
              // About 60% of the immigrants keep the country of origin as citizenship; the others
              // get 5100 like persons without an arrival.
              row[statsb].set(static_cast<std::int64_t>(immigrant && r.chance(0.6) ? country : 5100));
              // A return counts only if it has happened by the reference date, so an earlier
              // snapshot does not reveal a later event.
              put_date(row[bop], p.return_day != kNoDay && p.return_day <= ref ? p.return_day : p.entry(), dates);
              // The date lies up to 6999 days back but not before roughly the eighteenth birthday.
              // Civil states other than "U" need age 18, so the result does not pass the reference
              // date.
              if (civil != "U") put_date(row[civ], std::max(p.birth + 18 * 365, ref - static_cast<std::int32_t>(r.below(7000))), dates);
              row[plads].set(static_cast<std::int64_t>(minor ? 3 : (spouse >= 0 ? 1 : 2)));
            }
            KORVANE_RETURN_IF_ERROR(out.emit(row, true));
            // The repeat is identical in every cell, as nothing changes the row in between.
            if (duplicate) KORVANE_RETURN_IF_ERROR(out.emit(row, true));
            if (garbage) {
              // An unreadable row: no identifier, values that do not convert.
              for (auto& cell : row) cell.set_null();
              row[pnr].set_null();
              if (row.size() > civst) row[civst].set("?");
              // Only the English layout stores sex as text and can hold the "x"; the numeric
              // column is left null.
              if (!english) row[koen].set_null(); else row[koen].set("x");
              KORVANE_RETURN_IF_ERROR(out.emit(row, false));
            }
          }
          return {};
        });
  }

  // MFR: one row per child born in Denmark, in birth order.
  void mfr() {
    Cols c;
    const auto barn = c.add("CPR_BARN", Kind::Text, 10);
    const auto moder = c.add("CPR_MODER", Kind::Text, 10);
    const auto fader = c.add("CPR_FADER", Kind::Text, 10);
    const auto foed = c.add("FOEDSELSDATO", Kind::Date);
    const auto ga = c.add("GESTATIONSALDER_DAGE", Kind::Int);
    const auto weight = c.add("VAEGT_BARN", Kind::Int);
    const auto apgar = c.add("APGARSCORE_EFTER5MINUTTER", Kind::Int);
    const auto parity = c.add("PARITET", Kind::Int);
    const auto alder_m = c.add("ALDER_MODER", Kind::Int);
    const auto alder_f = c.add("ALDER_FADER", Kind::Int);
    const auto flag = c.add("FLERFOLDSFOEDSEL_BEREGNET", Kind::Int);
    const auto source = c.add("SOURCE_TABLE", Kind::Text, 8);
    const auto width = c.v.size();
    const auto& pop = pop_;
    const auto fam = families_;
    const auto s = seed();
    add("MFR", "data/raw/external/mfr", c, persons() * 0.35 * static_cast<double>(width),
        [=, &pop](RowEmitter& out) -> Status {
          std::vector<std::int32_t> births;
          for (std::size_t i = 0; i < pop.persons.size(); ++i) {
            const Person& p = pop.persons[i];
            // Persons who arrived later were born abroad and have no row here.
            if (pop.is_child(p) && p.arrival == kNoDay) births.push_back(static_cast<std::int32_t>(i));
          }
          // The list starts in index order, and the stable sort keeps that order for children born
          // on the same day.
          std::stable_sort(births.begin(), births.end(), [&](std::int32_t a, std::int32_t b) {
            return pop.persons[static_cast<std::size_t>(a)].birth < pop.persons[static_cast<std::size_t>(b)].birth;
          });
          Row row(width);
          for (const std::int32_t i : births) {
            const Person& p = pop.persons[static_cast<std::size_t>(i)];
            Rng r(s, Tag::mfr_row, static_cast<std::uint64_t>(i));
            for (auto& cell : row) cell.set_null();
            row[barn].set(pnr_text(p.pnr));
            // With no known mother her number, her age and the parity stay null from the reset
            // above; the father's cells are handled the same way.
            if (p.mother >= 0) {
              row[moder].set(id_of(pop, p.mother));
              row[alder_m].set(static_cast<std::int64_t>(age_on(pop.persons[static_cast<std::size_t>(p.mother)].birth, p.birth)));
              row[parity].set(static_cast<std::int64_t>(fam->parity[static_cast<std::size_t>(i)]));
            }
            if (p.father >= 0) {
              row[fader].set(id_of(pop, p.father));
              row[alder_f].set(static_cast<std::int64_t>(age_on(pop.persons[static_cast<std::size_t>(p.father)].birth, p.birth)));
            }
            row[foed].set(static_cast<std::int64_t>(p.birth));
            // Three uniforms less 1.5, doubled, give a bell-shaped value with mean 0 and deviation
            // 1 that stays between -3 and 3.
            const double z = (r.uniform() + r.uniform() + r.uniform() - 1.5) * 2.0;
            // The term length is 280 days give or take 36, and 6% are 14 to 70 days shorter, so
            // the shortest is 174 days.
            const int days = static_cast<int>(280 + 12 * z - (r.chance(0.06) ? r.between(14, 70) : 0));
            row[ga].set(static_cast<std::int64_t>(days));
            // Weight follows length at 25 a day: 280 days give 3500 and 240 days give 2500, each
            // up to 400 either way. Even the shortest, 174 days, stays positive at 450 or more.
            row[weight].set(static_cast<std::int64_t>(3500 + (days - 280) * 25 + static_cast<int>(r.between(-400, 400))));
            const double u = r.uniform();
            // 88% get 10, 8% get 9, 2.5% get 8 and the remaining 1.5% a value from 1 to 7.
            row[apgar].set(static_cast<std::int64_t>(u < 0.88 ? 10 : u < 0.96 ? 9 : u < 0.985 ? 8 : 1 + r.below(7)));
            row[flag].set(std::int64_t{0});
            row[source].set("MFR");
            KORVANE_RETURN_IF_ERROR(out.emit(row, true));
            if (r.chance(0.001)) KORVANE_RETURN_IF_ERROR(out.emit(row, true));  // a repeated row
            if (r.chance(0.0005)) {
              // Only the child's number is blanked; the next pass resets the row, so this does not
              // spread.
              row[barn].set("   ");
              KORVANE_RETURN_IF_ERROR(out.emit(row, false));
            }
          }
          return {};
        });
  }

  // Deaths in the extract's years, in date order.
  std::vector<std::int32_t> deaths(int from_year, int to_year) const {
    // Called while planning and not while writing, because the number of deaths goes into the
    // file's cost.
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < pop_.persons.size(); ++i) {
      const Person& p = pop_.persons[i];
      // kNoDay has to be ruled out before the year is taken from the date.
      if (p.death == kNoDay) continue;
      const int y = year_of(p.death);
      if (y >= from_year && y <= to_year) out.push_back(static_cast<std::int32_t>(i));
    }
    std::stable_sort(out.begin(), out.end(), [&](std::int32_t a, std::int32_t b) {
      return pop_.persons[static_cast<std::size_t>(a)].death < pop_.persons[static_cast<std::size_t>(b)].death;
    });
    return out;
  }

  static std::string_view cause_of(const Population& pop, std::int32_t i, Rng& r) {
    // The person must have a death date, since the age at death picks the list. The codes have no
    // leading "D", unlike those of the patient register. The returned view points at static text
    // and stays valid after the call.
    const Person& p = pop.persons[static_cast<std::size_t>(i)];
    const int age = age_on(p.birth, p.death);
    static constexpr std::string_view infant[] = {"P073", "P220", "P210", "Q249", "Q891", "R959", "P369", "P071"};
    static constexpr std::string_view child[] = {"V892", "C719", "W699", "G409", "C910", "Q249", "X599"};
    static constexpr std::string_view adult[] = {"I219", "C349", "J449", "F039", "I639", "C509", "I509", "C189",
                                                 "G309", "E149", "K746", "C619"};
    if (age < 1) return infant[r.below(std::size(infant))];
    if (age < 18) return child[r.below(std::size(child))];
    return adult[r.below(std::size(adult))];
  }

  void dod() {
    Cols c;
    const bool numeric = sas_;  // SAS7BDAT deliveries store the person number as a number here
    // Parquet deliveries of DOD carry the date as YYYY-MM-DD text and the
    // age and the CPR check fields as 64-bit integers. The check fields are
    // null: the SAS7BDAT and CSV files of the same extract hold none.
    const bool parquet = format_ == Format::Parquet;
    const auto pnr = c.add("PNR", numeric ? Kind::Int : Kind::Text, 10);
    const auto dato = c.add("DODDATO", parquet ? Kind::Text : Kind::Date, 10);
    const auto alder = c.add("ALDER_HAEND", parquet ? Kind::Int64 : Kind::Int);
    // Outside Parquet these two indices are 0, which is the person number's cell, so they may be
    // used only where `parquet` holds.
    const std::size_t cpr_check = parquet ? c.add("CPRTJEK", Kind::Int64) : 0;
    const std::size_t cpr_type = parquet ? c.add("CPRTYPE", Kind::Int64) : 0;
    const auto& o = pop_.options;
    // A shared pointer keeps copies of the generator cheap and lets the list outlive this method.
    auto list = std::make_shared<std::vector<std::int32_t>>(deaths(o.first_year, o.last_year));
    const auto& pop = pop_;
    add("DOD", "data/raw/external/dod", c, static_cast<double>(list->size()) * 3,
        [=, &pop](RowEmitter& out) -> Status {
          // The size must match the columns added above. No reset is needed, because each pass
          // sets every cell.
          Row row(parquet ? 5 : 3);
          for (const std::int32_t i : *list) {
            const Person& p = pop.persons[static_cast<std::size_t>(i)];
            if (numeric) {
              row[pnr].set(static_cast<std::int64_t>(p.pnr));
            } else {
              row[pnr].set(pnr_text(p.pnr));
            }
            if (parquet) {
              row[dato].set(iso_date(p.death));
              row[cpr_check].set_null();
              row[cpr_type].set_null();
            } else {
              row[dato].set(static_cast<std::int64_t>(p.death));
            }
            row[alder].set(static_cast<std::int64_t>(age_on(p.birth, p.death)));
            KORVANE_RETURN_IF_ERROR(out.emit(row, true));
          }
          return {};
        });
  }

  // Causes of death in the older coding (deaths up to 2001). SAS7BDAT and
  // CSV files carry the register's columns; Parquet files the columns of
  // the cause-of-death export (person_id, death_date, cause_primary, ...),
  // the only Parquet layout the vital step reads these registers in.
  void dodsaars() {
    const bool fields = format_ == Format::Parquet;
    Cols c;
    const auto pnr = c.add("person_id", Kind::Text, 10);
    const auto dato = c.add(fields ? "death_date" : "DODSDATO", Kind::Date);
    const auto p_cause = c.add(fields ? "cause_primary" : "DODSAARSAG_P", Kind::Text, 5);
    const auto m1 = c.add(fields ? "cause_secondary_1" : "DODSAARSAG_M1", Kind::Text, 5);
    const auto m2 = c.add(fields ? "cause_secondary_2" : "DODSAARSAG_M2", Kind::Text, 5);
    const auto m3 = c.add(fields ? "cause_secondary_3" : "DODSAARSAG_M3", Kind::Text, 5);
    const auto maade = c.add(fields ? "cause_manner" : "DODSMAADE", Kind::Text, 1);
    if (fields) {
      // The CPR check fields of the export; the register files here hold none.
      c.add("cpr_check", Kind::Text, 8);
      c.add("cpr_type", Kind::Text, 8);
    }
    const auto width = c.v.size();
    const auto& o = pop_.options;
    // An extract that begins after 2001 gives an empty list, and the file is still planned with
    // its columns but no rows.
    auto list = std::make_shared<std::vector<std::int32_t>>(deaths(o.first_year, std::min(o.last_year, 2001)));
    const auto& pop = pop_;
    const auto s = seed();
    add("DODSAARS", "data/raw/external/dodsaars", c, static_cast<double>(list->size()) * static_cast<double>(width),
        [=, &pop](RowEmitter& out) -> Status {
          Row row(width);
          for (const std::int32_t i : *list) {
            const Person& p = pop.persons[static_cast<std::size_t>(i)];
            Rng r(s, Tag::death_cause, static_cast<std::uint64_t>(i));
            for (auto& cell : row) cell.set_null();
            row[pnr].set(pnr_text(p.pnr));
            row[dato].set(static_cast<std::int64_t>(p.death));
            row[p_cause].set(cause_of(pop, i, r));
            // Each further cause is drawn from the same age list on its own, so a cause may occur
            // twice in a row.
            if (r.chance(0.6)) row[m1].set(cause_of(pop, i, r));
            if (r.chance(0.3)) row[m2].set(cause_of(pop, i, r));
            if (r.chance(0.1)) row[m3].set(cause_of(pop, i, r));
            row[maade].set(r.chance(0.93) ? "1" : "2");
            KORVANE_RETURN_IF_ERROR(out.emit(row, true));
          }
          return {};
        });
  }

  // Causes of death in the newer coding (deaths from 2002). SAS7BDAT and
  // CSV files carry the register's columns, the other causes in C_DOD_21 to
  // C_DOD_28 with a blank column between two now and then; Parquet files
  // carry the columns of the cause-of-death export, the other causes as
  // one list of texts in column order.
  void dodsaasg() {
    const bool fields = format_ == Format::Parquet;
    Cols c;
    const auto pnr = c.add(fields ? "person_id" : "PNR", Kind::Text, 10);
    const auto dato = c.add(fields ? "death_date" : "DODSDATO", Kind::Date);
    const auto status = c.add(fields ? "status_date" : "STATUSDATO", Kind::Date);
    const auto c1 = c.add(fields ? "underlying_cause" : "C_DOD_1", Kind::Text, 5);
    // The four chain columns must stay next to each other, because the generator reaches them as
    // `chain` plus 0 to 3.
    const auto chain = c.add(fields ? "chain_1a" : "C_DOD_1A", Kind::Text, 5);
    c.add(fields ? "chain_1b" : "C_DOD_1B", Kind::Text, 5);
    c.add(fields ? "chain_1c" : "C_DOD_1C", Kind::Text, 5);
    c.add(fields ? "chain_1d" : "C_DOD_1D", Kind::Text, 5);
    std::size_t kom = 0, other = 0;
    if (fields) {
      other = c.add("other_causes", Kind::TextList);
      kom = c.add("municipality", Kind::Text, 3);
      c.add("cpr_check", Kind::Text, 8);
      c.add("cpr_type", Kind::Text, 8);
    } else {
      // The order differs between the layouts, so the indices are assigned in each branch. Here
      // `other` marks the first of eight adjacent columns, where the Parquet layout has a single
      // list.
      kom = c.add("KOM", Kind::Text, 3);
      other = c.add("C_DOD_21", Kind::Text, 5);
      for (int k = 2; k <= 8; ++k) c.add(fmt::format("C_DOD_2{}", k), Kind::Text, 5);
    }
    const auto width = c.v.size();
    const auto& o = pop_.options;
    // Together with the 2001 limit in dodsaars this puts each death into exactly one of the two
    // files.
    auto list = std::make_shared<std::vector<std::int32_t>>(deaths(std::max(o.first_year, 2002), o.last_year));
    const auto& pop = pop_;
    const auto s = seed();
    add("DODSAASG", "data/raw/external/dodsaasg", c, static_cast<double>(list->size()) * static_cast<double>(width),
        [=, &pop](RowEmitter& out) -> Status {
          Row row(width);
          std::array<std::string_view, 8> others{};  // C_DOD_21 .. C_DOD_28, empty when blank
          for (const std::int32_t i : *list) {
            const Person& p = pop.persons[static_cast<std::size_t>(i)];
            Rng r(s, Tag::death_cause, static_cast<std::uint64_t>(i));
            for (auto& cell : row) cell.set_null();
            row[pnr].set(pnr_text(p.pnr));
            row[dato].set(static_cast<std::int64_t>(p.death));
            row[status].set(static_cast<std::int64_t>(p.death + static_cast<std::int32_t>(r.between(3, 90))));
            const auto underlying = cause_of(pop, i, r);
            row[c1].set(underlying);
            const int links = static_cast<int>(r.below(4));
            // `links` is 0 to 3, so one to four chain cells are filled without gaps, starting with
            // the underlying cause.
            for (int k = 0; k <= links; ++k) row[chain + static_cast<std::size_t>(k)].set(k == 0 ? underlying : cause_of(pop, i, r));
            row[kom].set(fmt::format("{}", p.municipality));
            others.fill({});
            const int count = static_cast<int>(r.below(4));
            for (int k = 0; k < count; ++k) {
              // Gaps now and then: a blank column between two causes.
              const auto col = static_cast<std::size_t>(k * 2 < 8 && r.chance(0.2) ? k * 2 : k);
              others[col] = cause_of(pop, i, r);
            }
            if (fields) {
              // Starting from an empty list keeps a death without other causes apart from a null
              // cell. Blank columns are left out, so the list has the causes in column order
              // without gaps.
              row[other].set_empty_list();
              for (const auto cause : others) {
                if (!cause.empty()) row[other].add_item(cause);
              }
            } else {
              for (std::size_t k = 0; k < others.size(); ++k) {
                if (!others[k].empty()) row[other + k].set(others[k]);
              }
            }
            KORVANE_RETURN_IF_ERROR(out.emit(row, true));
          }
          return {};
        });
  }

  // Migrations: arrivals and returns ("I"), emigrations ("U").
  void vnds() {
    Cols c;
    // Parquet deliveries of VNDS carry the date as YYYY-MM-DD text, the
    // country as text and the CPR check fields as 64-bit integers (null, as
    // in DOD).
    const bool parquet = format_ == Format::Parquet;
    const auto pnr = c.add("PNR", Kind::Text, 10);
    const auto dato = c.add("HAEND_DATO", parquet ? Kind::Text : Kind::Date, 10);
    const auto kode = c.add("INDUD_KODE", Kind::Text, 1);
    // The country is a number only in CSV. text_country below repeats this condition, and the two
    // must change together.
    const auto land = c.add("INDUD_LAND", sas_ || parquet ? Kind::Text : Kind::Int, 6);
    const std::size_t cpr_check = parquet ? c.add("CPRTJEK", Kind::Int64) : 0;
    const std::size_t cpr_type = parquet ? c.add("CPRTYPE", Kind::Int64) : 0;
    const bool text_country = sas_ || parquet;
    const auto& pop = pop_;
    const auto s = seed();
    add("VNDS", "data/raw/external/vnds", c, persons() * 0.1 * 4, [=, &pop](RowEmitter& out) -> Status {
      struct Event {
        std::int32_t day;
        std::int32_t person;
        bool in;
      };
      // A person adds up to three events, for arrival, emigration and return.
      std::vector<Event> events;
      for (std::size_t i = 0; i < pop.persons.size(); ++i) {
        const Person& p = pop.persons[i];
        const auto idx = static_cast<std::int32_t>(i);
        if (p.arrival != kNoDay) events.push_back({p.arrival, idx, true});
        if (p.emigration != kNoDay) events.push_back({p.emigration, idx, false});
        if (p.return_day != kNoDay) events.push_back({p.return_day, idx, true});
      }
      std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.day < b.day; });
      Row row(parquet ? 6 : 4);
      for (const Event& e : events) {
        // The day is part of the key, so the events of one person on different days draw their
        // countries independently.
        Rng r(s, Tag::migration, static_cast<std::uint64_t>(e.person), static_cast<std::uint64_t>(e.day));
        row[pnr].set(pnr_text(pop.persons[static_cast<std::size_t>(e.person)].pnr));
        if (parquet) {
          row[dato].set(iso_date(e.day));
          row[cpr_check].set_null();
          row[cpr_type].set_null();
        } else {
          row[dato].set(static_cast<std::int64_t>(e.day));
        }
        row[kode].set(e.in ? "I" : "U");
        const std::int32_t country = kCountries[r.below(std::size(kCountries))];
        if (text_country) {
          // 5110 is written as " 5110 ", which fills the six characters of the column.
          row[land].set(fmt::format(" {} ", country));
        } else {
          row[land].set(static_cast<std::int64_t>(country));
        }
        KORVANE_RETURN_IF_ERROR(out.emit(row, true));
      }
      return {};
    });
  }

  // A rough 1.3 contacts a person and year, used only for the cost estimates of the LPR files.
  double contacts_cost() const { return persons() * 1.3; }

  // LPR2 admissions: every contact of the year with its record number.
  void lpr2_adm(int year) {
    // Three independent cycles vary the layout. 2011 is odd, leaves 3 when divided by 4 and 1 when
    // divided by 3, so it has lower-case names, compact dates and, in SAS7BDAT, numeric person
    // numbers; 2012 has none of these.
    const bool lower = year % 2 == 1;
    const DateStyle dates = year % 4 == 3 ? DateStyle::Compact : DateStyle::Sas;
    const bool numeric_pnr = sas_ && year % 3 == 1;
    Cols c;
    const auto pnr = c.add(cased("PNR", lower), numeric_pnr ? Kind::Int : Kind::Text, 12);
    const auto recnum = c.add(cased("RECNUM", lower), Kind::Text, 16);
    const auto ind = c.add(cased("D_INDDTO", lower), date_kind(dates), 10);
    const auto ud = c.add(cased("D_UDDTO", lower), date_kind(dates), 10);
    const auto pattype = c.add(cased("C_PATTYPE", lower), Kind::Text, 1);
    const auto adiag = c.add(cased("C_ADIAG", lower), Kind::Text, 10);
    const auto sgh = c.add(cased("C_SGH", lower), Kind::Text, 4);
    const auto afd = c.add(cased("C_AFD", lower), Kind::Text, 3);
    const auto alder = c.add(cased("V_ALDER", lower), Kind::Int);
    const auto width = c.v.size();
    const auto& pop = pop_;
    const auto s = seed();
    add("LPR2_ADM", fmt::format("data/raw/quarn/LPR_ADM_{}", year), c, contacts_cost() * static_cast<double>(width),
        [=, &pop](RowEmitter& out) -> Status {
          Row row(width);
          return for_each_contact(pop, year, [&](std::int32_t i, int j, const Contact& k) -> Status {
            // No draw here affects the number of rows, so the whole block can be skipped when the
            // cells are not wanted.
            if (out.fill()) {
              const Person& p = pop.persons[static_cast<std::size_t>(i)];
              // The position in the year is part of the key. The visit and diagnosis generators
              // add 50, 70 or 80 to it, so the same contact draws differently there.
              Rng r(s, Tag::dirt, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(year * 100 + j));
              put_pnr(row[pnr], pop, i, numeric_pnr, r);
              row[recnum].set(recnum_of(year, i, j));
              put_date(row[ind], k.start_day, dates);
              // Contacts with a planted diagnosis keep their end date.
              if (!k.planted && r.chance(0.0005)) {
                row[ud].set_null();
              } else {
                put_date(row[ud], k.end_day, dates);
              }
              // The three kinds 0, 1 and 2 are written as "0", "2" and "3".
              row[pattype].set(k.kind == 0 ? "0" : (k.kind == 1 ? "2" : "3"));
              row[adiag].set(k.codes[0]);
              row[sgh].set(k.kind == 2 ? "1301" : "7005");
              row[afd].set(k.kind == 0 ? "011" : (k.kind == 1 ? "120" : "800"));
              row[alder].set(static_cast<std::int64_t>(age_on(p.birth, k.start_day)));
            }
            return out.emit(row, true);
          });
        });
  }

  // LPR2 outpatient visits: one or two visits per outpatient contact.
  void lpr2_bes(int year) {
    // Even years are lower case here but odd ones in lpr2_adm, so the files of one year differ in
    // the case of their names. The lower-case date column also lacks the "D_".
    const bool lower = year % 2 == 0;
    Cols c;
    const auto pnr = c.add(cased("PNR", lower), Kind::Text, 12);
    const auto recnum = c.add(cased("RECNUM", lower), Kind::Text, 16);
    const auto amb = c.add(lower ? "ambdto" : "D_AMBDTO", Kind::Date);
    const auto& pop = pop_;
    const auto s = seed();
    add("LPR2_BES", fmt::format("data/raw/quarn/LPR_BES_{}", year), c, contacts_cost() * 2,
        [=, &pop](RowEmitter& out) -> Status {
          Row row(3);
          return for_each_contact(pop, year, [&](std::int32_t i, int j, const Contact& k) -> Status {
            if (k.kind != 1) return {};
            Rng r(s, Tag::dirt, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(year * 100 + j + 50));
            row[pnr].set(pnr_text(pop.persons[static_cast<std::size_t>(i)].pnr));
            row[recnum].set(recnum_of(year, i, j));
            row[amb].set(static_cast<std::int64_t>(k.start_day));
            KORVANE_RETURN_IF_ERROR(out.emit(row, true));
            if (r.chance(0.3)) {
              // The second visit comes 7 to 60 days later and may fall in the next year. It stays
              // in this file under the same record number.
              row[amb].set(static_cast<std::int64_t>(k.start_day + static_cast<std::int32_t>(r.between(7, 60))));
              KORVANE_RETURN_IF_ERROR(out.emit(row, true));
            }
            return {};
          });
        });
  }

  // LPR2 diagnoses: the action diagnosis ("A") and secondary ones ("B").
  void lpr2_diag(int year) {
    const bool lower = year % 2 == 0;
    Cols c;
    const auto recnum = c.add(cased("RECNUM", lower), Kind::Text, 16);
    const auto code = c.add(cased("C_DIAG", lower), Kind::Text, 10);
    const auto type = c.add(cased("C_DIAGTYPE", lower), Kind::Text, 1);
    const auto til = c.add(cased("C_TILDIAG", lower), Kind::Text, 6);
    const auto& pop = pop_;
    const auto s = seed();
    const bool parquet = format_ == Format::Parquet;  // Parquet diagnoses without a code are dropped
    add("LPR2_DIAG", fmt::format("data/raw/quarn/LPR_DIAG_{}", year), c, contacts_cost() * 1.4 * 4,
        [=, &pop](RowEmitter& out) -> Status {
          Row row(4);
          return for_each_contact(pop, year, [&](std::int32_t i, int j, const Contact& k) -> Status {
            Rng r(s, Tag::dirt, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(year * 100 + j + 70));
            row[recnum].set(recnum_of(year, i, j));
            for (std::size_t d = 0; d < k.codes.size(); ++d) {
              // The first code of a planted contact is neither blanked nor repeated, so each
              // planted diagnosis can be found again. Secondary codes of the same contact can be.
              const bool dirt = !k.planted || d > 0;
              const bool blank = dirt && r.chance(0.0003);
              row[code].set(blank ? std::string_view("") : std::string_view(k.codes[d]));
              row[type].set(d == 0 ? "A" : "B");
              if (r.chance(0.02)) {
                row[til].set("ZA" + std::to_string(r.below(10)));
              } else {
                row[til].set_null();
              }
              // A row without a code still counts as a record in SAS7BDAT files but not in
              // Parquet.
              KORVANE_RETURN_IF_ERROR(out.emit(row, !(blank && parquet)));
              if (dirt && r.chance(0.0005)) KORVANE_RETURN_IF_ERROR(out.emit(row, !(blank && parquet)));  // a repeated row
            }
            return {};
          });
        });
  }

  // LPR3 contacts with their organisational units and urgency.
  void lpr3_kontakter(int year) {
    // 2020 has upper-case names and PNR, 2021 lower-case names and "cpr".
    const bool lower = year % 3 == 2;
    const std::string person = year % 2 == 0 ? "PNR" : "CPR";
    Cols c;
    const auto id = c.add(cased("DW_EK_KONTAKT", lower), Kind::Text, 16);
    const auto pnr = c.add(cased(person, lower), Kind::Text, 12);
    const auto forloeb = c.add(cased("DW_EK_FORLOEB", lower), Kind::Text, 14);
    const auto type = c.add(cased("KONTAKTTYPE", lower), Kind::Text, 6);
    const auto start = c.add(cased("DATO_START", lower), Kind::Date);
    const auto slut = c.add(cased("DATO_SLUT", lower), Kind::Date);
    const auto ts_start = c.add(cased("DATOTIDSPUNKT_START", lower), Kind::DateTime, 19);
    const auto ts_slut = c.add(cased("DATOTIDSPUNKT_SLUT", lower), Kind::DateTime, 19);
    const auto system = c.add(cased("LPRINDBERETNINGSSYSTEM", lower), Kind::Text, 4);
    const auto prio = c.add(cased("PRIORITET", lower), Kind::Text, 4);
    const auto ans = c.add(cased("SORENHED_ANS", lower), Kind::Text, 7);
    const auto hen = c.add(cased("SORENHED_HEN", lower), Kind::Text, 7);
    const auto ind = c.add(cased("SORENHED_IND", lower), Kind::Text, 7);
    const auto width = c.v.size();
    const auto& pop = pop_;
    const auto s = seed();
    add("LPR3_KONTAKTER", fmt::format("data/raw/external/KONTAKTER_{}", year), c,
        contacts_cost() * static_cast<double>(width), [=, &pop](RowEmitter& out) -> Status {
          Row row(width);
          return for_each_contact(pop, year, [&](std::int32_t i, int j, const Contact& k) -> Status {
            if (out.fill()) {
              Rng r(s, Tag::dirt, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(year * 100 + j));
              row[id].set(contact_id_of(year, i, j));
              put_pnr(row[pnr], pop, i, false, r);
              // Contacts of the same kind by one person in one year share this value: person 42
              // with kind 1 in 2020 gives "20200000000421", which is 14 characters.
              row[forloeb].set(fmt::format("{:04}{:09}{}", year, i, k.kind));
              row[type].set(r.chance(0.9) ? "ALCA00" : "ALCA10");
              row[start].set(static_cast<std::int64_t>(k.start_day));
              // Only the end date is dropped; the end timestamp below is still written, so the row
              // keeps its end.
              if (!k.planted && r.chance(0.0005)) {
                row[slut].set_null();
              } else {
                row[slut].set(static_cast<std::int64_t>(k.end_day));
              }
              row[ts_start].set(seconds_of(k.start_day, k.start_second));
              row[ts_slut].set(seconds_of(k.end_day, k.end_second));
              row[system].set("LPR3");
              // Emergencies are all urgent, inpatient stays in 60% of cases and outpatient
              // contacts not at all.
              const bool acute = k.kind == 2 || (k.kind == 0 && r.chance(0.6));
              row[prio].set(acute ? "ATA1" : "ATA3");
              const char* unit = kUnits[k.kind][r.below(3)];
              row[ans].set(unit);
              if (r.chance(0.5)) {
                row[hen].set(kUnits[1][r.below(3)]);
              } else {
                row[hen].set_null();
              }
              row[ind].set(unit);
            }
            return out.emit(row, true);
          });
        });
  }

  // A narrower second layout of the contacts in KONTAKTER, with the same identifiers and times
  // since both come from for_each_contact. It has no person number, so a row is tied to a person
  // only through DW_EK_KONTAKT. The name of the system column changes between even and odd years.
  void lpr3_kontakt(int year) {
    Cols c;
    const auto id = c.add("DW_EK_KONTAKT", Kind::Text, 16);
    const auto start = c.add("KONT_STARTTIDSPUNKT", Kind::DateTime, 19);
    const auto slut = c.add("KONT_SLUTTIDSPUNKT", Kind::DateTime, 19);
    const auto system = c.add(year % 2 == 0 ? "INDBERETNINGSSYSTEM" : "LPRINDBERETNINGSSYSTEM", Kind::Text, 4);
    const auto& pop = pop_;
    add("LPR3_KONTAKT", fmt::format("data/raw/external/KONTAKT_{}", year), c, contacts_cost() * 4,
        [=, &pop](RowEmitter& out) -> Status {
          Row row(4);
          return for_each_contact(pop, year, [&](std::int32_t i, int j, const Contact& k) -> Status {
            row[id].set(contact_id_of(year, i, j));
            row[start].set(seconds_of(k.start_day, k.start_second));
            row[slut].set(seconds_of(k.end_day, k.end_second));
            row[system].set("LPR3");
            return out.emit(row, true);
          });
        });
  }

  // The diagnoses of a year's contacts, split between the two layouts by
  // contact: DIAGNOSER for contacts with an even number, DIAGNOSE for odd.
  void lpr3_diagnoses(int year, bool diagnoser) {
    Cols c;
    const auto id = c.add("DW_EK_KONTAKT", Kind::Text, 16);
    // `text` and `system` exist only in the DIAGNOSER layout, and their 0 would otherwise address
    // the contact identifier. They are used only where `diagnoser` holds.
    std::size_t code, type, text = 0, system = 0, invalid;
    if (diagnoser) {
      code = c.add("DIAGNOSEKODE", Kind::Text, 10);
      type = c.add("DIAGNOSETYPE", Kind::Text, 1);
      text = c.add("DIAGNOSETYPE_TEKST", Kind::Text, 16);
      system = c.add("LPRINDBERETNINGSSYSTEM", Kind::Text, 4);
      invalid = c.add("SENERE_AFKRAEFTET", Kind::Text, 3);
      c.add("DIAGNOSEKODE_PARENT", Kind::Text, 10);
      c.add("DIAGNOSETYPE_PARENT", Kind::Text, 1);
    } else {
      code = c.add("DIAG_KODE", Kind::Text, 10);
      type = c.add("DIAG_KODE_TYPE", Kind::Text, 1);
      c.add("DIAG_PARENT_KODE", Kind::Text, 10);
      c.add("DIAG_PARENT_KODE_TYPE", Kind::Text, 1);
      invalid = c.add("SENERE_AFKRAEFTET", Kind::Text, 3);
    }
    const auto width = c.v.size();
    const auto& pop = pop_;
    const auto s = seed();
    add(diagnoser ? "LPR3_DIAGNOSER" : "LPR3_DIAGNOSE",
        fmt::format("data/raw/external/{}_{}", diagnoser ? "DIAGNOSER" : "DIAGNOSE", year), c,
        contacts_cost() * 0.7 * static_cast<double>(width), [=, &pop](RowEmitter& out) -> Status {
          Row row(width);
          return for_each_contact(pop, year, [&](std::int32_t i, int j, const Contact& k) -> Status {
            // plan calls this twice a year, once for each value of `diagnoser`, so the two files
            // together hold every contact once: positions 0 and 2 here, 1 and 3 in the other.
            if ((j % 2 == 0) != diagnoser) return {};
            Rng r(s, Tag::dirt, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(year * 100 + j + 80));
            // One reset per contact is enough: the cells set below are overwritten for each code,
            // and the parent columns stay null throughout.
            for (auto& cell : row) cell.set_null();
            row[id].set(contact_id_of(year, i, j));
            for (std::size_t d = 0; d < k.codes.size(); ++d) {
              const bool dirt = !k.planted || d > 0;
              row[code].set(k.codes[d]);
              row[type].set(d == 0 ? "A" : "B");
              if (diagnoser) {
                row[text].set(d == 0 ? "Aktionsdiagnose" : "Bidiagnose");
                row[system].set("LPR3");
              }
              row[invalid].set("Nej");
              KORVANE_RETURN_IF_ERROR(out.emit(row, true));
              // A planted first code is not repeated, as in lpr2_diag.
              if (dirt && r.chance(0.0005)) KORVANE_RETURN_IF_ERROR(out.emit(row, true));  // a repeated row
            }
            return {};
          });
        });
  }
};

}  // namespace

// The Planner is a temporary that ends with this call, while the returned generators live on with
// their shared family tables and a reference to `pop`.
std::vector<FileSpec> plan_files(const Population& pop, Format format) { return Planner(pop, format).plan(); }

}  // namespace korvane::synth
