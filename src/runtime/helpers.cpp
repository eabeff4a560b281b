/*
 * Labels sex codes, sorts values into three classes by two code lists, and passes on the
 * configured thread count.
 */
#include "runtime/helpers.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/number_format.h"
#include "runtime/text.h"
#include "runtime/settings.h"

namespace korvane {

std::uint64_t sas_parallel_threads() { return settings::sas_parallel_threads(); }

std::string sex_label(std::optional<std::int32_t> code) {
  if (code == 1) return "male";
  if (code == 2) return "female";
  return "unknown";
}

std::uint8_t classify_by_code_lists(const std::optional<std::string_view>& value,
                                    const std::vector<std::string>& first, const std::vector<std::string>& second) {
  if (!value) return 2;
  // The first list is searched before the second, so a value found in both gives 0.
  for (const auto& entry : first) {
    if (ascii_iequals(entry, *value)) return 0;
  }
  for (const auto& entry : second) {
    if (ascii_iequals(entry, *value)) return 1;
  }
  return 2;
}

}  // namespace korvane
