// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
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

void RemoveStaleTemporaryFiles(const std::string& dir, Reporter& reporter) {
  const unsigned removed = collection::RemoveStaleTemporaryFiles(dir);
  if (removed == 0) return;
  collection::Event note = collection::NoteEvent(collection::Topic::StaleTemporariesRemoved, dir);
  note.count = removed;
  reporter.Report(note);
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
