// A growable, uninitialised byte buffer: the storage behind every array.
//
// Unlike std::vector it never zero-fills on growth, so decoders can size it
// once and write values straight into place. Arrays share finished buffers
// through std::shared_ptr<const Buffer>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace korvane::columnar {

namespace detail {
// Memory of buffers: blocks from 4 KiB on, in size classes a quarter of a
// power of two apart, are kept in a process-wide cache when freed and handed
// out again, so that decoding batch after batch reuses memory that is
// already mapped instead of faulting fresh pages in on every thread.
// `capacity` is updated to the usable size.
void* buffer_allocate(std::size_t& capacity);
void buffer_release(void* p, std::size_t capacity);
}  // namespace detail

// The memory of all buffers taken and not yet given back: now, and the most
// at once since the start or since the last reset_buffer_peak(). What a
// benchmark reads to tell the memory the data takes from the memory the
// allocator keeps.
struct BufferMemory {
  std::size_t in_use = 0;
  std::size_t peak = 0;
};
BufferMemory buffer_memory();
// Starts the peak over from what is in use now.
void reset_buffer_peak();

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t size) { resize(size); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  ~Buffer() { release(); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  template <class T>
  T* as() { return reinterpret_cast<T*>(data_); }
  template <class T>
  const T* as() const { return reinterpret_cast<const T*>(data_); }

  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    // 16 bytes of slack let bit unpacking and short copies move whole
    // words at the end.
    std::size_t usable = capacity + 16;
    auto* p = static_cast<std::uint8_t*>(detail::buffer_allocate(usable));
    if (size_ > 0) std::memcpy(p, data_, size_);
    release();
    data_ = p;
    capacity_ = usable - 16;
  }
  // New bytes are left uninitialised.
  void resize(std::size_t size) {
    if (size > capacity_) reserve(std::max(size, capacity_ + capacity_ / 2));
    size_ = size;
  }
  void clear() { size_ = 0; }
  void append(const void* bytes, std::size_t n) {
    if (n == 0) return;
    std::size_t at = size_;
    resize(size_ + n);
    if (n <= 16) {
      // Short texts (most cells) without a call: two fixed-size copies that
      // overlap in the middle, reading and writing only the n bytes.
      copy_short(data_ + at, static_cast<const std::uint8_t*>(bytes), n);
      return;
    }
    std::memcpy(data_ + at, bytes, n);
  }
  void push_byte(std::uint8_t b) {
    if (size_ == capacity_) reserve(capacity_ < 64 ? 64 : capacity_ * 2);
    data_[size_++] = b;
  }
  template <class T>
  void push(const T& v) {
    if (size_ + sizeof(T) > capacity_) reserve(std::max(size_ + sizeof(T), capacity_ < 64 ? 64 : capacity_ * 2));
    std::memcpy(data_ + size_, &v, sizeof(T));
    size_ += sizeof(T);
  }

 private:
  static void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
    if (n >= 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + n - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + n - 4, &tail, 4);
    } else {
      to[0] = from[0];
      if (n > 1) to[1] = from[1];
      if (n > 2) to[2] = from[2];
    }
  }
  void release() {
    if (data_) detail::buffer_release(data_, capacity_ + 16);
    data_ = nullptr;
  }
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using BufferPtr = std::shared_ptr<const Buffer>;

}  // namespace korvane::columnar
