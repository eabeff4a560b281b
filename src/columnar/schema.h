// Table schemas: named, typed, nullable fields with key-value metadata.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/types.h"

namespace korvane::columnar {

using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

// A field costs little beyond its name (a schema may have a million): its
// type holds no text of its own and its metadata, rarely present, is shared.
struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  std::shared_ptr<const KeyValueMetadata> metadata;  // null when the field has none
};

class Schema {
 public:
  Schema() = default;
  explicit Schema(std::vector<Field> fields, KeyValueMetadata metadata = {})
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

  const std::vector<Field>& fields() const { return fields_; }
  const Field& field(std::size_t i) const { return fields_[i]; }
  std::size_t num_fields() const { return fields_.size(); }
  const KeyValueMetadata& metadata() const { return metadata_; }

  // Position of the first field named exactly `name`.
  std::optional<std::size_t> field_index(std::string_view name) const;
  // Value of a schema metadata key.
  std::optional<std::string> metadata_value(std::string_view key) const;

 private:
  std::vector<Field> fields_;
  KeyValueMetadata metadata_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

inline SchemaPtr make_schema(std::vector<Field> fields, KeyValueMetadata metadata = {}) {
  return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

}  // namespace korvane::columnar
