#include "runtime/settings.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/number_format.h"
#include "runtime/text.h"

namespace korvane::settings {
namespace {

// A positive decimal with an optional leading '+', nothing else.
std::optional<std::uint64_t> parse_positive(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s(*text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return v;
}

bool is_legacy(const std::optional<std::string>& text) {
  if (!text || text->size() != 6) return false;
  const char* want = "legacy";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = (*text)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> environment_value(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  return std::string(raw);
}

SasReaderSettings sas_reader_settings() {
  SasReaderSettings s;
  if (auto v = parse_positive(environment_value("SAS7BDAT_PARSE_PAGE_CHUNK"))) s.page_chunk = *v;
  if (auto v = parse_positive(environment_value("SAS7BDAT_PARSE_ROW_BATCH_SIZE"))) s.row_batch_size = *v;
  s.legacy_decode_plan = is_legacy(environment_value("SAS7BDAT_FULLROW_DECODE_PLAN"));
  return s;
}

ConsoleSettings console_settings() {
  ConsoleSettings s;
  const auto no_color = environment_value("NO_COLOR");
  s.no_color_set = no_color.has_value();
  s.no_color_nonempty = no_color && !no_color->empty();
  return s;
}

std::uint64_t sas_parallel_threads() {
  const auto raw = environment_value("TAMSEL_SAS_PARALLEL_THREADS");
  if (!raw || !is_valid_utf8(*raw)) return 8;
  auto value = parse_u64_decimal(trim_unicode(*raw));
  if (!value || *value == 0) return 8;
  return std::min<std::uint64_t>(*value, 64);
}

std::vector<std::string> catalog_files() {
  std::vector<std::string> files = {"quarn_sas.txt", "eksterne_sas.txt"};
  const auto raw = environment_value("TAMSEL_CATALOG_FILES");
  if (!raw || !is_valid_utf8(*raw)) return files;
  std::string_view value(*raw);
  std::size_t start = 0;
  while (start <= value.size()) {
    const auto pos = value.find(';', start);
    auto piece = trim_unicode(value.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (!piece.empty()) files.emplace_back(piece);
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return files;
}

bool flag(std::string_view name) {
  const auto raw = environment_value(name);
  if (!raw || !is_valid_utf8(*raw)) return false;
  const std::string v = ascii_lower(trim_unicode(*raw));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool verbose_paths() { return flag("TAMSEL_VERBOSE_PATHS") || flag("PIPELINE_VERBOSE_PATHS"); }

}  // namespace korvane::settings
