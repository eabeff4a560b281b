// Immutable typed arrays with validity.
//
// An Array is a typed column of `length()` values, each valid or null. Its
// storage is shared, reference-counted buffers, so slices are cheap views:
//   - validity: one byte per value (1 valid, 0 null); absent when no value is null;
//   - values:   fixed-width values (Boolean as one byte 0/1), or the offsets
//               (int32 for Utf8 and ListUtf8, int64 for LargeUtf8);
//   - data:     the UTF-8 bytes of a text array;
//   - child:    the Utf8 items of a ListUtf8 array.
// Access is by type: callers check `type().id` once per column and then read
// cells with the typed accessors in their row loop (no per-cell dispatch).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "columnar/buffer.h"
#include "columnar/types.h"

namespace korvane::columnar {

class Array;
using ArrayPtr = std::shared_ptr<const Array>;

class Array {
 public:
  // Assembles an array from finished buffers; `values` holds offsets for
  // text and list types. The length counts values from the start of the
  // buffers (offset 0). Used by builders and decoders.
  static ArrayPtr make(DataType type, std::int64_t length, BufferPtr validity, BufferPtr values,
                       BufferPtr data = nullptr, ArrayPtr child = nullptr);
  // An array of `length` nulls of `type`.
  static ArrayPtr make_null(const DataType& type, std::int64_t length);

  const DataType& type() const { return type_; }
  TypeId type_id() const { return type_.id; }
  std::int64_t length() const { return length_; }
  std::int64_t null_count() const { return null_count_; }
  std::int64_t offset() const { return offset_; }

  bool is_null(std::int64_t i) const { return validity_ && validity_->data()[offset_ + i] == 0; }
  bool is_valid(std::int64_t i) const { return !is_null(i); }
  // One byte per value, offset applied; nullptr when no value is null.
  const std::uint8_t* validity() const {
    return validity_ && null_count_ > 0 ? validity_->data() + offset_ : nullptr;
  }

  // Fixed-width values, offset applied. T must match the type's storage:
  // bool as std::uint8_t, Date32 as int32_t, Date64/Timestamp as int64_t.
  template <class T>
  const T* values() const { return values_->as<T>() + offset_; }
  template <class T>
  T value(std::int64_t i) const { return values<T>()[i]; }
  bool bool_value(std::int64_t i) const { return values<std::uint8_t>()[i] != 0; }

  // Text of a Utf8 or LargeUtf8 value (empty for a null).
  std::string_view string_value(std::int64_t i) const {
    const char* base = data_ ? reinterpret_cast<const char*>(data_->data()) : "";
    if (type_.id == TypeId::LargeUtf8) {
      const std::int64_t* o = values_->as<std::int64_t>() + offset_ + i;
      return {base + o[0], static_cast<std::size_t>(o[1] - o[0])};
    }
    const std::int32_t* o = values_->as<std::int32_t>() + offset_ + i;
    return {base + o[0], static_cast<std::size_t>(o[1] - o[0])};
  }

  // ListUtf8: the items of list i are child() rows list_begin(i)..list_end(i).
  std::int64_t list_begin(std::int64_t i) const { return values_->as<std::int32_t>()[offset_ + i]; }
  std::int64_t list_end(std::int64_t i) const { return values_->as<std::int32_t>()[offset_ + i + 1]; }
  std::int64_t list_length(std::int64_t i) const { return list_end(i) - list_begin(i); }
  const Array& child() const { return *child_; }
  const ArrayPtr& child_ptr() const { return child_; }

  // A view of values [offset, offset+length); clamped to the array.
  ArrayPtr slice(std::int64_t offset, std::int64_t length) const;

  // Raw buffers, for encoders that work on whole columns.
  const BufferPtr& validity_buffer() const { return validity_; }
  const BufferPtr& values_buffer() const { return values_; }
  const BufferPtr& data_buffer() const { return data_; }

  // Approximate bytes of memory the values of this view take.
  std::int64_t memory_bytes() const;

 private:
  DataType type_;
  std::int64_t offset_ = 0;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
  BufferPtr validity_;
  BufferPtr values_;
  BufferPtr data_;
  ArrayPtr child_;
};

// Joins arrays of one type into one (used when a batch spans row groups).
ArrayPtr concatenate(std::span<const ArrayPtr> arrays);
// How many of the `n` bytes are not zero (the valid rows of validity bytes).
std::int64_t count_nonzero_bytes(const std::uint8_t* bytes, std::int64_t n);

// Cell equality of two arrays (type, length, nulls and values; NaN equals NaN).
bool arrays_equal(const Array& a, const Array& b);

}  // namespace korvane::columnar
