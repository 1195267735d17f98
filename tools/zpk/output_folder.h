// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The folders the tool writes into: the temporary files a dead run left
// there, and those of this run when it is interrupted.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <signal.h>

#include "cli.h"

namespace zpk::cli {

// Removes from dir the temporary files (of the exact form TemporaryFileOwner
// knows) of processes that no longer run, and says how many (as a pack run
// does).
void RemoveStaleTemporaryFiles(const std::string& dir, Reporter& reporter);

// While it lives, SIGINT, SIGTERM and SIGHUP (those not ignored when it is
// made) remove this process's
// temporary files from the watched folders and end it with exit code 128 +
// the signal (130, 143, 129).  Make it before starting any other thread:
// the signals are blocked in the threads started after it and taken by a
// watcher thread of its own.
class InterruptCleanup {
 public:
  explicit InterruptCleanup(std::string command);
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;
  ~InterruptCleanup();
  // A folder this run writes temporary files into; whether it is new to
  // this object.
  bool Watch(const std::filesystem::path& folder);

 private:
  void Run();

  std::string command_;
  sigset_t signals_, previous_;
  int stopSignal_ = 0;  // one of signals_, which the destructor sends the watcher
  std::mutex mutex_;
  std::set<std::filesystem::path> folders_;
  std::thread watcher_;  // last: started once the rest is set
};


}  // namespace zpk::cli
