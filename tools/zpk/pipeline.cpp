#include "pipeline.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "module/format_handler.h"

namespace zpk::cli {
namespace {

// Input bytes the workers may hold beyond the module being taken: a module
// in flight costs a few times its size (its image, its tune, its entries).
constexpr uint64_t kBytesInFlight = uint64_t(32) << 20;

}  // namespace

Prepared PrepareModule(const Job& job, const PrepareSettings& settings) {
  Prepared result;
  try {
    const std::string path = job.input.path.string();
    Result<Bytes, FileError> bytes = ReadWholeFile(path);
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

PreparePipeline::PreparePipeline(const std::vector<Job>& jobs, unsigned threads,
                                 const PrepareSettings& settings)
    : jobs_(jobs), results_(jobs.size()), ready_(jobs.size(), false),
      window_(size_t(threads) * 4), batch_(std::max<size_t>(threads, 1)),
      threads_(std::clamp<size_t>(threads, 1, std::max<size_t>(jobs.size(), 1))),
      settings_(settings) {}

PreparePipeline::~PreparePipeline() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  spaceFreed_.notify_all();
}  // the jthreads join here

bool PreparePipeline::CanStart() const {
  if (next_ >= jobs_.size() || next_ >= consumed_ + window_) return false;
  // One module is always let through, however big.
  return bytesInFlight_ == 0 || bytesInFlight_ + jobs_[next_].input.size <= kBytesInFlight;
}

Prepared PreparePipeline::Take(size_t index) {
  if (threads_ <= 1) return PrepareModule(jobs_[index], settings_);
  std::unique_lock lock(mutex_);
  // A worker more only while the ordered path would wait: a run whose
  // ordered path is the slower half starts few of them.
  if (!ready_[index] && workers_.size() < threads_) {
    lock.unlock();
    workers_.emplace_back([this] { Work(); });
    lock.lock();
  }
  waitingFor_ = index;
  resultReady_.wait(lock, [&] { return bool(ready_[index]); });
  Prepared result = std::move(results_[index]);
  results_[index] = Prepared{};
  bytesInFlight_ -= jobs_[index].input.size;
  consumed_ = index + 1;
  // Waking the workers a batch at a time keeps the ordered path from paying
  // for a wake-up per module; they wake at the latest when every started
  // module is consumed.
  const bool wake = consumed_ % batch_ == 0 || consumed_ >= next_;
  lock.unlock();
  if (wake) spaceFreed_.notify_all();
  return result;
}

void PreparePipeline::Work() {
  for (;;) {
    size_t index;
    {
      std::unique_lock lock(mutex_);
      spaceFreed_.wait(lock, [&] { return stopping_ || next_ >= jobs_.size() || CanStart(); });
      if (stopping_ || next_ >= jobs_.size()) return;
      index = next_++;
      bytesInFlight_ += jobs_[index].input.size;
    }
    Prepared result = PrepareModule(jobs_[index], settings_);
    bool awaited;
    {
      std::lock_guard lock(mutex_);
      results_[index] = std::move(result);
      ready_[index] = true;
      awaited = index == waitingFor_;
    }
    // Only the consumer waits for results, and only for the one it named.
    if (awaited) resultReady_.notify_one();
  }
}

TuneWriter::TuneWriter(unsigned threads) : threads_(threads) {}

size_t TuneWriter::Write(std::string path, Bytes tune) {
  std::unique_lock lock(mutex_);
  const size_t ticket = results_.size();
  results_.emplace_back();
  if (threads_ <= 1) {
    lock.unlock();
    results_[ticket] = WriteOne(path, tune, false);
    return ticket;
  }
  queue_.push_back({ticket, std::move(path), std::move(tune)});
  // A writer more only when none is free to take this tune.
  const bool start = idle_ == 0 && workers_.size() < threads_;
  lock.unlock();
  if (start) workers_.emplace_back([this] { Work(); });
  queued_.notify_one();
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
  errno = 0;
  if (result.error.empty() && !result.file->Commit(replaceExisting))
    result.error = errno == EEXIST && !replaceExisting
                       ? "a file of this name appeared while packing: kept (-f overwrites it)"
                       : SystemMessage("cannot put the tune in place", errno);
  return result.error;
}

TuneWriter::Result TuneWriter::WriteOne(const std::string& path, const Bytes& tune,
                                        bool startWriteback) {
  Result result;
  errno = 0;
  result.file = AtomicFile::Create(path);
  if (!result.file || !result.file->Write(tune) ||
      !(startWriteback ? result.file->CloseStartingWriteback() : result.file->Close())) {
    result.file.reset();
    result.error = SystemMessage("cannot write the tune", errno ? errno : EIO);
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
    // Off the ordered path, the disk can start on the tune now, so that the
    // sync before the library is put in place waits less (on the ordered
    // path, asking costs more than it saves).
    Result result = WriteOne(task.path, task.tune, true);
    lock.lock();
    results_[task.ticket] = std::move(result);
  }
}

}  // namespace zpk::cli
