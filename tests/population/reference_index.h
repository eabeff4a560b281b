// The relations index computed the plain way, for checking the real one.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "population/relations_index.h"

namespace korvane::population::testing {

using registers::RelationKind;
using registers::RelationRecord;

// The index computed the plain way: parents as minima over maps, sibling
// groups as the union of links found by a breadth-first walk.
inline std::vector<RelationIndexRow> reference_index(const std::vector<RelationRecord>& records) {
  // Ordered maps iterate in byte order of the id, which gives the sorted output.
  std::map<std::string, RelationIndexRow> rows;
  std::map<std::string, std::set<std::string>> links;
  for (const auto& r : records) {
    // Both ends of a record count, so a record naming A twice adds 2 to the relation_rows of A.
    for (const auto& id : {r.person_id, r.relative_id}) {
      rows[id].person_id = id;
      ++rows[id].relation_rows;
    }
    auto& row = rows[r.person_id];
    // Only person_id gains a parent. The smallest id in byte order wins, so 10 beats 9.
    if (r.kind == RelationKind::Mother && (!row.mother_id || r.relative_id < *row.mother_id)) row.mother_id = r.relative_id;
    if (r.kind == RelationKind::Father && (!row.father_id || r.relative_id < *row.father_id)) row.father_id = r.relative_id;
    if (r.kind == RelationKind::Sibling) {
      // Stored in both directions, so the walk reaches the same group from whichever member it
      // starts.
      links[r.person_id].insert(r.relative_id);
      links[r.relative_id].insert(r.person_id);
    }
  }
  std::set<std::string> seen;
  for (const auto& [id, _] : links) {
    if (seen.count(id)) continue;
    std::set<std::string> group{id};
    std::deque<std::string> queue{id};
    while (!queue.empty()) {
      const std::string next = queue.front();
      queue.pop_front();
      for (const auto& other : links[next]) {
        // Only ids new to the group are queued, which ends the walk on cycles.
        if (group.insert(other).second) queue.push_back(other);
      }
    }
    seen.insert(group.begin(), group.end());
    // A person linked only to themselves forms a group of one and gets no group id.
    if (group.size() < 2) continue;
    for (const auto& member : group) {
      // The smallest member names the group: A, B and C all get sibgrp_A and a count of 2.
      rows[member].sibling_group_id = "sibgrp_" + *group.begin();
      rows[member].sibling_count = group.size() - 1;
    }
  }
  std::vector<RelationIndexRow> out;
  for (auto& [_, row] : rows) out.push_back(row);
  return out;
}

// Compares position by position, so both lists must be sorted alike. Differing sizes return false
// without a message of their own.
inline bool same_rows(const std::vector<RelationIndexRow>& a, const std::vector<RelationIndexRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].person_id != b[i].person_id || a[i].mother_id != b[i].mother_id || a[i].father_id != b[i].father_id ||
        a[i].sibling_group_id != b[i].sibling_group_id || a[i].sibling_count != b[i].sibling_count ||
        a[i].relation_rows != b[i].relation_rows) {
      ADD_FAILURE() << "row " << i << ": " << a[i].person_id << " vs " << b[i].person_id;
      return false;
    }
  }
  return true;
}

}  // namespace korvane::population::testing
