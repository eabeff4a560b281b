// Record tables: the CSV form of the analysis step's own tables. One record a
// line, the header (the record type's field names) written with the first
// record, so a table without records is an empty file; doubles in their
// shortest round-trip form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/error.h"

namespace korvane::lca {

// One field value: absent (empty field), text, count, boolean or double.
using RecordValue = std::variant<std::monostate, std::string, std::uint64_t, bool, double>;
using Record = std::vector<RecordValue>;

// The text of one field as written (before CSV quoting).
std::string record_value_text(const RecordValue& value);

// The whole table text: the header and every record, or "" without records.
// Fails when a record has a different field count than the header; the cause
// names `type_name` ("CSV write error for row type `...`: ...").
Result<std::string> render_record_table(std::string_view type_name, const std::vector<std::string>& header,
                                        const std::vector<Record>& records);

// Creates the parent folder when missing and writes the table in one piece;
// the error is the cause text alone (the system's, or the CSV write error).
Status write_record_table(const std::filesystem::path& path, std::string_view type_name,
                          const std::vector<std::string>& header, const std::vector<Record>& records);

}  // namespace korvane::lca
