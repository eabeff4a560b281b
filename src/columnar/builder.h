// Builders: append values (or nulls) one by one, then finish() into an Array.
//
//   Int32Builder b;                b.reserve(rows);
//   b.append(7); b.append_null();  ArrayPtr a = b.finish();
// A builder is reusable after finish(). Validity bytes are only materialised
// once the first null is appended.
#pragma once

#include <cstdint>
#include <string_view>

#include "columnar/array.h"

namespace korvane::columnar {

namespace detail {
// Holds no bytes until a null arrives, so it cannot know the row count itself; the owning builder
// passes it with each append.
class ValidityBuilder {
 public:
  void reserve(std::int64_t n) {
    // Before the first null this does nothing, so a column without nulls allocates no validity
    // memory.
    if (any_null_) buf_.reserve(static_cast<std::size_t>(n));
  }
  // `length_before` is the row count without this value, so owners must call this before raising
  // their length. After three valid values, the first null fills in 1 1 1 and then adds 0.
  void append(bool valid, std::int64_t length_before) {
    if (!valid && !any_null_) {
      any_null_ = true;
      buf_.resize(static_cast<std::size_t>(length_before));
      if (length_before > 0) std::memset(buf_.data(), 1, static_cast<std::size_t>(length_before));
    }
    if (any_null_) buf_.push_byte(valid ? 1 : 0);
  }
  BufferPtr finish() {
    any_null_ = false;
    // No bytes means no null was appended, and the null pointer tells Array::make that all rows
    // are valid.
    if (buf_.empty()) return nullptr;
    auto out = std::make_shared<Buffer>(std::move(buf_));
    buf_ = Buffer();
    return out;
  }

 private:
  bool any_null_ = false;
  Buffer buf_;
};
}  // namespace detail

// Fixed-width values: T is the storage type of `type` (see Array::values).
template <class T>
class PrimitiveBuilder {
 public:
  explicit PrimitiveBuilder(DataType type) : type_(std::move(type)) {}
  // `n` counts further rows, while Buffer::reserve takes a total: with 100 Int32 values held,
  // reserve(50) asks for 600 bytes.
  void reserve(std::int64_t n) {
    values_.reserve(static_cast<std::size_t>(length_ + n) * sizeof(T));
    validity_.reserve(length_ + n);
  }
  void append(T v) {
    values_.push(v);
    validity_.append(true, length_);
    ++length_;
  }
  void append_null() {
    // A null still takes a slot, so that row i stays at index i of the values.
    values_.push(T{});
    validity_.append(false, length_);
    ++length_;
  }
  void append_optional(const T* v) { v ? append(*v) : append_null(); }
  std::int64_t length() const { return length_; }
  ArrayPtr finish() {
    auto values = std::make_shared<Buffer>(std::move(values_));
    values_ = Buffer();
    // length_ must be read here before it is reset below, as Array::make counts validity over that
    // many rows.
    auto out = Array::make(type_, length_, validity_.finish(), std::move(values));
    length_ = 0;
    return out;
  }

