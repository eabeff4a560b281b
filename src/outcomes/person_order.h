// Ordering rows by person id without a tree of strings: a sort of
// (8-byte key prefix, id, row index) entries, so most comparisons are one
// integer comparison and equal ids keep their row order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane::outcomes {

// The first eight bytes of `id` as a big-endian number, zero-padded: a
// smaller prefix means a smaller id in bytewise order; equal prefixes decide
// nothing.
inline std::uint64_t id_prefix(std::string_view id) {
  std::uint64_t prefix = 0;
  const std::size_t n = id.size() < 8 ? id.size() : 8;
  for (std::size_t i = 0; i < n; ++i) prefix |= std::uint64_t{static_cast<unsigned char>(id[i])} << (56 - 8 * i);
  return prefix;
}

struct PersonRowKey {
  std::uint64_t prefix = 0;
  std::string_view id;
  std::size_t index = 0;  // position of the row in its list
};

// Bytewise by id, then by row index.
inline bool person_row_less(const PersonRowKey& a, const PersonRowKey& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  if (const int c = a.id.compare(b.id); c != 0) return c < 0;
  return a.index < b.index;
}

// Bytewise by id alone.
inline bool person_id_less(const PersonRowKey& a, const PersonRowKey& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return a.id.compare(b.id) < 0;
}

inline bool same_person(const PersonRowKey& a, const PersonRowKey& b) {
  return a.prefix == b.prefix && a.id == b.id;
}

// One key per distinct person id of `rows` (any type with a `person_id`
// text), ascending by the id's bytes, each holding the index of the
// person's last row in list order.
template <class Row>
std::vector<PersonRowKey> last_row_per_person(const std::vector<Row>& rows);

// Sorts keys by person_row_less (on the worker pool for long lists).
void sort_person_row_keys(std::vector<PersonRowKey>& keys);

template <class Row>
std::vector<PersonRowKey> last_row_per_person(const std::vector<Row>& rows) {
  std::vector<PersonRowKey> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view id = rows[i].person_id;
    keys.push_back(PersonRowKey{id_prefix(id), id, i});
  }
  sort_person_row_keys(keys);
  std::size_t out = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + 1 < keys.size() && same_person(keys[i + 1], keys[i])) continue;
    keys[out++] = keys[i];
  }
  keys.resize(out);
  return keys;
}

// The position of `id` in keys sorted by person id with distinct ids;
// nothing when absent.
inline const PersonRowKey* find_person(const std::vector<PersonRowKey>& keys, std::string_view id) {
  const PersonRowKey probe{id_prefix(id), id, 0};
  std::size_t lo = 0;
  std::size_t hi = keys.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (person_id_less(keys[mid], probe)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < keys.size() && same_person(keys[lo], probe)) return &keys[lo];
  return nullptr;
}

}  // namespace korvane::outcomes
