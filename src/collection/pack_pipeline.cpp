// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/pack_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>

#include "collection/events.h"
#include "module/format_handler.h"
#include "module/tracker_handlers.h"

namespace zpk::collection {

std::vector<Job> PlanJobs(const std::vector<ModulePlan>& plans,
                          const std::vector<FoundFile>& modules, const std::string& dir,
                          uint64_t& totalBytes) {
  std::vector<Job> jobs;
  totalBytes = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].action != ModuleAction::Pack || plans[i].tune.empty()) continue;
    Job& job = jobs.emplace_back();
    job.input = modules[i];
    job.tunePath = (std::filesystem::path(dir) / plans[i].tune).string();
    job.plan = &plans[i];
    totalBytes += job.input.size;
  }
  return jobs;
}

namespace {
// The note of a module its handler refuses: why (first 1: not a valid
// module of its type, 2: its samples cannot be cut out; or cause).
Event Refusal(const std::string& path, uint64_t why, FileType type, Cause cause = {}) {
  Event refused = NoteEvent(Topic::ModuleRefused, path, std::move(cause));
  refused.first = why;
  refused.second = uint64_t(type);
  return refused;
}
}  // namespace

Prepared PrepareModule(const Job& job, const PrepareSettings& settings) {
  Prepared result;
  const std::string path = job.input.path.string();
  try {
    Result<Bytes, FileError> bytes = ReadWholeFile(path, kMaxWholeFileSize, result.state);
    if (!bytes) {
      result.failure = FailureEvent(Topic::ModuleUnreadable, path, CauseOf(bytes.error()));
      return result;
    }
    result.hash = HashBytes(*bytes);
    const FileType type = GetFileType(path);
    std::unique_ptr<TrackerHandler> handler = CreateHandler(type);
    result.image.type = type;
    if (!handler || !handler->LoadFile(std::move(*bytes), result.image)) {
      result.failure = Refusal(path, 1, type);
      // A failed load leaves the buffer as it was.
      if (type == FileType::Mod)
        if (Result<ModLayout, ModRefusal> layout = ModHandler::Layout(*bytes); !layout)
          result.failure = Refusal(path, 0, type, CauseOf(layout.error()));
      return result;
    }
    result.heading = handler->ModuleHeading(result.image.data);
    result.tune = PrepareTune(result.image, settings.level);
    if (!result.tune ||
        (settings.encodeEntries &&
         !EncodeLibraryEntries(*result.tune, result.image, *settings.encodeEntries))) {
      result.tune.reset();
      result.failure = Refusal(path, 2, type);
      return result;
    }
    if (!settings.keepModule) Bytes().swap(result.image.data);
  } catch (const std::bad_alloc&) {
    result = Prepared{};
    result.failure = FailureEvent(Topic::ModuleOutOfMemory, path);
  }
  return result;
}

size_t TuneWriter::Write(std::string path, Bytes tune) {
  const size_t ticket = results_.size();
  batch_.push_back({&results_.emplace_back(), std::move(path), std::move(tune)});
  if (!submitted_ || batch_.size() >= kBatch) SubmitBatch();
  return ticket;
}

void TuneWriter::SubmitBatch() {
  submitted_ = true;
  writes_.Submit([tasks = std::move(batch_)] {
    // The disk can start on each tune now, so that the sync before the
    // library is put in place waits less.
    for (const Task& task : tasks) *task.result = WriteOne(task.path, task.tune);
  });
  batch_.clear();
}

void TuneWriter::Finish() {
  if (!batch_.empty()) SubmitBatch();
  writes_.Wait();
}

std::optional<Event> TuneWriter::Publish(size_t ticket, bool replaceExisting) {
  Result& result = results_[ticket];
  if (result.failure) return result.failure;
  if (WriteResult committed = result.file->Commit(replaceExisting); !committed) {
    const int error = committed.error().error;
    result.failure = error == EEXIST && !replaceExisting
                         ? FailureEvent(Topic::TuneNameTaken, result.path)
                         : FailureEvent(Topic::TuneNotPublished, result.path, CauseOfSystem(error));
  }
  return result.failure;
}

TuneWriter::Result TuneWriter::WriteOne(const std::string& path, const Bytes& tune) {
  Result result;
  result.path = path;
  auto file = AtomicFile::Create(path);
  WriteResult written = file ? file->Write(tune) : Failure<WriteError>{file.error()};
  if (written) file->StartWriteback();
  if (written) written = file->Close();
  if (written) {
    result.file = std::move(*file);
  } else {
    const int error = written.error().error;
    result.failure = FailureEvent(Topic::TuneNotWritten, path, CauseOfSystem(error ? error : EIO));
  }
  return result;
}

}  // namespace zpk::collection
