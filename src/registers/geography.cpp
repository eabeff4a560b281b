/*
 * Normalises municipality and region texts through tables parsed once from stored code lists.
 * Building resolves the known codes under each of the four versions into flat arrays, so recoding
 * a row takes parsing its code, choosing a version and a single array read. When a row has no
 * usable municipality code, or its code has no region, the region text already in the row is
 * normalised instead. Codes are held to 16 bits, which keeps the array indexing in bounds.
 */
#include "registers/geography.h"

#include <mutex>

#include "registers/text.h"

namespace korvane::registers {
namespace {

// Fills `t` in place: its flat region table is too large for a thread's stack.
void build_tables(GeographyTables& t) {
  // The order of the texts is fixed: 0 to 3 are the municipality lists, 4 to 6 the county lists of
  // versions 1 to 3, and 7 the region list of version 4. The limits passed to the parser make the
  // narrowing casts below lossless.
  const auto& texts = geography_texts();
  for (std::size_t v = 0; v < 4; ++v) {
    for (const auto& [code, number] : parse_proc_format(texts[v].text, 65535)) {
      (void)number;
      t.municipalities[v].insert(code);
    }
  }
  for (std::size_t v = 0; v < 3; ++v) {
    for (const auto& [code, county] : parse_proc_format(texts[4 + v].text, 65535)) {
      t.counties[v][code] = static_cast<std::uint16_t>(county);
    }
  }
  for (const auto& [code, region] : parse_proc_format(texts[7].text, 255)) {
    t.regions[code] = static_cast<std::uint8_t>(region);
  }
  // Only codes some list knows can have a region: every other stays none.
  std::unordered_set<std::uint16_t> known;
  for (const auto& list : t.municipalities) known.insert(list.begin(), list.end());
  for (const auto& list : t.counties) {
    for (const auto& entry : list) known.insert(entry.first);
  }
  for (const auto& entry : t.regions) known.insert(entry.first);
  for (auto& by_code : t.region_of) by_code.fill(GeographyTables::kNoRegion);
  for (const std::uint16_t code : known) {
    for (int asked = 1; asked <= 4; ++asked) {
      int v = asked;
      if (!t.municipalities[v - 1].contains(code)) {
        int holder = 0, holders = 0;
        for (int k = 1; k <= 4; ++k) {
          if (t.municipalities[k - 1].contains(code)) holder = k, ++holders;
        }
        // A code moves only when exactly one list holds it: asked under version 4 but found in
        // list 2 alone, it takes its region through the county of version 2. With no holder or
        // several, the asked version stands.
        if (holders == 1) v = holder;
      }
      std::optional<std::uint8_t> region;
      if (v <= 3) {
        const auto& counties = t.counties[v - 1];
        if (auto it = counties.find(code); it != counties.end()) region = county_region(it->second);
      } else if (auto it = t.regions.find(code); it != t.regions.end()) {
        region = it->second;
      }
      if (region) t.region_of[asked - 1][code] = *region;
    }
  }
}

std::optional<std::string> trimmed_or_absent(const std::string& text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A stored version outside 1 to 4 is ignored and the reference year decides, so 2005 gives 2 and
// 2007 gives 4.
int version_for(const GeographyFields& row) {
  if (row.version && *row.version >= 1 && *row.version <= 4) return *row.version;
  const std::int64_t y = year_of(row.reference_date);
  if (y <= 2002) return 1;
  if (y <= 2005) return 2;
  if (y == 2006) return 3;
  return 4;
}

// `out` = the decimal digits of `n`, in the room the text already has.
void assign_number(std::optional<std::string>& out, std::uint32_t n) {
  char digits[10];
  char* end = digits + sizeof digits;
  char* p = end;
  // Runs at least once, so 0 is written as "0"; ten digits are room for the largest 32-bit number.
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  if (!out) out.emplace();
  out->assign(p, end);
}

// Region numbers are tried before county numbers: "083" becomes "83", "14" becomes "84" as a
// county, and "99" stays as its trimmed text. Blank text becomes none.
void region_fallback(std::optional<std::string>& region) {
  if (!region) return;
  const auto r = parse_digits_u32(*region);
  if (r && *r >= 81 && *r <= 85) {
    region = std::to_string(*r);
  } else if (r && county_region(*r)) {
    region = std::to_string(*county_region(*r));
  } else {
    region = trimmed_or_absent(*region);
  }
}

}  // namespace

std::optional<std::uint16_t> parse_digits_u32(std::string_view text) {
  const std::string_view t = trim_ws(text);
  std::uint32_t value = 0;
  bool any = false;
  for (char c : t) {
    if (c < '0' || c > '9') continue;
    any = true;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the next multiplication cannot overflow 32 bits. Other
    // characters are skipped, so "1-01" reads as 101.
    if (value > 65535) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::unordered_map<std::uint16_t, std::uint32_t> parse_proc_format(std::string_view bytes, std::uint32_t max_value) {
  std::unordered_map<std::uint16_t, std::uint32_t> out;
  const std::string text = utf8_lossy(bytes);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto code = parse_digits_u32(line.substr(0, eq));
    if (!code) continue;
    std::string_view label = trim_ws_start(line.substr(eq + 1));
    if (!label.starts_with('\'')) continue;
    label.remove_prefix(1);
    std::uint64_t number = 0;
    std::size_t digits = 0;
    bool too_large = false;
    while (digits < label.size() && label[digits] >= '0' && label[digits] <= '9') {
      number = number * 10 + static_cast<std::uint64_t>(label[digits] - '0');
      // The flag stays set, so a run of digits long enough to wrap `number` is still refused.
      if (number > max_value) too_large = true;
      ++digits;
    }
    if (digits == 0 || too_large) continue;
    // A line such as 0101 = '84 x' stores 84 under 101; a code listed twice keeps its last valid
    // number.
    out[*code] = static_cast<std::uint32_t>(number);
  }
  return out;
}

std::optional<std::uint8_t> county_region(std::uint16_t county) {
  switch (county) {
    case 11: case 12: case 13: case 14: case 23: case 88: return 84;
    case 21: case 22: return 85;
    case 24: case 31: case 32: case 33: return 83;
    case 34: case 35: case 36: return 82;
    case 37: return 81;
    default: return std::nullopt;
  }
}

const GeographyTables& geography_tables() {
  // Built once, thread-safe; never destroyed, as rows may be recoded during teardown.
  static const GeographyTables* tables = [] {
    auto* t = new GeographyTables();
    build_tables(*t);
    return t;
  }();
  return *tables;
}

// `row` is a copy, but its municipality and region are references, so the writes reach the
// caller's record.
void recode_geography(GeographyFields row) {
  const GeographyTables& tables = geography_tables();
  if (!row.municipality) {
    region_fallback(row.region);
    return;
  }
  const auto code = parse_digits_u32(*row.municipality);
  if (!code) {
    row.municipality = trimmed_or_absent(*row.municipality);
    region_fallback(row.region);
    return;
  }
  assign_number(row.municipality, *code);
  if (const std::uint16_t region = tables.region_of[version_for(row) - 1][*code]; region != GeographyTables::kNoRegion) {
    assign_number(row.region, region);
  } else {
    region_fallback(row.region);
  }
}

}  // namespace korvane::registers
