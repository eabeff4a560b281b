// Residence from a person's migration (VNDS) events: whether the person counts
// as resident from an index date, and the emigration date that ends it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registers/calendar.h"
#include "registers/records.h"

namespace korvane::registers {

// Scans the person's dated events (undated events take no part) by date,
// list order on ties; codes are classified by the immigration and emigration
// lists (ASCII case ignored), other codes take no part. Events before
// `index_date` only set the state; from it on, the first emigration ends the
// scan unless `allow_reentry` (then the last emigration is kept). Returns
// (eligible resident, emigration date): not eligible when the person had
// already emigrated at that emigration or is emigrated at the end.
std::pair<bool, std::optional<Date>> scan_keyed_code_membership(const std::vector<VndsRecord>& events,
                                                                const Date& index_date,
                                                                const std::vector<std::string>& immigration_codes,
                                                                const std::vector<std::string>& emigration_codes,
                                                                bool allow_reentry);

}  // namespace korvane::registers
