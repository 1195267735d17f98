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
    std::unique_ptr<FormatHandler> handler = CreateHandler(type);
    result.image.type = type;
    if (!handler || !handler->LoadFile(std::move(*bytes), result.image)) {
      result.failure = Refusal(path, 1, type);
      // A failed load leaves the buffer as it was.
      if (type == FileType::Mod)
        if (Result<ModLayout, ModRefusal> layout = ModHandler::Layout(*bytes); !layout)
          result.failure = Refusal(path, 0, type, CauseOf(layout.error()));
      return result;
    }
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

WriterThread::~WriterThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WriterThread::Start(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
  }
  if (!thread_.joinable()) thread_ = std::jthread([this] { Run(); });
  changed_.notify_all();
}

void WriterThread::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !job_; });
}

void WriterThread::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || job_; });
    if (!job_) return;
    lock.unlock();
    job_();
    lock.lock();
    job_ = nullptr;
    changed_.notify_all();
  }
}

TuneWriter::TuneWriter(unsigned threads) : threads_(std::max(threads, 1u)) {}

size_t TuneWriter::Write(std::string path, Bytes tune) {
  std::unique_lock lock(mutex_);
  const size_t ticket = results_.size();
  results_.emplace_back();
  queue_.push_back({ticket, std::move(path), std::move(tune)});
  // Writers are woken a few tunes at a time, since a wake-up costs about
  // what writing a small tune does; a writer more starts only when none is
  // free to take them.  Finish wakes them for the rest.
  const bool batch = workers_.empty() || queue_.size() >= kWakeBatch;
  const bool start = batch && idle_ == 0 && workers_.size() < threads_;
  const bool wake = batch && idle_ > 0;
  lock.unlock();
  if (start) workers_.emplace_back([this] { Work(); });
  if (wake) queued_.notify_one();
  return ticket;
}

void TuneWriter::Finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  queued_.notify_all();
  workers_.clear();  // joins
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

void TuneWriter::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [&] { return finishing_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // The disk can start on the tune now, so that the sync before the
    // library is put in place waits less.
    Result result = WriteOne(task.path, task.tune);
    lock.lock();
    results_[task.ticket] = std::move(result);
  }
}

}  // namespace zpk::collection
