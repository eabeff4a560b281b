#include "registers/geography.h"

#include <mutex>

#include "registers/text.h"

namespace korvane::registers {
namespace {

GeographyTables build_tables() {
  GeographyTables t;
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
  return t;
}

std::optional<std::string> trimmed_or_absent(const std::string& text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

int version_for(const GeographyFields& row) {
  if (row.version && *row.version >= 1 && *row.version <= 4) return *row.version;
  const std::int64_t y = year_of(row.reference_date);
  if (y <= 2002) return 1;
  if (y <= 2005) return 2;
  if (y == 2006) return 3;
  return 4;
}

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
      if (number > max_value) too_large = true;
      ++digits;
    }
    if (digits == 0 || too_large) continue;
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
  static const GeographyTables tables = build_tables();  // built once, thread-safe
  return tables;
}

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
  int v = version_for(row);
  if (!tables.municipalities[v - 1].contains(*code)) {
    int holder = 0, holders = 0;
    for (int k = 1; k <= 4; ++k) {
      if (tables.municipalities[k - 1].contains(*code)) holder = k, ++holders;
    }
    if (holders == 1) v = holder;
  }
  row.municipality = std::to_string(*code);
  std::optional<std::uint8_t> region;
  if (v <= 3) {
    const auto& counties = tables.counties[v - 1];
    if (auto it = counties.find(*code); it != counties.end()) region = county_region(it->second);
  } else if (auto it = tables.regions.find(*code); it != tables.regions.end()) {
    region = it->second;
  }
  if (region) {
    row.region = std::to_string(*region);
  } else {
    region_fallback(row.region);
  }
}

}  // namespace korvane::registers
