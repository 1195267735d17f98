// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Threads shared by everything a program runs beside its own thread: one
// executor that starts a thread only when a task finds none free, and groups
// of its tasks that their submitter waits for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/atomic_file.h"

namespace zpk {

// Runs tasks on up to maxThreads threads.  A thread is started by Submit,
// only when no thread it started is waiting for a task, so a program that
// has little to run beside its own thread starts few.  With maxThreads 0
// every task runs on the submitter's thread, inside Submit: one thread for
// the whole program (with 1, tasks run on one thread of their own, a lane
// beside the caller's).  Tasks must not throw: one that does ends the
// program (std::terminate), whatever the thread.  A task may block (on
// another task, or for room); the owner sizes maxThreads for every task that
// may be running at once, since a task waits in the queue while all threads
// are taken.  The destructor runs the tasks still queued and joins.
class Executor {
 public:
  explicit Executor(unsigned maxThreads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues task (or with maxThreads 0 runs it now); from any thread, a
  // task's included.  Throws only what queueing throws (std::bad_alloc), or
  // std::system_error when no thread could be started and none runs yet;
  // the task is then not queued.
  void Submit(std::function<void()> task);
  unsigned maxThreads() const { return maxThreads_; }

 private:
  void Work();

  const unsigned maxThreads_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Tasks submitted through one executor and waited for together, while its
// other tasks (another group's, a long-running loop) go on.  Wait must not be
// called from a task of the group itself.  The destructor waits.
class TaskGroup {
 public:
  explicit TaskGroup(Executor& executor) : executor_(executor) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // As Executor::Submit.  Submit and Wait may be called from any thread.
  void Submit(std::function<void()> task);
  // Returns once every task submitted through this group has run (and been
  // destroyed, with whatever it captured).
  void Wait();

 private:
  Executor& executor_;
  std::mutex mutex_;
  std::condition_variable done_;
  size_t pending_ = 0;  // submitted, not yet run
};

// The library's write-behind (AtomicFile::WriteBehind) on an executor's
// threads: its caller waits for each job before it starts the next, so a
// group of one task at a time is the serial lane it needs.  With an
// executor of no threads each job runs inside Start.
class ExecutorBackgroundWriter final : public BackgroundWriter {
 public:
  explicit ExecutorBackgroundWriter(Executor& executor) : jobs_(executor) {}
  void Start(std::function<void()> job) override { jobs_.Submit(std::move(job)); }
  void Wait() override { jobs_.Wait(); }

 private:
  TaskGroup jobs_;
};

}  // namespace zpk
