// Work made on worker threads in any order and taken in input order: what
// lets pack, unpack and verify use every core while their outputs and
// messages stay those of one thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zpk {

// Makes items 0..count-1 with produce on up to threads worker threads, in
// any order, and hands them out in index order.  Workers stay ahead of the
// consumer by at most a few items per thread (perThread) and by a fixed
// budget of cost (the input bytes of an item; once it is made, its weight
// when one is given: the bytes it holds), so memory stays bounded whatever
// the thread count; a worker is started only when the consumer finds nothing
// ready, so a run whose consumer is the slower half starts few, and an item
// no worker has begun when it is taken is made by the consumer.  With one
// thread every item is made on the caller's thread, when taken.  produce
// must not throw, and may run on any of the threads.
template <typename T>
class OrderedPipeline {
 public:
  OrderedPipeline(size_t count, unsigned threads, std::function<T(size_t)> produce,
                  std::function<uint64_t(size_t)> cost,
                  std::function<uint64_t(const T&)> weight = {}, size_t perThread = 4)
      : produce_(std::move(produce)), cost_(std::move(cost)), weight_(std::move(weight)),
        results_(count), ready_(count, false), held_(count),
        window_(size_t(threads) * perThread), batch_(std::max<size_t>(threads, 1)),
        threads_(std::clamp<size_t>(threads, 1, std::max<size_t>(count, 1))) {}
  ~OrderedPipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    spaceFreed_.notify_all();
  }  // the jthreads join here

  // Starts up to count workers now, not when Take finds nothing ready: for
  // a consumer with work of its own before its first Take.
  void StartWorkers(size_t count) {
    while (threads_ > 1 && workers_.size() < std::min(count, threads_))
      workers_.emplace_back([this] { Work(); });
  }

  // Item index; indices are taken one after another from 0.
  T Take(size_t index) {
    if (threads_ <= 1) return produce_(index);
    std::unique_lock lock(mutex_);
    // A worker more only while the consumer would wait: a run whose
    // consumer is the slower half starts few of them.
    if (!ready_[index] && workers_.size() < threads_) {
      lock.unlock();
      workers_.emplace_back([this] { Work(); });
      lock.lock();
    }
    std::optional<T> result;
    if (next_ == index) {
      // No worker has begun it: making it here is sooner than waiting.
      ++next_;
      lock.unlock();
      result.emplace(produce_(index));
      lock.lock();
    } else {
      waitingFor_ = index;
      resultReady_.wait(lock, [&] { return bool(ready_[index]); });
      result = std::move(results_[index]);
      results_[index].reset();
      inFlight_ -= held_[index];
    }
    consumed_ = index + 1;
    // Waking the workers a batch at a time keeps the consumer from paying
    // for a wake-up per item; they wake at the latest when every started
    // item is taken.
    const bool wake = consumed_ % batch_ == 0 || consumed_ >= next_;
    lock.unlock();
    if (wake) spaceFreed_.notify_all();
    return std::move(*result);
  }

 private:
  // With mutex_ held: whether a worker may start item next_ (one is always
  // let through, however costly).
  bool CanStart() const {
    return next_ < results_.size() && next_ < consumed_ + window_ &&
           (inFlight_ == 0 || inFlight_ + cost_(next_) <= kBudget);
  }
  void Work() {
    for (;;) {
      size_t index;
      {
        std::unique_lock lock(mutex_);
        spaceFreed_.wait(lock, [&] { return stopping_ || next_ >= results_.size() || CanStart(); });
        if (stopping_ || next_ >= results_.size()) return;
        index = next_++;
        inFlight_ += cost_(index);
      }
      T result = produce_(index);
      const uint64_t held = weight_ ? weight_(result) : cost_(index);
      bool awaited;
      {
        std::lock_guard lock(mutex_);
        inFlight_ = inFlight_ - cost_(index) + held;
        held_[index] = held;
        results_[index].emplace(std::move(result));
        ready_[index] = true;
        awaited = index == waitingFor_;
      }
      // Only the consumer waits for items, and only for the one it named.
      if (awaited) resultReady_.notify_one();
    }
  }

  // An item in flight costs a few times its input bytes (for a module: its
  // image, its tune, its entries).
  static constexpr uint64_t kBudget = uint64_t(32) << 20;
  const std::function<T(size_t)> produce_;
  const std::function<uint64_t(size_t)> cost_;
  const std::function<uint64_t(const T&)> weight_;
  std::vector<std::optional<T>> results_;
  std::vector<bool> ready_;
  std::vector<uint64_t> held_;  // the cost of each item made, counted until taken
  const size_t window_, batch_, threads_;
  std::mutex mutex_;
  std::condition_variable resultReady_, spaceFreed_;
  size_t next_ = 0, consumed_ = 0;
  uint64_t inFlight_ = 0;  // cost of the items started, not yet taken
  size_t waitingFor_ = SIZE_MAX;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace zpk
