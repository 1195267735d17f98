// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The steps that get written files onto the disk and give them their names,
// as a test sees them: the file layer reports its own (a file closed, bytes
// rewritten in place, a file cut short, a file synced, a whole file taking
// its name), and the code above it that syncs folders or commits a database
// reports those, so that the order of a run's steps is checked where they
// are taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace zpk {

enum class DurableStep : uint8_t {
  Closed,            // a file's bytes all written and the file closed
  Rewritten,         // bytes already written overwritten in place (a header)
  Truncated,         // a file cut short in place
  FileSynced,        // one file's bytes flushed to the disk
  FileSystemSynced,  // every file of a file system flushed (path: a folder on it)
  Named,             // a whole file given its name (renamed or linked)
  FolderSynced,      // a folder's entries flushed
  Committed,         // a database's transaction committed
};

// Told every step, right after it succeeded, on the thread that took it:
// several threads may call it at once.
class DurableStepObserver {
 public:
  virtual void Took(DurableStep step, std::string_view path) = 0;

 protected:
  ~DurableStepObserver() = default;
};

namespace detail {
inline std::atomic<DurableStepObserver*> durableStepObserver{nullptr};
}  // namespace detail

// For tests only: observer is told every step from now on, until it is
// removed (nullptr).  Install it before the work it watches starts and
// remove it once that work has ended.  With none installed, as in the
// programs, a step costs one atomic load.
inline void ObserveDurableStepsForTesting(DurableStepObserver* observer) {
  detail::durableStepObserver.store(observer, std::memory_order_release);
}

inline void ReportDurableStep(DurableStep step, std::string_view path) {
  if (DurableStepObserver* observer = detail::durableStepObserver.load(std::memory_order_acquire))
    observer->Took(step, path);
}

}  // namespace zpk
