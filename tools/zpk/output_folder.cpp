#include "output_folder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/file_io.h"

namespace zpk::cli {
namespace fs = std::filesystem;

std::optional<PackLock> PackLock::Acquire(const std::string& dir, bool noWait,
                                          Reporter& reporter) {
  const std::string path = (fs::path(dir) / kPackLockName).string();
  // Read-only is enough for flock, and lets every user who may write the
  // folder lock it, whoever made the lock file.  A link there is not
  // followed: it would make the file where it points.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    reporter.Fail(dir, errno == ELOOP
                           ? "cannot lock the folder for packing: " + path +
                                 " is a symbolic link (not followed: the folder is damaged or "
                                 "crafted)"
                           : SystemMessage("cannot lock the folder for packing", errno));
    return std::nullopt;
  }
  PackLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno == EWOULDBLOCK) {
    if (noWait) {
      reporter.Fail(dir, "another pack of this folder is running (without --no-wait, "
                         "pack waits for it)");
      return std::nullopt;
    }
    reporter.Note("waiting for another pack of " + dir + " to finish");
    int result;
    while ((result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
    if (result == 0) return lock;
  }
  reporter.Fail(dir, SystemMessage("cannot lock the folder for packing", errno));
  return std::nullopt;
}

PackLock::~PackLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

namespace {
// Removes the temporary files in dir whose owner process passes remove; how
// many it removed.
template <typename Predicate>
unsigned RemoveTemporaryFiles(const fs::path& dir, Predicate remove) {
  unsigned removed = 0;
  std::error_code error;
  for (fs::directory_iterator entry(dir, error), end; !error && entry != end;
       entry.increment(error)) {
    std::optional<unsigned long> owner = TemporaryFileOwner(entry->path().filename().string());
    std::error_code removeError;
    if (owner && remove(*owner) && fs::remove(entry->path(), removeError)) ++removed;
  }
  return removed;
}
}  // namespace

void RemoveStaleTemporaryFiles(const std::string& dir, Reporter& reporter) {
  const unsigned removed = RemoveTemporaryFiles(dir, [](unsigned long owner) {
    // Signal 0 only asks whether the process exists.
    return pid_t(owner) > 0 && ::kill(pid_t(owner), 0) != 0 && errno == ESRCH;
  });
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
    removed += RemoveTemporaryFiles(folder, [&](unsigned long owner) { return owner == self; });
  std::fprintf(stderr, "%szpk %s: interrupted (%s); %u temporary files removed\n",
               isatty(STDERR_FILENO) ? "\r\033[K" : "", command_.c_str(), strsignal(signal),
               removed);
  std::_Exit(128 + signal);
}

}  // namespace zpk::cli
