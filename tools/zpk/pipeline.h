// The two halves of zpk pack that run beside its ordered path: the workers
// that read, parse, cut, compress and sign modules in any order
// (PreparePipeline), and the threads that write the finished tunes as
// temporary files (TuneWriter).  The ordered path, in pack.cpp, takes the
// prepared modules strictly in input order for everything that touches the
// library, so the bytes written are the same for every thread count.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "cli.h"
#include "common/file_io.h"
#include "folder.h"
#include "library/library_file.h"
#include "module/module_image.h"
#include "packed/zpk_handler.h"

namespace zpk::cli {

// One module to pack, under the tune name its plan gives.
struct Job {
  FoundFile input;
  std::string tunePath;
  const ModulePlan* plan = nullptr;
};

// A worker's result for one module.
struct Prepared {
  std::string error;  // empty on success
  ModuleImage image;  // its module bytes kept only for --verify
  std::optional<PreparedTune> tune;
  Hash128 hash{};        // of the module's bytes
  bool refused = false;  // not a module its handler takes: kept as an other file
};

// How the workers prepare each module.
struct PrepareSettings {
  bool keepModule = false;  // for --verify
  CompressionLevel level = CompressionLevel::Fast;
  std::optional<LibraryWriteOptions> encodeEntries;  // compress entries off the ordered path
};

// Reads, parses, cuts and signs one module (and compresses its entries when
// settings say so).  Failures, running out of memory included, are the
// result's error.
Prepared PrepareModule(const Job& job, const PrepareSettings& settings);

// Runs PrepareModule over the jobs on up to threads worker threads and hands
// the results out in job order.  Workers stay ahead of the consumer by at
// most a few modules per thread and by a fixed budget of input bytes, so
// memory stays bounded whatever the thread count; a worker is started only
// when the consumer finds nothing ready.  With one thread everything runs
// on the caller's thread.
class PreparePipeline {
 public:
  PreparePipeline(const std::vector<Job>& jobs, unsigned threads, const PrepareSettings& settings);
  ~PreparePipeline();

  // The result of jobs[index]; indices are taken in increasing order.
  Prepared Take(size_t index);

 private:
  void Work();
  bool CanStart() const;  // with mutex_ held: whether a worker may take next_

  const std::vector<Job>& jobs_;
  std::vector<Prepared> results_;
  std::vector<bool> ready_;
  const size_t window_, batch_;
  const unsigned threads_;
  const PrepareSettings settings_;
  std::mutex mutex_;
  std::condition_variable resultReady_, spaceFreed_;
  size_t next_ = 0, consumed_ = 0;
  uint64_t bytesInFlight_ = 0;  // input bytes of the jobs started, not yet taken
  size_t waitingFor_ = SIZE_MAX;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

// Writes the finished tunes on threads of their own, so that the ordered
// path only assigns library indices; with one thread it writes at once.
// Each tune stays a temporary file until Publish, so that no tune appears
// before the library it needs is in place.
class TuneWriter {
 public:
  explicit TuneWriter(unsigned threads);
  ~TuneWriter() { Finish(); }

  // Queues a write; its outcome is Error(ticket) once Finish returns.
  size_t Write(std::string path, Bytes tune);
  // Waits for every queued write.
  void Finish();
  const std::string& Error(size_t ticket) const { return results_[ticket].error; }
  // Renames a written tune into place, over a file there only when
  // replaceExisting; the message of why not, or empty.
  std::string Publish(size_t ticket, bool replaceExisting);

 private:
  struct Task {
    size_t ticket;
    std::string path;
    Bytes tune;
  };
  struct Result {
    std::optional<AtomicFile> file;
    std::string error;
  };
  static Result WriteOne(const std::string& path, const Bytes& tune, bool startWriteback);
  void Work();

  const unsigned threads_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Task> queue_;
  std::vector<Result> results_;
  size_t idle_ = 0;  // workers waiting for a task
  bool finishing_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace zpk::cli
