/*
 * Assembles immutable columns from buffers, cuts views of them, and measures, joins and compares
 * them. Array::make settles the null count for builders, make_null and the fixed-width joins,
 * while slice copies an existing Array and recounts only its own window. Views share buffers, so
 * code that reads a buffer directly has to apply the view's offset, which the row accessors do
 * themselves. Text and lists are joined through the builders because their offsets must be
 * renumbered.
 */
#include "columnar/array.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "columnar/builder.h"

namespace korvane::columnar {
namespace {

std::int64_t count_nulls(const std::uint8_t* validity, std::int64_t n) { return n - count_nonzero_bytes(validity, n); }

}  // namespace

// The validity buffer, when given, must hold at least `length` bytes, because they are all counted
// here.
ArrayPtr Array::make(DataType type, std::int64_t length, BufferPtr validity, BufferPtr values,
                     BufferPtr data, ArrayPtr child) {
  auto a = std::make_shared<Array>();
  a->type_ = std::move(type);
  a->length_ = length;
  a->validity_ = std::move(validity);
  // values() and the offset readers dereference values_ without a check, so a missing buffer
  // becomes an empty one.
  a->values_ = values ? std::move(values) : std::make_shared<const Buffer>();
  a->data_ = std::move(data);
  a->child_ = std::move(child);
  if (a->validity_) {
    a->null_count_ = count_nulls(a->validity_->data(), length);
    // Dropping an all-valid buffer lets is_null() answer from the null pointer alone and frees the
    // bytes if nothing else shares them.
    if (a->null_count_ == 0) a->validity_ = nullptr;
  }
  return a;
}

ArrayPtr Array::make_null(const DataType& type, std::int64_t length) {
  auto validity = std::make_shared<Buffer>(static_cast<std::size_t>(length));
  if (length > 0) std::memset(validity->data(), 0, static_cast<std::size_t>(length));
  int w = fixed_width(type.id);
  std::size_t value_bytes;
  if (w > 0) {
    value_bytes = static_cast<std::size_t>(length) * w;
  } else {
    // Variable-width types need one offset more than rows: 3 Utf8 nulls take 4 offsets of 4 bytes,
    // 16 in all. Left at zero, they make every row an empty range.
    value_bytes = static_cast<std::size_t>(length + 1) * (type.id == TypeId::LargeUtf8 ? 8 : 4);
  }
  auto values = std::make_shared<Buffer>(value_bytes);
  if (value_bytes > 0) std::memset(values->data(), 0, value_bytes);
  ArrayPtr child;
  if (type.id == TypeId::ListUtf8) child = StringBuilder().finish();
  return make(type, length, std::move(validity), std::move(values),
              is_text(type.id) ? std::make_shared<const Buffer>() : nullptr, std::move(child));
}

ArrayPtr Array::slice(std::int64_t offset, std::int64_t length) const {
  // The offset is clamped first because the room left for the length depends on it: on 10 rows,
  // slice(8, 5) gives offset 8 and length 2.
  offset = std::clamp<std::int64_t>(offset, 0, length_);
  length = std::clamp<std::int64_t>(length, 0, length_ - offset);
  auto a = std::make_shared<Array>(*this);
  // Offsets add up, so a slice of a slice still indexes the original buffers.
  a->offset_ = offset_ + offset;
  a->length_ = length;
  if (validity_) {
    // A full-length view keeps the known count; any other window is scanned. The buffer stays
    // attached even if the window has no null, and validity() then returns nullptr because the
    // count is zero.
    a->null_count_ = (offset == 0 && length == length_) ? null_count_
                                                         : count_nulls(validity_->data() + a->offset_, length);
  }
  return a;
}

std::int64_t Array::memory_bytes() const {
  std::int64_t n = length_;
  int w = fixed_width(type_.id);
  if (w > 0) return n * w + (validity_ ? n : 0);
  // An empty array may have no offsets in its buffer, and the list branch below reads row n - 1,
  // so it must leave here.
  if (length_ == 0) return 0;
  std::int64_t bytes = n * (type_.id == TypeId::LargeUtf8 ? 8 : 4) + (validity_ ? n : 0);
  if (is_text(type_.id)) {
    if (type_.id == TypeId::LargeUtf8) {
      const auto* o = values_->as<std::int64_t>() + offset_;
      bytes += o[n] - o[0];
    } else {
      const auto* o = values_->as<std::int32_t>() + offset_;
      bytes += o[n] - o[0];
    }
  } else if (type_.id == TypeId::ListUtf8) {
    // Only the child rows this view refers to are counted, from the start of its first list to the
    // end of its last.
    bytes += child_->slice(list_begin(0), list_end(n - 1) - list_begin(0))->memory_bytes();
  }
  return bytes;
}

// Sixteen bytes at a time where the processor has SSE2 (zero bytes marked
// and summed), then eight at a time: each byte's high bit is made to say
// whether any of its bits is set, and those bits are summed.
std::int64_t count_nonzero_bytes(const std::uint8_t* bytes, std::int64_t n) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::int64_t count = 0;
  std::int64_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  __m128i zeros = zero;  // two 64-bit sums of zero bytes
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    // Each zero byte compares to 0xFF and is masked to 1; the sum of absolute differences against
    // zero then adds the 8 bytes of each half into its 64-bit lane, so the byte-sized counts
    // cannot overflow.
    zeros = _mm_add_epi64(zeros, _mm_sad_epu8(_mm_and_si128(_mm_cmpeq_epi8(v, zero), one), zero));
  }
  // i is the number of bytes scanned so far; taking off both lanes of zero bytes leaves the
  // nonzero ones.
  count += i - static_cast<std::int64_t>(_mm_cvtsi128_si64(zeros)) -
           static_cast<std::int64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(zeros, zeros)));
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    // Adding 0x7F to the low seven bits carries into the high bit unless they are all zero, and at
    // most gives 0xFE, so nothing spills into the next byte. OR-ing w covers a byte of 0x80, whose
    // low bits are zero.
    const std::uint64_t set = (((w & kLow7) + kLow7) | w) & ~kLow7;
    // The multiplication gathers the eight 0/1 bytes into the top byte; their sum is at most 8, so
    // it fits.
    count += static_cast<std::int64_t>(((set >> 7) * kOnes) >> 56);
  }
  for (; i < n; ++i) count += bytes[i] != 0;
  return count;
}

