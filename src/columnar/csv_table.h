// The whole text of a small CSV report table: the header (the row type's field
// names) written with the first record, so a table without records is empty
// text; every field quoted only where it needs it; a line feed after every
// record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace korvane::columnar {

// Fails when a record's field count differs from the header's, with the text
// "CSV write error for row type `{type_name}`: found record with {n} fields,
// but the previous record has {m} fields".
Result<std::string> render_csv_table(std::string_view type_name, const std::vector<std::string>& header,
                                     const std::vector<std::vector<std::string>>& records);

}  // namespace korvane::columnar
