#include "runtime/helpers.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/number_format.h"
#include "runtime/text.h"

namespace korvane {

std::uint64_t sas_parallel_threads() {
  const char* raw = std::getenv("TAMSEL_SAS_PARALLEL_THREADS");
  if (raw == nullptr || !is_valid_utf8(raw)) return 8;
  auto value = parse_u64_decimal(trim_unicode(raw));
  if (!value || *value == 0) return 8;
  return std::min<std::uint64_t>(*value, 64);
}

std::string sex_label(std::optional<std::int32_t> code) {
  if (code == 1) return "male";
  if (code == 2) return "female";
  return "unknown";
}

std::uint8_t classify_by_code_lists(const std::optional<std::string_view>& value,
                                    const std::vector<std::string>& first, const std::vector<std::string>& second) {
  if (!value) return 2;
  for (const auto& entry : first) {
    if (ascii_iequals(entry, *value)) return 0;
  }
  for (const auto& entry : second) {
    if (ascii_iequals(entry, *value)) return 1;
  }
  return 2;
}

}  // namespace korvane