// Needs at least one array, since the type is taken from the first; the others must have the same
// type, which is not checked. A single array is returned as it is, without a copy.
ArrayPtr concatenate(std::span<const ArrayPtr> arrays) {
  if (arrays.size() == 1) return arrays[0];
  const DataType& type = arrays[0]->type();
  std::int64_t total = 0;
  bool any_null = false;
  for (const auto& a : arrays) {
    total += a->length();
    any_null = any_null || a->null_count() > 0;
  }
  BufferPtr validity;
  if (any_null) {
    auto v = std::make_shared<Buffer>(static_cast<std::size_t>(total));
    std::size_t at = 0;
    for (const auto& a : arrays) {
      if (a->length() == 0) continue;
      if (a->validity()) {
        std::memcpy(v->data() + at, a->validity(), static_cast<std::size_t>(a->length()));
      } else {
        // An input without nulls has no validity bytes to copy, so its stretch is filled with 1 to
        // keep later rows aligned.
        std::memset(v->data() + at, 1, static_cast<std::size_t>(a->length()));
      }
      at += static_cast<std::size_t>(a->length());
    }
    validity = std::move(v);
  }
  int w = fixed_width(type.id);
  if (w > 0) {
    auto values = std::make_shared<Buffer>(static_cast<std::size_t>(total) * w);
    std::size_t at = 0;
    for (const auto& a : arrays) {
      std::size_t n = static_cast<std::size_t>(a->length()) * w;
      // values<std::uint8_t>() has already moved by offset() bytes, so the remaining offset * (w -
      // 1) is added: with w = 4 and offset 3, 3 + 9 = 12 bytes.
      if (n) std::memcpy(values->data() + at, a->values<std::uint8_t>() + a->offset() * (w - 1), n);
      at += n;
    }
    return Array::make(type, total, std::move(validity), std::move(values));
  }
  if (is_text(type.id)) {
    bool large = type.id == TypeId::LargeUtf8;
    StringBuilder b(large);
    std::int64_t bytes = 0;
    // memory_bytes() also counts offsets and validity, so the reservation is somewhat larger than
    // the text itself.
    for (const auto& a : arrays) bytes += a->memory_bytes();
    b.reserve(total, bytes);
    for (const auto& a : arrays) {
      for (std::int64_t i = 0; i < a->length(); ++i) {
        if (a->is_null(i)) b.append_null(); else b.append(a->string_value(i));
      }
    }
    return b.finish();
  }
  ListUtf8Builder b;
  for (const auto& a : arrays) {
    const Array& c = a->child();
    for (std::int64_t i = 0; i < a->length(); ++i) {
      if (a->is_null(i)) { b.append_null(); continue; }
      b.start_list();
      // List offsets index the whole child, even in a sliced list array, so j is used on the child
      // directly.
      for (std::int64_t j = a->list_begin(i); j < a->list_end(i); ++j) {
        if (c.is_null(j)) b.append_null_item(); else b.append_item(c.string_value(j));
      }
    }
  }
  return b.finish();
}

