// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "common/executor.h"

namespace zpk {

namespace {
// An exception out of a task has no one to go to: it ends the program here,
// on whichever thread ran the task.
void RunTask(std::function<void()>& task) noexcept { task(); }
}  // namespace

Executor::Executor(unsigned maxThreads) : maxThreads_(maxThreads) {}

Executor::~Executor() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken under the lock: a task still running may Submit meanwhile.
    threads.swap(threads_);
  }
  queued_.notify_all();
}  // the threads run what is queued, then join here

void Executor::Submit(std::function<void()> task) {
  if (maxThreads_ == 0) {
    RunTask(task);
    return;
  }
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // A thread more only when the queued tasks outnumber the threads waiting
  // to take them (a thread woken for a task takes it soon, not at once).
  if (!stopping_ && queue_.size() > idle_ && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this] { Work(); });
      return;
    } catch (...) {
      // The threads already started take the task in turn.
      if (threads_.empty()) {
        queue_.pop_back();
        throw;
      }
    }
  }
  lock.unlock();
  queued_.notify_one();
}

void Executor::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    RunTask(task);
    task = nullptr;  // what it captured goes before the lock is taken again
    lock.lock();
  }
}

void TaskGroup::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  try {
    executor_.Submit([this, task = std::move(task)]() mutable {
      task();
      task = nullptr;  // before Wait returns, for what it captured
      // Notified under the lock: once it is released the group may go.
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) done_.notify_all();
    });
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) done_.notify_all();
    throw;
  }
}

void TaskGroup::Wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
}

}  // namespace zpk