 private:
  DataType type_;
  Buffer values_;
  detail::ValidityBuilder validity_;
  std::int64_t length_ = 0;
};

struct BooleanBuilder : PrimitiveBuilder<std::uint8_t> {
  BooleanBuilder() : PrimitiveBuilder(DataType::boolean()) {}
  // Hides the base append so that a bool is stored as exactly 0 or 1. The inherited
  // append_optional calls the base version and stores its byte as given.
  void append(bool v) { PrimitiveBuilder::append(v ? 1 : 0); }
};
struct Int32Builder : PrimitiveBuilder<std::int32_t> { Int32Builder() : PrimitiveBuilder(DataType::int32()) {} };
struct Int64Builder : PrimitiveBuilder<std::int64_t> { Int64Builder() : PrimitiveBuilder(DataType::int64()) {} };
struct UInt32Builder : PrimitiveBuilder<std::uint32_t> { UInt32Builder() : PrimitiveBuilder(DataType::uint32()) {} };
struct UInt64Builder : PrimitiveBuilder<std::uint64_t> { UInt64Builder() : PrimitiveBuilder(DataType::uint64()) {} };
struct Float32Builder : PrimitiveBuilder<float> { Float32Builder() : PrimitiveBuilder(DataType::float32()) {} };
struct Float64Builder : PrimitiveBuilder<double> { Float64Builder() : PrimitiveBuilder(DataType::float64()) {} };
// Stored just like Int32Builder; only the type attached to the array differs.
struct Date32Builder : PrimitiveBuilder<std::int32_t> { Date32Builder() : PrimitiveBuilder(DataType::date32()) {} };
struct Date64Builder : PrimitiveBuilder<std::int64_t> { Date64Builder() : PrimitiveBuilder(DataType::date64()) {} };
struct TimestampBuilder : PrimitiveBuilder<std::int64_t> {
  // The unit and zone only label the column; appended values are stored without conversion.
  explicit TimestampBuilder(TimeUnit unit, std::string tz = {})
      : PrimitiveBuilder(DataType::timestamp(unit, std::move(tz))) {}
};

// Utf8 (default) or LargeUtf8 text. Text longer than the 32-bit offsets
// allow makes finish() of a Utf8 builder throw std::length_error.
class StringBuilder {
 public:
  // The leading offset 0 makes row i span offsets i to i + 1. Appending "ab", a null and "c" gives
  // offsets 0, 2, 2, 3 over the bytes "abc".
  explicit StringBuilder(bool large = false) : large_(large) { push_offset(); }
  void reserve(std::int64_t n, std::int64_t bytes = 0) {
    // The extra 1 is for the leading offset.
    offsets_.reserve(static_cast<std::size_t>(length_ + n + 1) * (large_ ? 8 : 4));
    if (bytes > 0) data_.reserve(data_.size() + static_cast<std::size_t>(bytes));
    validity_.reserve(length_ + n);
  }
  void append(std::string_view s) {
    // The text goes in before push_offset(), which records the data size as the end of this row.
    data_.append(s.data(), s.size());
    validity_.append(true, length_);
    ++length_;
    push_offset();
  }
  void append_null() {
    validity_.append(false, length_);
    ++length_;
    // No text was added, so this repeats the previous offset and the null row reads as empty.
    push_offset();
  }
  std::int64_t length() const { return length_; }
  ArrayPtr finish();

 private:
  void push_offset() {
    if (large_) {
      offsets_.push(static_cast<std::int64_t>(data_.size()));
    } else {
      // Only noted here, so that appending stays free of exceptions for this case; finish()
      // throws. A size of exactly 0x7fffffff still fits.
      if (data_.size() > 0x7fffffffu) overflow_ = true;
      offsets_.push(static_cast<std::int32_t>(data_.size()));
    }
  }
  bool large_;
  bool overflow_ = false;
  Buffer offsets_;
  Buffer data_;
  detail::ValidityBuilder validity_;
  std::int64_t length_ = 0;
};

// List<Utf8>: start_list() opens a list (valid), then append_item /
// append_null_item add its items; append_null() adds a null list.
class ListUtf8Builder {
 public:
  ListUtf8Builder() { offsets_.push(std::int32_t{0}); }
  void start_list() {
    close_open();
    validity_.append(true, length_);
    ++length_;
    open_ = true;
  }
  // Call only after start_list(): an item added with no list open would fall into the range of the
  // next row.
  void append_item(std::string_view s) { items_.append(s); }
  void append_null_item() { items_.append_null(); }
  void append_null() {
    close_open();
    validity_.append(false, length_);
    ++length_;
    // A null list takes no items, so its end is known at once and equals its start; open_ stays
    // false and the next call adds no second offset.
    offsets_.push(static_cast<std::int32_t>(items_.length()));
  }
  std::int64_t length() const { return length_; }
  ArrayPtr finish();

 private:
  void close_open() {
    // Offsets count items, not bytes of text. Clearing open_ keeps a list from being closed twice.
    if (open_) offsets_.push(static_cast<std::int32_t>(items_.length()));
    open_ = false;
  }
  bool open_ = false;
  Buffer offsets_;
  StringBuilder items_;
  detail::ValidityBuilder validity_;
  std::int64_t length_ = 0;
};

}  // namespace korvane::columnar