bool arrays_equal(const Array& a, const Array& b) {
  if (!(a.type() == b.type()) || a.length() != b.length()) return false;
  for (std::int64_t i = 0; i < a.length(); ++i) {
    // Nullness is compared first, and rows null on both sides are skipped, so whatever value lies
    // under a null has no effect.
    if (a.is_null(i) != b.is_null(i)) return false;
    if (a.is_null(i)) continue;
    bool same = true;
    switch (a.type_id()) {
      case TypeId::Boolean: same = a.bool_value(i) == b.bool_value(i); break;
      case TypeId::Int32:
      case TypeId::Date32: same = a.value<std::int32_t>(i) == b.value<std::int32_t>(i); break;
      case TypeId::UInt32: same = a.value<std::uint32_t>(i) == b.value<std::uint32_t>(i); break;
      case TypeId::Int64:
      case TypeId::Date64:
      case TypeId::Timestamp: same = a.value<std::int64_t>(i) == b.value<std::int64_t>(i); break;
      case TypeId::UInt64: same = a.value<std::uint64_t>(i) == b.value<std::uint64_t>(i); break;
      case TypeId::Float32: {
        float x = a.value<float>(i), y = b.value<float>(i);
        same = x == y || (std::isnan(x) && std::isnan(y));
        break;
      }
      case TypeId::Float64: {
        double x = a.value<double>(i), y = b.value<double>(i);
        same = x == y || (std::isnan(x) && std::isnan(y));
        break;
      }
      case TypeId::Utf8:
      case TypeId::LargeUtf8: same = a.string_value(i) == b.string_value(i); break;
      case TypeId::ListUtf8: {
        if (a.list_length(i) != b.list_length(i)) return false;
        for (std::int64_t k = 0; k < a.list_length(i); ++k) {
          // The same list can start at different child rows in the two arrays, say 0 and 5, so
          // items are paired by their position k within the list.
          std::int64_t x = a.list_begin(i) + k, y = b.list_begin(i) + k;
          if (a.child().is_null(x) != b.child().is_null(y)) return false;
          if (a.child().string_value(x) != b.child().string_value(y)) return false;
        }
        break;
      }
    }
    if (!same) return false;
  }
  return true;
}

ArrayPtr StringBuilder::finish() {
  // Checked before anything is moved out, so the builder still holds its buffers when this throws.
  if (overflow_) throw std::length_error("text column holds more than 2 GiB; use LargeUtf8");
  auto offsets = std::make_shared<Buffer>(std::move(offsets_));
  auto data = std::make_shared<Buffer>(std::move(data_));
  auto out = Array::make(large_ ? DataType::large_utf8() : DataType::utf8(), length_, validity_.finish(),
                         std::move(offsets), std::move(data));
  offsets_ = Buffer();
  data_ = Buffer();
  length_ = 0;
  // The next column needs its leading offset 0, as the constructor gave the first one.
  push_offset();
  return out;
}

ArrayPtr ListUtf8Builder::finish() {
  // The last list has no following call to record its end, so its closing offset is written here.
  close_open();
  auto offsets = std::make_shared<Buffer>(std::move(offsets_));
  auto out = Array::make(DataType::list_utf8(), length_, validity_.finish(), std::move(offsets), nullptr,
                         items_.finish());
  offsets_ = Buffer();
  offsets_.push(std::int32_t{0});
  length_ = 0;
  return out;
}

}  // namespace korvane::columnar
