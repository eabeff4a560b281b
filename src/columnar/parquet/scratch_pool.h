// Scratch space of the decoders and encoders, shared by the worker threads:
// a column's work takes a piece and gives it back when done. The space held
// is then what the work running at once needs, where space kept per thread
// would grow, thread by thread, to the largest each has ever met.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane::columnar::parquet {

template <class T>
class ScratchPool {
 public:
  // A piece of scratch space, given back when the lease ends.
  class Lease {
   public:
    Lease(ScratchPool& pool, std::unique_ptr<T> item) : pool_(&pool), item_(std::move(item)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), item_(std::move(o.item_)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (item_) pool_->give(std::move(item_));
    }
    T& operator*() const { return *item_; }

   private:
    ScratchPool* pool_;
    std::unique_ptr<T> item_;
  };

  // The piece given back last (its space is the likeliest to fit), or a new one.
  Lease take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto item = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(item));
      }
    }
    return Lease(*this, std::make_unique<T>());
  }

 private:
  void give(std::unique_ptr<T> item) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(item));
  }
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace korvane::columnar::parquet
