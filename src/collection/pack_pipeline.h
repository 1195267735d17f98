// The parts of a pack that run beside its ordered path: the workers that
// read, parse, cut, compress and sign modules in any order
// (PreparePipeline, an OrderedPipeline), the threads that write the
// finished tunes as temporary files (TuneWriter), and the thread the
// library's appends are written on (WriterThread).  The ordered path
// (pack_run.cpp) takes the prepared modules strictly in input order for
// everything that touches the library, so the bytes written are the same
// for every thread count.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collection/found_files.h"
#include "collection/pack_plan.h"
#include "common/atomic_file.h"
#include "common/input_file.h"
#include "common/ordered_pipeline.h"
#include "convert/codec.h"
#include "library/library_file.h"
#include "module/module_image.h"
#include "zpk/collection.h"

namespace zpk::collection {

// One module to pack, under the tune name its plan gives.
struct Job {
  FoundFile input;
  std::string tunePath;
  const ModulePlan* plan = nullptr;
};

// One job per module the plans pack (plans[i] that of modules[i]), its tune
// in dir; totalBytes the bytes of their modules.
std::vector<Job> PlanJobs(const std::vector<ModulePlan>& plans,
                          const std::vector<FoundFile>& modules, const std::string& dir,
                          uint64_t& totalBytes);

// A worker's result for one module.
struct Prepared {
  // Why it is not packed: a failure, or a note (ModuleRefused) for a file
  // that is no module its handler takes, which is kept as an other file.
  std::optional<Event> failure;
  ModuleImage image;  // its module bytes kept only for verify
  std::optional<PreparedTune> tune;
  Hash128 hash{};   // of the module's bytes
  FileState state;  // of the open module, which did not change while it was read
  bool refused() const { return failure && failure->topic == Topic::ModuleRefused; }
};

// How the workers prepare each module.
struct PrepareSettings {
  bool keepModule = false;  // for verify
  CompressionLevel level = CompressionLevel::Fast;
  std::optional<LibraryWriteOptions> encodeEntries;  // compress entries off the ordered path
};

// Reads, parses, cuts and signs one module (and compresses its entries when
// settings say so).  Failures, running out of memory included, are the
// result's failure.
Prepared PrepareModule(const Job& job, const PrepareSettings& settings);

// PrepareModule over the jobs, in job order.
class PreparePipeline : public OrderedPipeline<Prepared> {
 public:
  PreparePipeline(const std::vector<Job>& jobs, unsigned threads, const PrepareSettings& settings)
      : OrderedPipeline(
            jobs.size(), threads,
            [&jobs, settings](size_t i) { return PrepareModule(jobs[i], settings); },
            [&jobs](size_t i) { return jobs[i].input.size; }) {}
};

// A thread that runs one job at a time, started with the first: the
// library's appends are written there while the ordered path goes on.
class WriterThread final : public BackgroundWriter {
 public:
  ~WriterThread() override;
  void Start(std::function<void()> job) override;
  void Wait() override;

 private:
  void Run();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool stopping_ = false;
  std::jthread thread_;
};

// Writes the finished tunes on threads of their own (started as tunes come
// and none is free, up to threads, at least one), so that the ordered path
// only assigns library indices.  Each tune stays a temporary file until
// Publish, so that no tune appears before the library it needs is in place.
class TuneWriter {
 public:
  explicit TuneWriter(unsigned threads);
  ~TuneWriter() { Finish(); }

  // Queues a write; its outcome is FailureOf(ticket) once Finish returns.
  size_t Write(std::string path, Bytes tune);
  // Waits for every queued write.
  void Finish();
  // Why the tune was not written (TuneNotWritten), or nothing.
  const std::optional<Event>& FailureOf(size_t ticket) const { return results_[ticket].failure; }
  // Renames a written tune into place, over a file there only when
  // replaceExisting; why not (TuneNameTaken, TuneNotPublished), or nothing.
  std::optional<Event> Publish(size_t ticket, bool replaceExisting);

 private:
  struct Task {
    size_t ticket;
    std::string path;
    Bytes tune;
  };
  struct Result {
    std::optional<AtomicFile> file;
    std::string path;
    std::optional<Event> failure;
  };
  static Result WriteOne(const std::string& path, const Bytes& tune);
  void Work();

  static constexpr size_t kWakeBatch = 4;
  const unsigned threads_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Task> queue_;
  std::vector<Result> results_;
  size_t idle_ = 0;  // workers waiting for a task
  bool finishing_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace zpk::collection
