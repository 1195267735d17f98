// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Work made on an executor's threads in any order and taken in input order:
// what lets a run use every core while its outputs and messages stay those
// of one thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/executor.h"

namespace zpk {

// Makes items 0..count-1 with produce on up to threads worker loops, tasks
// of executor, in any order, and hands them out in index order.  The loops
// stay ahead of the consumer by at most perThread items per thread and by a
// fixed budget of cost (the input bytes of an item; once it is made, its
// weight when one is given: the bytes it holds), so memory stays bounded
// whatever the thread count; a loop is started only when the consumer finds
// nothing ready, so a run whose consumer is the slower half starts few, and
// an item no loop has begun when it is taken is made by the consumer.  With
// one thread, or an executor of no threads, every item is made on the
// caller's thread, when taken.  produce must not throw, and may run on any
// of the threads.
//
// A loop holds its executor thread until every item is begun, waiting for
// room meanwhile: the executor's owner gives it threads enough for the
// stage's threads and its other tasks that run at once (a loop that finds
// none waits in the queue, and the consumer makes more items itself).  One
// thread takes the items; the destructor waits for the stage's own loops
// only, not for the executor's other tasks.
template <typename T>
class OrderedStage {
 public:
  // The cost the items in flight may hold: an item costs a few times its
  // input bytes (for a module: its image, its tune, its entries).
  static constexpr uint64_t kBudget = uint64_t(32) << 20;

  OrderedStage(Executor& executor, size_t count, unsigned threads,
               std::function<T(size_t)> produce, std::function<uint64_t(size_t)> cost,
               std::function<uint64_t(const T&)> weight = {}, size_t perThread = 4)
      : produce_(std::move(produce)), cost_(std::move(cost)), weight_(std::move(weight)),
        results_(count), ready_(count, false), held_(count),
        window_(size_t(threads) * perThread), batch_(std::max<size_t>(threads, 1)),
        // A loop run inside Submit would never return to the consumer.
        threads_(executor.maxThreads() == 0
                     ? 1
                     : std::clamp<size_t>(threads, 1, std::max<size_t>(count, 1))),
        loops_(executor) {}
  ~OrderedStage() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    spaceFreed_.notify_all();
  }  // loops_ waits here, before the rest goes
  OrderedStage(const OrderedStage&) = delete;
  OrderedStage& operator=(const OrderedStage&) = delete;

  // Starts up to count loops now, not when Take finds nothing ready: for a
  // consumer with work of its own before its first Take.
  void StartWorkers(size_t count) {
    while (threads_ > 1 && started_ < std::min(count, threads_)) StartLoop();
  }

  // Item index; indices are taken one after another from 0.
  T Take(size_t index) {
    if (threads_ <= 1) return produce_(index);
    std::unique_lock lock(mutex_);
    // A loop more only while the consumer would wait: a run whose consumer
    // is the slower half starts few of them.
    if (!ready_[index] && started_ < threads_) {
      lock.unlock();
      StartLoop();
      lock.lock();
    }
    std::optional<T> result;
    if (next_ == index) {
      // No loop has begun it: making it here is sooner than waiting.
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
    // Waking the loops a batch at a time keeps the consumer from paying for
    // a wake-up per item; they wake at the latest when every started item
    // is taken.
    const bool wake = consumed_ % batch_ == 0 || consumed_ >= next_;
    lock.unlock();
    if (wake) spaceFreed_.notify_all();
    return std::move(*result);
  }

 private:
  // On the consumer's thread only, as started_ is its own.
  void StartLoop() {
    loops_.Submit([this] { Work(); });
    ++started_;
  }
  // With mutex_ held: whether a loop may start item next_ (one is always let
  // through, however costly).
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
  size_t started_ = 0;  // loops submitted
  TaskGroup loops_;     // last: waited for before the rest goes
};

}  // namespace zpk
