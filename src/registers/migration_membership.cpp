/*
 * Replays one person's dated events in date order through a small state machine and turns where it
 * ends into an eligibility flag and an emigration date. Sorting works on pointers into the
 * caller's list, so that list keeps its order. Events before the index date just move the state,
 * while later ones can also settle the answer.
 */
#include "registers/migration_membership.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "runtime/helpers.h"

namespace korvane::registers {

namespace {
enum class MigrationState : std::uint8_t { Unclassified, Immigrated, Emigrated };
}  // namespace

std::pair<bool, std::optional<Date>> scan_keyed_code_membership(const std::vector<VndsRecord>& events,
                                                                const Date& index_date,
                                                                const std::vector<std::string>& immigration_codes,
                                                                const std::vector<std::string>& emigration_codes,
                                                                bool allow_reentry) {
  std::vector<const VndsRecord*> dated;
  for (const auto& e : events) {
    if (e.event_date) dated.push_back(&e);
  }
  // Stability matters for same-day events: immigration listed before emigration leaves the person
  // Emigrated, the reverse leaves them Immigrated.
  std::stable_sort(dated.begin(), dated.end(),
                   [](const VndsRecord* a, const VndsRecord* b) { return *a->event_date < *b->event_date; });
  MigrationState state = MigrationState::Unclassified;
  bool eligible = true;
  std::optional<Date> emigration;
  for (const auto* e : dated) {
    std::optional<std::string_view> code;
    if (e->event_code) code = *e->event_code;
    const std::uint8_t cls = classify_by_code_lists(code, immigration_codes, emigration_codes);
    if (*e->event_date < index_date) {
      if (cls == 0) state = MigrationState::Immigrated;
      else if (cls == 1) state = MigrationState::Emigrated;
      continue;
    }
    if (cls == 0) {
      state = MigrationState::Immigrated;
    } else if (cls == 1) {
      // Tests the state before this event. Unclassified passes, so a person with no earlier
      // classified event counts as resident until this emigration.
      eligible = state != MigrationState::Emigrated;
      state = MigrationState::Emigrated;
      if (!allow_reentry) return {eligible, e->event_date};
      emigration = e->event_date;
    }
  }
  // Catches an emigration before the index date with no return after it.
  if (state == MigrationState::Emigrated) eligible = false;
  return {eligible, emigration};
}

}  // namespace korvane::registers
