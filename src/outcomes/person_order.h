// Ordering rows by person id without a tree of strings: a sort of
// (16-byte key prefix, id, row index) entries, so ids of up to 16 bytes are
// ordered by integer comparisons alone and equal ids keep their row order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane::outcomes {

// Eight bytes of `id` from `from` as a big-endian number, zero-padded: a
// smaller prefix means a smaller id in bytewise order; equal prefixes decide
// nothing.
inline std::uint64_t id_prefix(std::string_view id, std::size_t from = 0) {
  std::uint64_t prefix = 0;
  const std::size_t n = id.size() < from + 8 ? (id.size() > from ? id.size() - from : 0) : 8;
  for (std::size_t i = 0; i < n; ++i) {
    prefix |= std::uint64_t{static_cast<unsigned char>(id[from + i])} << (56 - 8 * i);
  }
  return prefix;
}

struct PersonRowKey {
  std::uint64_t prefix = 0;   // bytes 0 to 7 of the id
  std::uint64_t prefix2 = 0;  // bytes 8 to 15
  std::string_view id;
  std::size_t index = 0;  // position of the row in its list
};

inline PersonRowKey person_row_key(std::string_view id, std::size_t index) {
  return PersonRowKey{id_prefix(id), id_prefix(id, 8), id, index};
}

// Negative, zero or positive as a's id orders before, like or after b's.
// With equal zero-padded 16-byte prefixes and both ids at most 16 bytes
// long, the shorter id is a prefix of the longer.
inline int compare_person_ids(const PersonRowKey& a, const PersonRowKey& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
  if (a.prefix2 != b.prefix2) return a.prefix2 < b.prefix2 ? -1 : 1;
  if (a.id.size() <= 16 && b.id.size() <= 16) {
    return a.id.size() == b.id.size() ? 0 : (a.id.size() < b.id.size() ? -1 : 1);
  }
  return a.id.compare(b.id);
}

// Bytewise by id, then by row index.
inline bool person_row_less(const PersonRowKey& a, const PersonRowKey& b) {
  if (const int c = compare_person_ids(a, b); c != 0) return c < 0;
  return a.index < b.index;
}

// Bytewise by id alone.
inline bool person_id_less(const PersonRowKey& a, const PersonRowKey& b) { return compare_person_ids(a, b) < 0; }

inline bool same_person(const PersonRowKey& a, const PersonRowKey& b) { return compare_person_ids(a, b) == 0; }

// One key per distinct person id of `rows` (any type with a `person_id`
// text), ascending by the id's bytes, each holding the index of the
// person's last row in list order.
template <class Row>
std::vector<PersonRowKey> last_row_per_person(const std::vector<Row>& rows);

// Sorts keys by person_row_less (on the worker pool for long lists).
void sort_person_row_keys(std::vector<PersonRowKey>& keys);

// The same from keys made by person_row_key(id of row i, i), in any order.
std::vector<PersonRowKey> keep_last_row_per_person(std::vector<PersonRowKey> keys);

template <class Row>
std::vector<PersonRowKey> last_row_per_person(const std::vector<Row>& rows) {
  std::vector<PersonRowKey> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = person_row_key(rows[i].person_id, i);
  return keep_last_row_per_person(std::move(keys));
}

// Rows held in blocks of at most kBlockRows rows: the row at position i of
// block b has the index (b << kBlockRowBits) | i, so indexes follow the
// list order.
inline constexpr std::size_t kBlockRowBits = 14;
inline constexpr std::size_t kBlockRows = std::size_t{1} << kBlockRowBits;
inline std::size_t block_row_index(std::size_t block, std::size_t row) { return (block << kBlockRowBits) | row; }

// What keep_last_row_per_person gives for the rows of blocks of ids
// (`ids[b][i]`, each block at most kBlockRows long), with block row indexes.
// The ids are told apart by hash in shards on the worker pool, each shard
// taking its rows in list order, and only the distinct ids are sorted: the
// result does not depend on the number of workers.
std::vector<PersonRowKey> last_row_per_person_in_blocks(const std::vector<std::vector<std::string_view>>& ids);

// The position of `id` in keys sorted by person id with distinct ids;
// nothing when absent.
inline const PersonRowKey* find_person(const std::vector<PersonRowKey>& keys, std::string_view id) {
  const PersonRowKey probe = person_row_key(id, 0);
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
