// The folders the tool writes into: the lock that keeps two packs of one
// folder apart, the temporary files a dead run left there, and getting what
// was written onto the disk.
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
#include "collection/disk_sync.h"
#include "collection/folder_lock.h"
#include "tree.h"

namespace zpk::cli {

using collection::SyncFileSystemOf;
using collection::SyncFolder;

// The lock of a folder (collection::FolderLock), held while the object lives.
class PackLock {
 public:
  // Takes the lock of dir.  When another process holds it: with noWait a
  // failure at once, else a note (once) and a wait until it is released.
  // Nothing, reported, when the lock is not taken.
  static std::optional<PackLock> Acquire(const std::string& dir, bool noWait,
                                         Reporter& reporter);

 private:
  explicit PackLock(collection::FolderLock lock) : lock_(std::move(lock)) {}
  collection::FolderLock lock_;
};

// Removes from dir the temporary files (of the exact form TemporaryFileOwner
// knows) of processes that no longer run, and says how many.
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
