// The register of each contact of a stitched episode, in contact order. Most
// episodes hold one to a few contacts: up to 16 sources are kept in the
// list's own 24 bytes, more on the heap, so the millions of episodes of a
// large load take no heap block each for their sources.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <vector>

namespace korvane::lpr {

// The register a contact comes from, in declaration order.
enum class LprContactSource : std::uint8_t { Admissions = 0, Visits = 1, Contacts = 2 };

class ContactSourceList {
 public:
  static constexpr std::size_t kInline = 16;

  ContactSourceList() noexcept = default;
  ContactSourceList(std::initializer_list<LprContactSource> items) {
    for (const auto s : items) push_back(s);
  }
  ContactSourceList(const ContactSourceList& other) {
    for (const auto s : other) push_back(s);
  }
  ContactSourceList(ContactSourceList&& other) noexcept : store_(other.store_), count_(other.count_) {
    other.count_ = 0;
  }
  ContactSourceList& operator=(const ContactSourceList& other) {
    if (this != &other) *this = ContactSourceList(other);
    return *this;
  }
  ContactSourceList& operator=(ContactSourceList&& other) noexcept {
    if (this != &other) {
      release();
      store_ = other.store_;
      count_ = other.count_;
      other.count_ = 0;
    }
    return *this;
  }
  ~ContactSourceList() { release(); }

  std::size_t size() const noexcept { return on_heap() ? store_.heap.size : count_; }
  bool empty() const noexcept { return size() == 0; }
  const LprContactSource* begin() const noexcept { return on_heap() ? store_.heap.data : store_.items; }
  const LprContactSource* end() const noexcept { return begin() + size(); }
  LprContactSource operator[](std::size_t i) const noexcept { return begin()[i]; }

  void push_back(LprContactSource source) {
    if (!on_heap()) {
      if (count_ < kInline) {
        store_.items[count_++] = source;
        return;
      }
      Heap h{new LprContactSource[2 * kInline], static_cast<std::uint32_t>(kInline), 2 * kInline};
      std::copy(store_.items, store_.items + kInline, h.data);
      store_.heap = h;
      count_ = kHeap;
    }
    Heap& h = store_.heap;
    if (h.size == h.capacity) {
      if (h.capacity > std::numeric_limits<std::uint32_t>::max() / 2) throw std::length_error("contact source list");
      auto* data = new LprContactSource[2 * std::size_t{h.capacity}];
      std::copy(h.data, h.data + h.size, data);
      delete[] h.data;
      h.data = data;
      h.capacity *= 2;
    }
    h.data[h.size++] = source;
  }
  void clear() noexcept {
    release();
    count_ = 0;
  }

  friend bool operator==(const ContactSourceList& a, const ContactSourceList& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const ContactSourceList& a, const std::vector<LprContactSource>& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // The count of sources held in place, or kHeap.
  static constexpr std::uint8_t kHeap = 0xFF;
  struct Heap {
    LprContactSource* data;
    std::uint32_t size;
    std::uint32_t capacity;
  };
  union Store {
    LprContactSource items[kInline];
    Heap heap;
  };
  static_assert(sizeof(Heap) <= kInline);

  bool on_heap() const noexcept { return count_ == kHeap; }
  void release() noexcept {
    if (on_heap()) delete[] store_.heap.data;
  }

  Store store_{};
  std::uint8_t count_ = 0;
};

static_assert(sizeof(ContactSourceList) == 24);

}  // namespace korvane::lpr
