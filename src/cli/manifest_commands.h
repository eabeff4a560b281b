// manifest-inspect and manifest-diff: a stage manifest printed in a
// normalised form (members sorted by key, two-space indent), and every
// difference between two JSON files as one line naming its JSON path.
// Both read their input as plain JSON, whatever its schema version.
#pragma once

#include <string>
#include <vector>

#include "cli/runners.h"
#include "stage/json_text.h"

namespace korvane::cli {

// Appends the difference lines of `left` and `right` found at `path`:
// "{path}: added (right={})", "{path}: removed (left={})",
// "{path}: left={} right={}", values in compact JSON. Arrays are compared
// by position, objects by the union of their keys in ascending order.
void diff_json_values(const std::string& path, const json::Value& left, const json::Value& right,
                      std::vector<std::string>& lines);

// The normalised text of a manifest document.
std::string manifest_inspect_text(const json::Value& value);

}  // namespace korvane::cli
