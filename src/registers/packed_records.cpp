/*
 * Stores BEF records back to back in one buffer and rebuilds them by index. Appending measures a
 * record, grows the buffer once and then writes; unpacking starts at the recorded offset and reads
 * in the same order. The bytes carry no type tags, so put and take must mirror each other and both
 * sides must walk kFields alike.
 */
#include "registers/packed_records.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>

namespace korvane::registers {
namespace {

// The optional fields after the person, in record order. A packed record is
// a 32-bit presence mask (bit k: field k present), the person text, then the
// present fields in this order: texts as a 32-bit length and the bytes,
// integers and dates as their bytes.
constexpr auto kFields = kBefOptionalMembers;
// Each field owns one mask bit, so a 33rd would have none.
static_assert(std::tuple_size_v<decltype(kFields)> <= 32);

static_assert(std::is_trivially_copyable_v<Date>);

template <class T>
std::size_t packed_size(const T& value) {
  return sizeof value;
}

std::size_t packed_size(const std::string& text) { return sizeof(std::uint32_t) + text.size(); }

template <class T>
void put(char*& p, const T& value) {
  // Fields follow texts of any length and may be unaligned, hence memcpy instead of a typed store.
  std::memcpy(p, &value, sizeof value);
  p += sizeof value;
}

void put(char*& p, const std::string& text) {
  put(p, static_cast<std::uint32_t>(text.size()));
  std::memcpy(p, text.data(), text.size());
  p += text.size();
}

template <class T>
void take(const char*& p, T& value) {
  std::memcpy(&value, p, sizeof value);
  p += sizeof value;
}

void take(const char*& p, std::string& text) {
  std::uint32_t n = 0;
  take(p, n);
  text.assign(p, n);
  p += n;
}

}  // namespace

char* PackedBefRecords::extend(std::size_t more) {
  const std::size_t at = bytes_.size();
  if (at + more > bytes_.capacity()) {
    // Doubling keeps repeated appends from copying the buffer each time; the smallest reservation
    // is 65520 bytes.
    bytes_.reserve(std::max<std::size_t>({bytes_.capacity() * 2, at + more, (std::size_t{1} << 16) - 16}));
  }
  bytes_.resize(at + more);
  return reinterpret_cast<char*>(bytes_.data()) + at;
}

void PackedBefRecords::append(const BefRecord& r) {
  std::uint32_t mask = 0;
  std::uint32_t bit = 1;
  std::size_t size = sizeof mask + packed_size(r.person_id);
  const auto measure = [&](const auto& value) {
    if (value) {
      mask |= bit;
      size += packed_size(*value);
    }
    bit <<= 1;
  };
  std::apply([&](auto... field) { (measure(r.*field), ...); }, kFields);
  // Must run before extend, which moves the end of the buffer past this record.
  offsets_.push_back(bytes_.size());
  char* p = extend(size);
  put(p, mask);
  put(p, r.person_id);
  const auto write = [&](const auto& value) {
    if (value) put(p, *value);
  };
  std::apply([&](auto... field) { (write(r.*field), ...); }, kFields);
}

// The index is not checked: i must be below size().
void PackedBefRecords::unpack(std::size_t i, BefRecord& out) const {
  const char* p = reinterpret_cast<const char*>(bytes_.data()) + offsets_[i];
  std::uint32_t mask = 0;
  take(p, mask);
  take(p, out.person_id);
  std::uint32_t bit = 1;
  const auto one = [&](auto& value) {
    if (mask & bit) {
      // A value already present is kept, so a reused record's string can keep its allocation.
      if (!value) value.emplace();
      take(p, *value);
    } else {
      value.reset();
    }
    bit <<= 1;
  };
  std::apply([&](auto... field) { (one(out.*field), ...); }, kFields);
}

}  // namespace korvane::registers
