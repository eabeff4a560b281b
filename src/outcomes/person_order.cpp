#include "outcomes/person_order.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "registers/text_index.h"

namespace korvane::outcomes {

void sort_person_row_keys(std::vector<PersonRowKey>& keys) {
  // The order is total (row indexes differ), so the parallel sort gives the
  // same list on any number of workers.
  // Tables written in person order need no sort.
  // A lambda, not the function's address, so the comparison is inlined.
  const auto less = [](const PersonRowKey& a, const PersonRowKey& b) { return person_row_less(a, b); };
  if (std::is_sorted(keys.begin(), keys.end(), less)) return;
  constexpr std::size_t kParallelFrom = 1u << 15;
  if (keys.size() < kParallelFrom) {
    std::sort(keys.begin(), keys.end(), less);
  } else {
    tbb::parallel_sort(keys.begin(), keys.end(), less);
  }
}

std::vector<PersonRowKey> keep_last_row_per_person(std::vector<PersonRowKey> keys) {
  sort_person_row_keys(keys);
  std::size_t out = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + 1 < keys.size() && same_person(keys[i + 1], keys[i])) continue;
    keys[out++] = keys[i];
  }
  keys.resize(out);
  return keys;
}

std::vector<PersonRowKey> last_row_per_person_in_blocks(const std::vector<std::vector<std::string_view>>& ids) {
  constexpr std::size_t kShardBits = 5;
  constexpr std::size_t kShards = std::size_t{1} << kShardBits;
  const std::size_t blocks = ids.size();

  // Each block's rows grouped by shard (the top bits of the id's hash; the
  // indexes' slots take the low ones), in row order within a shard.
  struct BlockShards {
    std::vector<std::uint16_t> rows;
    std::array<std::uint32_t, kShards + 1> first{};
  };
  std::vector<BlockShards> grouped(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    const std::vector<std::string_view>& block = ids[b];
    std::vector<std::uint8_t> shard(block.size());
    BlockShards& out = grouped[b];
    for (std::size_t i = 0; i < block.size(); ++i) {
      shard[i] = static_cast<std::uint8_t>(registers::text_index_hash(block[i]) >> (64 - kShardBits));
      ++out.first[shard[i] + 1];
    }
    for (std::size_t s = 0; s < kShards; ++s) out.first[s + 1] += out.first[s];
    std::array<std::uint32_t, kShards> next;
    std::copy(out.first.begin(), out.first.end() - 1, next.begin());
    out.rows.resize(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) out.rows[next[shard[i]]++] = static_cast<std::uint16_t>(i);
  });

  // Per shard, the last row of each distinct id.
  std::vector<std::vector<PersonRowKey>> found(kShards);
  tbb::parallel_for(std::size_t{0}, kShards, [&](std::size_t s) {
    registers::TextIndex index;
    std::vector<std::size_t> last;
    for (std::size_t b = 0; b < blocks; ++b) {
      const BlockShards& g = grouped[b];
      for (std::uint32_t k = g.first[s]; k < g.first[s + 1]; ++k) {
        const std::size_t row = g.rows[k];
        const auto [id, added] = index.insert(ids[b][row]);
        if (added) {
          last.push_back(block_row_index(b, row));
        } else {
          last[id] = block_row_index(b, row);
        }
      }
    }
    std::vector<PersonRowKey>& keys = found[s];
    keys.reserve(index.size());
    for (std::uint32_t id = 0; id < index.size(); ++id) keys.push_back(person_row_key(index.text(id), last[id]));
  });

  std::size_t total = 0;
  for (const auto& keys : found) total += keys.size();
  std::vector<PersonRowKey> keys;
  keys.reserve(total);
  for (const auto& part : found) keys.insert(keys.end(), part.begin(), part.end());
  // The ids are distinct: the order is total.
  sort_person_row_keys(keys);
  return keys;
}

}  // namespace korvane::outcomes
