#include "pipeline.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "module/format_handler.h"
#include "module/tracker_handlers.h"
#include "messages.h"

namespace zpk::cli {

Prepared PrepareModule(const Job& job, const PrepareSettings& settings) {
  Prepared result;
  try {
    const std::string path = job.input.path.string();
    Result<Bytes, FileError> bytes = ReadWholeFile(path, kMaxWholeFileSize, result.state);
    if (!bytes) {
      result.error = "cannot read it: " + DescribeFileError(bytes.error());
      return result;
    }
    result.hash = HashBytes(*bytes);
    const FileType type = GetFileType(path);
    std::unique_ptr<FormatHandler> handler = CreateHandler(type);
    result.image.type = type;
    if (!handler || !handler->LoadFile(std::move(*bytes), result.image)) {
      result.refused = true;
      result.error = "not a valid " + std::string(DescriptionOf(type));
      // A failed load leaves the buffer as it was.
      if (type == FileType::Mod)
        if (Result<ModLayout, ModRefusal> layout = ModHandler::Layout(*bytes); !layout)
          result.error = DescribeModRefusal(layout.error());
      return result;
    }
    result.tune = PrepareTune(result.image, settings.level);
    if (!result.tune || (settings.encodeEntries &&
                         !EncodeLibraryEntries(*result.tune, result.image, *settings.encodeEntries))) {
      result.tune.reset();
      result.refused = true;
      result.error = "its samples cannot be cut out of it";
      return result;
    }
    if (!settings.keepModule) Bytes().swap(result.image.data);
  } catch (const std::bad_alloc&) {
    result = Prepared{};
    result.error = "not enough memory to pack it";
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

std::string TuneWriter::Publish(size_t ticket, bool replaceExisting) {
  Result& result = results_[ticket];
  if (!result.error.empty()) return result.error;
  if (WriteResult committed = result.file->Commit(replaceExisting); !committed)
    result.error = committed.error().error == EEXIST && !replaceExisting
                       ? "a file of this name appeared while packing: kept (-f overwrites it)"
                       : SystemMessage("cannot put the tune in place", committed.error().error);
  return result.error;
}

TuneWriter::Result TuneWriter::WriteOne(const std::string& path, const Bytes& tune) {
  Result result;
  auto file = AtomicFile::Create(path);
  WriteResult written = file ? file->Write(tune) : Failure<WriteError>{file.error()};
  if (written) file->StartWriteback();
  if (written) written = file->Close();
  if (written)
    result.file = std::move(*file);
  else
    result.error = SystemMessage("cannot write the tune",
                                 written.error().error ? written.error().error : EIO);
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

}  // namespace zpk::cli
