/*
 * Builds the synthetic population in passes over one person table. A parallel pass draws birth,
 * sex, arrival and the later events of each life; the parent pass then searches women and men
 * sorted by birth, so it can start only when births and residence are settled. A last, serial pass
 * plants diagnoses, sharing one cursor over the codes and filling lists that the patient-register
 * files search by person. Draws come from streams keyed by seed, tag and index, so thread
 * scheduling does not alter them, while adding or moving a draw changes those after it in its
 * stream.
 */
#include "synth/model.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "runtime/date.h"
#include "synth/random.h"

namespace korvane::synth {

std::string_view format_extension(Format format) {
  switch (format) {
    case Format::Sas7bdat: return "sas7bdat";
    case Format::Parquet: return "parquet";
    case Format::Csv: return "csv";
  }
  return "sas7bdat";
}

std::int32_t day_of(int year, unsigned month, unsigned day) {
  return static_cast<std::int32_t>(days_from_civil(year, month, day));
}

// A day that does not convert gives year 0, so code that may hold kNoDay has to test for it first.
int year_of(std::int32_t day) {
  const auto d = civil_from_days(day);
  return d ? d->year : 0;
}

std::string iso_date(std::int32_t day) {
  const auto d = civil_from_days(day);
  return d ? d->to_string() : std::string();
}

std::int32_t add_years(std::int32_t day, int years) {
  const auto d = civil_from_days(day);
  if (!d) return day;
  const int y = d->year + years;
  unsigned dd = d->day;
  // 2004-02-29 plus 6 years gives 2010-02-28, plus 4 gives 2008-02-29. Negative `years` work the
  // same way, and the parent search relies on that.
  if (d->month == 2 && dd == 29 && !is_leap_year(y)) dd = 28;
  return day_of(y, d->month, dd);
}

int age_on(std::int32_t birth, std::int32_t day) {
  const auto b = civil_from_days(birth);
  const auto t = civil_from_days(day);
  if (!b || !t) return 0;
  int age = t->year - b->year;
  // Born 2000-06-15, a person is 5 on 2006-06-14 and 6 the day after. Someone born on 29 February
  // turns a year older on 1 March of a common year.
  if (t->month < b->month || (t->month == b->month && t->day < b->day)) --age;
  return age;
}

bool Person::resident(std::int32_t day) const {
  // Residence is half-open: the days of entry and return count, the days of death and emigration
  // do not. Death is tested before emigration so that a return cannot revive a dead person.
  if (day < entry()) return false;
  if (death != kNoDay && day >= death) return false;
  if (emigration != kNoDay && day >= emigration) return return_day != kNoDay && day >= return_day;
  return true;
}

std::string pnr_text(std::uint64_t pnr) { return fmt::format("{:010}", pnr); }

const std::vector<Category>& categories() {
  // The position in this table is the category number stored with each planted diagnosis, so
  // reordering rows renumbers them. Codes stand here without the leading "D" that the registers
  // write. A pattern may have no bracket, as "D762" and "J47" show.
  static const std::vector<Category> table = {
      {"blood_disorders",
       {"D55", "D56", "D57", "D58", "D59", "D60", "D61", "D64", "D65", "D66", "D67", "D68", "D69", "D70", "D71", "D72",
        "D73", "D76"},
       {"D61[0389]", "D762"}},
      {"cardiovascular", {"I27", "I42", "I43", "I50", "I81", "I82", "I83"}, {}},
      {"congenital",
       {"P27", "Q01", "Q02", "Q03", "Q04", "Q05", "Q06", "Q07", "Q20", "Q21", "Q22", "Q23", "Q24", "Q25", "Q26", "Q27",
        "Q28", "Q30", "Q31", "Q32", "Q33", "Q34", "Q35", "Q36", "Q37", "Q38", "Q39", "Q40", "Q41", "Q42", "Q43", "Q44",
        "Q45", "Q60", "Q61", "Q62", "Q63", "Q64", "Q77", "Q78", "Q79", "Q80", "Q81", "Q82", "Q83", "Q84", "Q85", "Q86",
        "Q87", "Q89"},
       {}},
      {"endocrine",
       {"E22", "E23", "E24", "E25", "E26", "E27", "E31", "E34", "E70", "E71", "E72", "E73", "E74", "E75", "E76", "E77",
        "E78", "E79", "E80", "E83", "E84", "E85", "E88"},
       {}},
      {"gastrointestinal",
       {"K50", "K51", "K73", "K74", "K86", "K87", "K90"},
       {"K50[012345678]", "K51[012345678]", "K74[0123456]"}},
      {"immune_system", {"D80", "D81", "D82", "D83", "D84", "D86", "D89"}, {"D8[012]"}},
      {"musculoskeletal",
       {"M05", "M06", "M07", "M08", "M09", "M30", "M31", "M32", "M33", "M34", "M35", "M40", "M41", "M42", "M43", "M45",
        "M46"},
       {"M05[0123489]", "M06[0123489]", "M32[18]", "M33[012]", "M34[0189]"}},
      {"neurological",
       {"F84", "G11", "G12", "G13", "G23", "G24", "G25", "G31", "G40", "G41", "G70", "G71", "G72", "G80", "G81", "G82"},
       {"G11[01234789]", "G12[012345]", "G23[123]", "G24[01345]", "G40[0123456789]", "G41[0129]"}},
      {"renal",
       {"N01", "N02", "N03", "N04", "N05", "N06", "N07", "N08", "N11", "N12", "N13", "N14", "N15", "N16", "N18", "N19",
        "N20", "N21", "N22", "N23", "N24", "N25", "N26", "N27", "N28", "N29"},
       {"N18[12345]"}},
      {"respiratory",
       {"J41", "J42", "J43", "J44", "J45", "J47", "J60", "J61", "J62", "J63", "J64", "J65", "J66", "J67", "J68", "J69",
        "J70", "J84", "J96"},
       {"J43[012]", "J44[019]", "J47", "J84[189]"}},
  };
  return table;
}

const std::vector<std::string_view>& unrelated_codes() {
  // Frequent contact reasons in children and adults, none in a category
  // (E10 and Q90 look close to category codes but are not in one).
  static const std::vector<std::string_view> codes = {
      "DJ069", "DJ209", "DJ189", "DA099", "DR509", "DR104", "DS099", "DS525", "DS934", "DT141", "DZ038", "DZ001",
      "DZ768", "DH669", "DH650", "DL209", "DL309", "DB349", "DR069", "DR111", "DP599", "DP073", "DP220", "DO800",
      "DO700", "DZ370", "DE109", "DE119", "DQ909", "DI109", "DI219", "DI639", "DC509", "DC349", "DF329", "DF100",
      "DM179", "DM545", "DK359", "DK800", "DN390", "DN309", "DR074", "DS720", "DZ515", "DZ048", "DZ092", "DZ713"};
  return codes;
}

namespace {

// Chance of dying within one calendar year. For adults it grows exponentially: at 80 the exponent
// is -10.5 + 7.6 = -2.9, about 0.055; the cap of 0.4 takes effect from about age 101.
double death_hazard(int age, bool birth_year) {
  if (age <= 0) return birth_year ? 0.0035 : 0.0004;
  if (age < 5) return 0.00022;
  if (age < 15) return 0.0001;
  return std::min(0.4, std::exp(-10.5 + 0.095 * age));
}

double emigration_rate(int age) {
  if (age < 18) return 0.003;
  if (age < 40) return 0.008;
  return 0.0025;
}

constexpr std::uint16_t kMunicipalities[] = {
    101, 147, 151, 153, 155, 157, 159, 161, 163, 165, 167, 169, 173, 175, 183, 185, 187, 190, 201, 210,
    217, 219, 223, 230, 240, 250, 253, 259, 260, 265, 269, 270, 306, 316, 320, 326, 329, 330, 336, 340,
    350, 360, 370, 376, 390, 400, 410, 420, 430, 440, 450, 461, 479, 480, 482, 492, 510, 530, 540, 550,
    561, 563, 573, 575, 580, 607, 615, 621, 630, 657, 661, 665, 671, 706, 707, 710, 727, 730, 740, 741,
    746, 751, 756, 760, 766, 773, 779, 787, 791, 810, 813, 820, 825, 840, 846, 849, 851, 860};

// Walks the calendar years and sets at most one death, one emigration and one return. Birth and
// arrival must be set before the call, because entry() decides where the walk starts. Nobody dies
// while abroad: a person who does not come back gets no death date.
void live(Person& p, Rng& r, std::int32_t first, std::int32_t last) {
  const int y0 = std::max(year_of(first), year_of(p.entry()));
  const int y1 = year_of(last);
  bool abroad = false;
  for (int y = y0; y <= y1; ++y) {
    const std::int32_t jan1 = day_of(y, 1, 1);
    const std::int32_t dec31 = day_of(y, 12, 31);
    std::int32_t start = std::max(jan1, p.entry());
    if (abroad) {
      // Years spent wholly abroad take no draws. In the year of return the start moves to the
      // return day, so a death drawn that year cannot fall before it.
      if (p.return_day == kNoDay || p.return_day > dec31) continue;
      abroad = false;
      start = std::max(start, p.return_day);
    }
    if (start > dec31) continue;
    const int age = age_on(p.birth, start);
    // A child who arrived from abroad is left out of the high first-year hazard.
    const bool birth_year = year_of(p.birth) == y && p.arrival == kNoDay;
    if (r.chance(death_hazard(age, birth_year))) {
      if (birth_year) {
        const double u = r.uniform();
        // Cubing the draw crowds deaths towards birth: u = 0.5 gives 364 * 0.125, so day 45. The
        // result is cut off at 31 December because only this year's death is being drawn.
        p.death = std::min(dec31, p.birth + static_cast<std::int32_t>(364.0 * u * u * u));
      } else {
        p.death = static_cast<std::int32_t>(r.between(start, dec31));
      }
      if (p.death < start) p.death = start;
      if (p.death == p.birth && birth_year) p.death = p.birth;  // a death on the day of birth
      return;
    }
    if (p.emigration == kNoDay && r.chance(emigration_rate(age))) {
      p.emigration = static_cast<std::int32_t>(r.between(std::min(start + 1, dec31), dec31));
      abroad = true;
      if (r.chance(0.35)) {
        const std::int32_t back = p.emigration + static_cast<std::int32_t>(r.between(200, 6 * 365));
        // A return after the extract's last day is dropped, and the person then counts as gone for
        // good.
        if (back <= last) p.return_day = back;
      }
    }
  }
}

}  // namespace

std::int32_t Population::first_day() const { return day_of(options.first_year, 1, 1); }
std::int32_t Population::last_day() const { return day_of(options.last_year, 12, 31); }

Population build_population(const Options& options) {
  Population pop;
  pop.options = options;
  const std::int64_t n = std::max<std::int64_t>(options.persons, 0);
  pop.persons.resize(static_cast<std::size_t>(n));
  const std::int32_t first = pop.first_day();
  const std::int32_t last = pop.last_day();
  const int years = options.last_year - options.first_year + 1;
  // The default 31 years give 0.3255; the cap of 0.6 is reached at 58 years.
  const double p_child = std::min(0.6, 0.0105 * years);
  const std::uint64_t seed = options.seed;

  // Persons: each from its own stream.
  tbb::parallel_for(std::int64_t{0}, n, [&](std::int64_t i) {
    Person& p = pop.persons[static_cast<std::size_t>(i)];
    Rng r(seed, Tag::person, static_cast<std::uint64_t>(i));
    // The multiplier shares no factor with 9000000000, so different indices give different numbers
    // as long as the 64-bit sum does not wrap. Adding 1000000000 afterwards keeps ten digits and a
    // non-zero first one. With seed 1, index 0 becomes 1123457766.
    p.pnr = (static_cast<std::uint64_t>(i) * 2654435761ULL + seed * 977ULL + 123456789ULL) % 9000000000ULL +
            1000000000ULL;
    if (r.chance(p_child)) {
      p.birth = static_cast<std::int32_t>(r.between(first, last));
      if (r.chance(0.02)) {
        const std::int32_t arrival = p.birth + static_cast<std::int32_t>(r.between(30, 6 * 365));
        if (arrival <= last) p.arrival = arrival;
      }
    } else {
      const double u = r.uniform();
      // 85% of the ages spread evenly over 0 to 75; the rest lie between 75 and 100, squared so
      // that they thin out upwards. u = 0.425 gives 37.5 years and u = 0.925 gives 81.25.
      const double age = u < 0.85 ? u / 0.85 * 75.0 : 75.0 + 25.0 * ((u - 0.85) / 0.15) * ((u - 0.85) / 0.15);
      // Starting from the day before the extract keeps these persons out of is_child even at age
      // 0.
      p.birth = first - 1 - static_cast<std::int32_t>(age * 365.2425);
      if (r.chance(0.10)) p.arrival = static_cast<std::int32_t>(r.between(first, last));
    }
    p.sex = r.chance(0.513) ? 1 : 2;
    p.municipality = kMunicipalities[r.below(std::size(kMunicipalities))];
    live(p, r, first, last);
  });

  // Parents of the children born in Denmark in the extract's years.
  std::vector<std::int32_t> women, men;
  for (std::int64_t i = 0; i < n; ++i) {
    (pop.persons[static_cast<std::size_t>(i)].sex == 2 ? women : men).push_back(static_cast<std::int32_t>(i));
  }
  auto by_birth = [&](std::int32_t a, std::int32_t b) {
    const auto& pa = pop.persons[static_cast<std::size_t>(a)];
    const auto& pb = pop.persons[static_cast<std::size_t>(b)];
    // The index breaks ties, which std::sort needs here to give one fixed order for persons born
    // on the same day.
    return pa.birth != pb.birth ? pa.birth < pb.birth : a < b;
  };
  std::sort(women.begin(), women.end(), by_birth);
  std::sort(men.begin(), men.end(), by_birth);
  // A random person of `group` born in [lo, hi], resident on `day` when possible.
  auto pick = [&](const std::vector<std::int32_t>& group, std::int32_t lo, std::int32_t hi, std::int32_t day,
                  Rng& r) -> std::int32_t {
    auto begin = std::lower_bound(group.begin(), group.end(), lo, [&](std::int32_t idx, std::int32_t v) {
      return pop.persons[static_cast<std::size_t>(idx)].birth < v;
    });
    auto end = std::upper_bound(begin, group.end(), hi, [&](std::int32_t v, std::int32_t idx) {
      return v < pop.persons[static_cast<std::size_t>(idx)].birth;
    });
    const auto count = static_cast<std::uint64_t>(end - begin);
    if (count == 0) return -1;
    std::int32_t chosen = -1;
    // Up to eight draws look for someone resident on `day`; if all miss, the result is -1 even
    // though a resident may exist. With kNoDay the first draw is taken as it is.
    for (int tries = 0; tries < 8; ++tries) {
      chosen = *(begin + static_cast<std::ptrdiff_t>(r.below(count)));
      if (day == kNoDay || pop.persons[static_cast<std::size_t>(chosen)].resident(day)) return chosen;
    }
    return day == kNoDay ? chosen : -1;
  };
  tbb::parallel_for(std::int64_t{0}, n, [&](std::int64_t i) {
    Person& child = pop.persons[static_cast<std::size_t>(i)];
    // Each iteration writes only its own child's parent fields and reads births and residence that
    // no longer change, which is what allows the parallel loop.
    if (!pop.is_child(child) || child.arrival != kNoDay) return;
    Rng r(seed, Tag::parents, static_cast<std::uint64_t>(i));
    const std::int32_t b = child.birth;
    const std::int32_t mother = pick(women, add_years(b, -44), add_years(b, -18), b, r);
    if (mother < 0) return;
    child.mother = mother;
    if (r.chance(0.03)) return;  // father unknown
    const std::int32_t mb = pop.persons[static_cast<std::size_t>(mother)].birth;
    // The stream is keyed by the mother, so all her children draw the same partner and siblings
    // share a father. The search passes kNoDay because a residence test on the child's birthday
    // could give each sibling another man.
    Rng partner(seed, Tag::partner, static_cast<std::uint64_t>(mother));
    std::int32_t father = -1;
    if (r.chance(0.85)) father = pick(men, add_years(mb, -9), add_years(mb, 2), kNoDay, partner);
    // The fallback uses the child's own stream, so here siblings may get different fathers. It can
    // also fail and leave -1.
    if (father < 0) father = pick(men, add_years(b, -55), add_years(b, -18), b, r);
    child.father = father;
  });

  // Planted diagnoses. Children are taken in index order so that the planted
  // codes walk through every code and pattern of every category in turn.
  struct Entry {
    int category;
    std::string_view code;
    bool pattern;
  };
  // Patterns first, then the codes category by category in turns, so that
  // even a small extract reaches every category and every pattern.
  std::vector<Entry> entries;
  const int category_count = static_cast<int>(categories().size());
  for (int c = 0; c < category_count; ++c) {
    for (auto pattern : categories()[static_cast<std::size_t>(c)].patterns) entries.push_back({c, pattern, true});
  }
  // Round k adds the k-th code of each category that still has one, and the loop ends with the
  // first round that adds nothing.
  for (std::size_t k = 0;; ++k) {
    bool any = false;
    for (int c = 0; c < category_count; ++c) {
      const auto& codes = categories()[static_cast<std::size_t>(c)].codes;
      if (k < codes.size()) {
        entries.push_back({c, codes[k], false});
        any = true;
      }
    }
    if (!any) break;
  }
  std::size_t next_entry = 0;
  auto make_code = [](const Entry& e, Rng& r) {
    std::string core;
    for (std::size_t k = 0; k < e.code.size(); ++k) {
      // A bracket stands for one character from its set: "D61[0389]" can become D610, D613, D618
      // or D619. The bracket must be closed in the table.
      if (e.code[k] == '[') {
        const std::size_t close = e.code.find(']', k);
        const std::string_view set = e.code.substr(k + 1, close - k - 1);
        core += set[r.below(set.size())];
        k = close;
      } else {
        core += e.code[k];
      }
    }
    if (core.size() < 4 && r.chance(0.7)) core += static_cast<char>('0' + r.below(10));
    // The register's form: a "D" before the code, sometimes lower case, with
    // a full stop, blanks around it or without the "D".
    std::string code = "D" + core;
    // One draw picks the spelling: K501 becomes "dk501", "DK50.1", " DK501 " or "K501", and in 79%
    // of cases "DK501". A three-character code has no place for the full stop, so its share of
    // that band falls through to the blanks.
    const double u = r.uniform();
    if (u < 0.08) {
      for (char& ch : code) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else if (u < 0.13 && code.size() > 4) {
      code = code.substr(0, 4) + "." + code.substr(4);
    } else if (u < 0.17) {
      code = " " + code + " ";
    } else if (u < 0.21) {
      code = core;
    }
    return code;
  };
  // The loop must stay serial: next_entry passes from child to child, and late_contact has to grow
  // in ascending index order for the binary search in contacts_of.
  for (std::int64_t i = 0; i < n; ++i) {
    const Person& p = pop.persons[static_cast<std::size_t>(i)];
    const auto person = static_cast<std::int32_t>(i);
    if (!pop.is_child(p)) {
      // Older persons: a few leave or die and still have a contact afterwards.
      if ((p.death != kNoDay || (p.emigration != kNoDay && p.return_day == kNoDay))) {
        Rng r(seed, Tag::dirt, static_cast<std::uint64_t>(i));
        if (r.chance(0.02)) pop.late_contact.push_back(person);
      }
      continue;
    }
    Rng r(seed, Tag::plants, static_cast<std::uint64_t>(i));
    const std::int32_t sixth = add_years(p.birth, 6);
    // `end` is exclusive. It is the earliest of the sixth birthday, the day after the extract,
    // death and emigration, so time after a return is not used for planting.
    std::int32_t end = std::min(sixth, last + 1);
    if (p.death != kNoDay) end = std::min(end, p.death);
    if (p.emigration != kNoDay) end = std::min(end, p.emigration);
    const std::int32_t start = p.entry();
    if (end > start && r.chance(0.07)) {
      const int wanted = r.chance(0.25) ? 2 : 1;
      for (int k = 0; k < wanted; ++k) {
        const Entry& e = entries[next_entry++ % entries.size()];
        const int events = 1 + r.poisson(0.8);
        for (int ev = 0; ev < events; ++ev) {
          pop.planted.push_back({person, static_cast<std::int32_t>(r.between(start, end - 1)), make_code(e, r), e.category});
        }
      }
    }
    // Codes of a category after the sixth birthday: not an outcome by age six.
    std::int32_t later_end = std::min(add_years(p.birth, 10), last + 1);
    if (p.death != kNoDay) later_end = std::min(later_end, p.death);
    if (p.emigration != kNoDay) later_end = std::min(later_end, p.emigration);
    // `sixth >= start` leaves out children who arrived after their sixth birthday, whose range
    // would otherwise begin before they lived here. The entry is drawn at random and does not
    // advance the shared cursor.
    if (later_end > sixth && sixth >= start && r.chance(0.05)) {
      const Entry& e = entries[r.below(entries.size())];
      pop.planted.push_back({person, static_cast<std::int32_t>(r.between(sixth, later_end - 1)), make_code(e, r), e.category});
    }
    if ((p.death != kNoDay || p.emigration != kNoDay) && r.chance(0.05)) pop.late_contact.push_back(person);
  }
  // contacts_of finds a person's diagnoses by binary search in this order.
  std::stable_sort(pop.planted.begin(), pop.planted.end(), [](const PlantedDiagnosis& a, const PlantedDiagnosis& b) {
    return a.person != b.person ? a.person < b.person : a.day < b.day;
  });
  return pop;
}

}  // namespace korvane::synth
