// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The parts of a pack that run beside its ordered path, on the run's
// executor: the worker loops that read, parse, cut, compress and sign
// modules in any order (PrepareStage, an OrderedStage), and the tasks that
// write the finished tunes as temporary files (TuneWriter).  The ordered path
// (pack_run.cpp) takes the prepared modules strictly in input order for
// everything that touches the library, so the bytes written are the same
// for every thread count.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "collection/found_files.h"
#include "collection/pack_plan.h"
#include "common/atomic_file.h"
#include "common/executor.h"
#include "common/input_file.h"
#include "common/ordered_stage.h"
#include "convert/codec.h"
#include "library/library_file.h"
#include "module/format_handler.h"  // TrackerHandler::Heading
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
  std::optional<TrackerHandler::Heading> heading;  // its title and channels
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

// PrepareModule over the jobs on threads worker loops of executor, taken in
// job order.
class PrepareStage : public OrderedStage<Prepared> {
 public:
  PrepareStage(Executor& executor, const std::vector<Job>& jobs, unsigned threads,
               const PrepareSettings& settings)
      : OrderedStage(
            executor, jobs.size(), threads,
            [&jobs, settings](size_t i) { return PrepareModule(jobs[i], settings); },
            [&jobs](size_t i) { return jobs[i].input.size; }) {}
};

// Writes the finished tunes as tasks of an executor, a few tunes a task, so
// that the ordered path only assigns library indices.  Each tune stays a
// temporary file until Publish, so that no tune appears before the library
// it needs is in place.
class TuneWriter {
 public:
  explicit TuneWriter(Executor& executor) : writes_(executor) {}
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
  struct Result {
    std::optional<AtomicFile> file;
    std::string path;
    std::optional<Event> failure;
  };
  struct Task {
    Result* result;  // in results_, whose elements stay where they are
    std::string path;
    Bytes tune;
  };
  static Result WriteOne(const std::string& path, const Bytes& tune);
  void SubmitBatch();

  // A task costs about what writing a small tune does: tunes go a few at a
  // time.
  static constexpr size_t kBatch = 4;
  std::deque<Result> results_;
  std::vector<Task> batch_;  // queued, not yet submitted
  bool submitted_ = false;   // the first tune goes at once, to start a thread
  TaskGroup writes_;         // last: waited for before the rest goes
};

}  // namespace zpk::collection
