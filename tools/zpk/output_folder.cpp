#include "output_folder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "collection/temporary_files.h"
#include "common/temporary_names.h"

namespace zpk::cli {
namespace fs = std::filesystem;

std::optional<PackLock> PackLock::Acquire(const std::string& dir, bool noWait,
                                          Reporter& reporter) {
  using collection::FolderLock;
  Result<FolderLock, FolderLock::OpenFailure> file = FolderLock::Open(dir);
  if (!file) {
    const FolderLock::OpenFailure& failure = file.error();
    reporter.Fail(dir, failure.reason == FolderLock::OpenFailure::Reason::SymbolicLink
                           ? "cannot lock the folder for packing: " + failure.path +
                                 " is a symbolic link (not followed: the folder is damaged or "
                                 "crafted)"
                           : SystemMessage("cannot lock the folder for packing", failure.error));
    return std::nullopt;
  }
  if (file->TryLock()) return PackLock(std::move(*file));
  if (errno == EWOULDBLOCK) {
    if (noWait) {
      reporter.Fail(dir, "another pack of this folder is running (without --no-wait, "
                         "pack waits for it)");
      return std::nullopt;
    }
    reporter.Note("waiting for another pack of " + dir + " to finish");
    if (file->Lock()) return PackLock(std::move(*file));
  }
  reporter.Fail(dir, SystemMessage("cannot lock the folder for packing", errno));
  return std::nullopt;
}

void RemoveStaleTemporaryFiles(const std::string& dir, Reporter& reporter) {
  const unsigned removed = collection::RemoveStaleTemporaryFiles(dir);
  if (removed > 0)
    reporter.Note(dir + ": removed " + std::to_string(removed) +
                  " temporary files of an earlier run that did not finish");
}

InterruptCleanup::InterruptCleanup(std::string command) : command_(std::move(command)) {
  sigemptyset(&signals_);
  // A signal ignored from the start (nohup, a background job of a script)
  // stays ignored.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action;
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
      sigaddset(&signals_, signal);
      stopSignal_ = signal;
    }
  }
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  if (stopSignal_ != 0) watcher_ = std::thread([this] { Run(); });
}

InterruptCleanup::~InterruptCleanup() {
  if (watcher_.joinable()) {
    pthread_kill(watcher_.native_handle(), stopSignal_);  // told apart by its sender
    watcher_.join();
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);  // a signal pending now ends the process
}

bool InterruptCleanup::Watch(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  return folders_.insert(folder.empty() ? fs::path(".") : folder).second;
}

void InterruptCleanup::Run() {
  siginfo_t info;
  int signal;
  while ((signal = sigwaitinfo(&signals_, &info)) < 0) {}
  if (info.si_pid == ::getpid()) return;  // from the destructor: only it signals its own process
  mutex_.lock();  // kept: no folder is added while the process ends
  StopCreatingTemporaryFiles();  // nor a file made after the sweep
  unsigned removed = 0;
  const unsigned long self = static_cast<unsigned long>(::getpid());
  for (const fs::path& folder : folders_)
    removed += collection::RemoveTemporaryFiles(folder, [&](unsigned long owner) { return owner == self; });
  std::fprintf(stderr, "%szpk %s: interrupted (%s); %u temporary files removed\n",
               isatty(STDERR_FILENO) ? "\r\033[K" : "", command_.c_str(), strsignal(signal),
               removed);
  std::_Exit(128 + signal);
}

}  // namespace zpk::cli
