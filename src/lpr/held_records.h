// Records held where their reads put them. A register read collects its
// records in a sink, slot by slot; gathering them into one list afterwards
// writes every record a second time into fresh memory while the sink still
// holds the first copy. HeldRecords keeps each read's records in place and
// orders them through a list of their places instead, so it reads like a
// list of T (files in order, each file's records in row order) at the cost
// of one pointer a record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "lpr/concat.h"

namespace korvane::lpr {

template <class T>
class HeldRecords {
 public:
  HeldRecords() = default;
  // One list of records, held as it is.
  HeldRecords(std::vector<T> rows) {  // NOLINT: a list reads as held records
    if (rows.empty()) return;
    parts_.emplace_back();
    parts_.back().rows = std::move(rows);
    order_.reserve(parts_.back().rows.size());
    for (T& r : parts_.back().rows) order_.push_back(&r);
  }
  HeldRecords(std::initializer_list<T> rows) : HeldRecords(std::vector<T>(rows)) {}
  HeldRecords(HeldRecords&&) noexcept = default;
  HeldRecords& operator=(HeldRecords&&) noexcept = default;
  // A copy holds its records in one list of its own.
  HeldRecords(const HeldRecords& other) : HeldRecords(other.to_vector()) {}
  HeldRecords& operator=(const HeldRecords& other) {
    if (this != &other) *this = HeldRecords(other.to_vector());
    return *this;
  }

  // Holds the records of every part, parts in order, a sink's records in row
  // order; the sinks are ordered side by side on the pool. Gives the
  // position of the first part whose sink was poisoned.
  static std::expected<HeldRecords, std::size_t> of_parts(std::vector<RecordPart<T>> parts) {
    HeldRecords out;
    out.parts_ = std::move(parts);
    const std::size_t n = out.parts_.size();
    std::vector<std::vector<T*>> orders(n);
    std::vector<std::uint8_t> failed(n, 0);
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      RecordPart<T>& part = out.parts_[i];
      if (part.sink) {
        auto places = part.sink->ordered();
        if (!places) {
          failed[i] = 1;
          return;
        }
        orders[i] = std::move(*places);
        return;
      }
      orders[i].reserve(part.rows.size());
      for (T& r : part.rows) orders[i].push_back(&r);
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (failed[i]) return std::unexpected(i);
    }
    std::vector<std::size_t> offsets(n, 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      offsets[i] = total;
      total += orders[i].size();
    }
    out.order_.resize(total);
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      std::copy(orders[i].begin(), orders[i].end(), out.order_.begin() + static_cast<std::ptrdiff_t>(offsets[i]));
    });
    return out;
  }

  // The records of one sink, in row order; unexpected when it was poisoned.
  static std::expected<HeldRecords, std::size_t> of_sink(std::unique_ptr<registers::UnorderedRecordSink<T>> sink) {
    std::vector<RecordPart<T>> parts(1);
    parts[0].sink = std::move(sink);
    return of_parts(std::move(parts));
  }

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  T& operator[](std::size_t i) { return *order_[i]; }
  const T& operator[](std::size_t i) const { return *order_[i]; }
  const T& front() const { return *order_.front(); }
  const T& back() const { return *order_.back(); }

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;
    Iterator() = default;
    explicit Iterator(T* const* at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    Iterator& operator--() {
      --at_;
      return *this;
    }
    Iterator operator--(int) {
      Iterator before = *this;
      --at_;
      return before;
    }
    Iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    Iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    Iterator operator+(difference_type n) const { return Iterator(at_ + n); }
    friend Iterator operator+(difference_type n, const Iterator& it) { return it + n; }
    Iterator operator-(difference_type n) const { return Iterator(at_ - n); }
    difference_type operator-(const Iterator& other) const { return at_ - other.at_; }
    reference operator[](difference_type n) const { return *at_[n]; }
    bool operator==(const Iterator&) const = default;
    auto operator<=>(const Iterator&) const = default;

   private:
    T* const* at_ = nullptr;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;
  iterator begin() { return iterator(order_.data()); }
  iterator end() { return iterator(order_.data() + order_.size()); }
  const_iterator begin() const { return const_iterator(order_.data()); }
  const_iterator end() const { return const_iterator(order_.data() + order_.size()); }

  // Appends the records of `other` after these, where they lie; `other` is
  // left empty.
  void append(HeldRecords&& other) {
    if (this == &other) return;
    order_.insert(order_.end(), other.order_.begin(), other.order_.end());
    for (RecordPart<T>& part : other.parts_) parts_.push_back(std::move(part));
    other.parts_.clear();
    other.order_.clear();
  }

  // Keeps the records `keep` is true of, in order; the others stay where
  // they lie until the holder is released.
  template <class Keep>
  void keep_if(Keep&& keep) {
    std::erase_if(order_, [&](const T* r) { return !keep(*r); });
  }

  // Moves the records, in order, over out[0, size()), whose elements exist,
  // on the pool; the holder is left empty.
  void move_into(T* out) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, order_.size(), 16384), [&](const auto& r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) out[i] = std::move(*order_[i]);
    });
    release();
  }

  // The records moved into one list of their own.
  std::vector<T> take() {
    std::vector<T> out;
    grow_for_fill(out, order_.size());
    move_into(out.data());
    return out;
  }

  // The records copied into one list, in order.
  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(order_.size());
    for (const T* r : order_) out.push_back(*r);
    return out;
  }

  // Frees the records part by part on the pool; the holder is left empty.
  void release() {
    std::vector<T*>().swap(order_);
    tbb::parallel_for(std::size_t{0}, parts_.size(), [&](std::size_t i) {
      parts_[i].sink.reset();
      std::vector<T>().swap(parts_[i].rows);
    });
    parts_.clear();
  }

  friend bool operator==(const HeldRecords& a, const HeldRecords& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const HeldRecords& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::vector<RecordPart<T>> parts_;
  std::vector<T*> order_;
};

}  // namespace korvane::lpr
