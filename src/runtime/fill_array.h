// A fixed-size array for large lists that are filled on the worker pool.
//
// A std::vector of n elements writes all of them on the thread that makes it,
// and the first write of fresh memory takes a page fault for every page: for
// a list of tens of megabytes that one thread spends longer on the faults
// than the pool then spends filling it. The storage of a FillArray is not
// written when it is made; each element is created where it is filled, so
// the pages are first touched by the threads that fill them.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "runtime/huge_pages.h"

namespace korvane {

template <class T>
class FillArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "FillArray holds plain values only");
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  FillArray() = default;
  explicit FillArray(std::size_t size) : data_(allocate(size)), size_(size) {
    if (data_) advise_huge_pages(data_, size * sizeof(T));
  }
  FillArray(const FillArray&) = delete;
  FillArray& operator=(const FillArray&) = delete;
  FillArray(FillArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  FillArray& operator=(FillArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~FillArray() { release(); }

  // Creates element i (every element must be set before it is read).
  template <class... Args>
  void set(std::size_t i, Args&&... args) {
    ::new (static_cast<void*>(data_ + i)) T{std::forward<Args>(args)...};
  }

  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Frees the storage; the array is then empty.
  void release() {
    if (data_) ::operator delete(data_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  static T* allocate(std::size_t size) {
    if (size == 0) return nullptr;
    if (size > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(size * sizeof(T)));
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace korvane
