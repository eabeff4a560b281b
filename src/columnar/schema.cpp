/*
 * Looks up fields and metadata by a linear scan with exact comparison; among duplicates the first
 * wins, and a missing name gives nullopt.
 */
#include "columnar/schema.h"

namespace korvane::columnar {

std::optional<std::size_t> Schema::field_index(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return i;
  }
  return std::nullopt;
}

std::optional<std::string> Schema::metadata_value(std::string_view key) const {
  for (const auto& [k, v] : metadata_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace korvane::columnar
