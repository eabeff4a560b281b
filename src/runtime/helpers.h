// Small helpers shared by readers and steps: the SAS7BDAT scan thread count,
// sex labels and the three-way code-list classification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// TAMSEL_SAS_PARALLEL_THREADS, trimmed, read as an unsigned decimal
// (optional "+"); unset, unreadable or 0 gives 8; capped at 64. Reads the
// environment at every call.
std::uint64_t sas_parallel_threads();

// 1 -> "male", 2 -> "female", anything else or nothing -> "unknown".
std::string sex_label(std::optional<std::int32_t> code);

// 0 when the value equals an entry of the first list (ASCII case ignored,
// nothing trimmed), else 1 when it equals one of the second, else 2 (also
// for no value).
std::uint8_t classify_by_code_lists(const std::optional<std::string_view>& value,
                                    const std::vector<std::string>& first, const std::vector<std::string>& second);

}  // namespace korvane
