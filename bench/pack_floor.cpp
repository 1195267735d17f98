// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk-pack-floor: the least a durable pack of a collection has to do, as a
// program to time `zpk pack` against.
//
//   zpk-pack-floor [-j N] [--tune-fraction F] [--library-fraction L] -o DIR PATH...
//
// It reads every regular file under the PATHs whole (zpk's own
// ReadWholeFile: open, fstat, one read), and for each writes a tune, a new
// file in DIR of the file's first F of bytes under a temporary name, and
// appends the next L of its bytes (default: all the rest) to one temporary
// library file.  Then it makes that durable in the order a pack must: one
// syncfs (every byte on the disk), the library renamed to samples.zrb, an
// fsync of DIR, every tune renamed to its name, an fsync of DIR.  With -j N
// (0: one per core; default 1) N threads read and write the files, each
// taking the next file; the renames are made in turn by the main thread.
//
// What it leaves out, and why this is a floor: it parses no module, finds
// no shared sample, computes no signature, hash or checksum, compresses
// nothing, writes no catalogue and takes no lock; it only moves the bytes
// and makes them durable, which any pack that keeps every module must do
// (reading each, writing as many files and library bytes, and one flush
// before anything takes a name, so that a power cut never leaves a tune
// without its samples).  The tunes and the library get their sizes from
// fixed fractions: the default F, 0.011, is zpk's tune bytes over module
// bytes on zpk-gen-collection --sample-kib 8 modules (1.09-1.10% for three
// seeds); the default L writes every sample's bytes, more than a pack
// writes where modules share samples (zpk's library was 0.69 of those
// modules' bytes), so bench/compare.sh passes both fractions measured from a
// pack of the same files.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/descriptor.h"
#include "common/input_file.h"

namespace {

namespace fs = std::filesystem;
using zpk::Descriptor;

struct Settings {
  unsigned threads = 1;
  double tuneFraction = 0.011;
  std::optional<double> libraryFraction;  // none: all but the tune
  std::string outputDir;
  std::vector<std::string> paths;
};

constexpr const char* kUsage =
    "usage: zpk-pack-floor [-j N] [--tune-fraction F] [--library-fraction L] -o DIR PATH...\n"
    "  -j N                 reading and writing threads (0: one per core; default 1)\n"
    "  --tune-fraction F    each tune is this fraction of its file (0 to 1; default 0.011)\n"
    "  --library-fraction L the library gets this fraction of each file (0 to 1 - F;\n"
    "                       default: all the rest)\n";

std::optional<double> FractionOf(const char* text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value >= 0 && value <= 1)) return std::nullopt;
  return value;
}

std::optional<Settings> ParseArguments(int argc, char** argv) {
  enum { kTuneFraction = 256, kLibraryFraction };
  static const option kOptions[] = {
      {"tune-fraction", required_argument, nullptr, kTuneFraction},
      {"library-fraction", required_argument, nullptr, kLibraryFraction},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  Settings settings;
  for (int option; (option = getopt_long(argc, argv, "j:o:h", kOptions, nullptr)) != -1;) {
    switch (option) {
      case 'j': {
        char* end = nullptr;
        errno = 0;
        const unsigned long threads = std::strtoul(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-' || threads > 1024) {
          std::fprintf(stderr, "zpk-pack-floor: -j takes 0 to 1024 threads, not %s\n", optarg);
          return std::nullopt;
        }
        settings.threads =
            threads ? unsigned(threads) : std::max(1u, std::thread::hardware_concurrency());
        break;
      }
      case 'o':
        settings.outputDir = optarg;
        break;
      case kTuneFraction:
      case kLibraryFraction: {
        const std::optional<double> fraction = FractionOf(optarg);
        if (!fraction) {
          std::fprintf(stderr, "zpk-pack-floor: a fraction is a number from 0 to 1, not %s\n",
                       optarg);
          return std::nullopt;
        }
        if (option == kTuneFraction)
          settings.tuneFraction = *fraction;
        else
          settings.libraryFraction = *fraction;
        break;
      }
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      default:
        std::fputs(kUsage, stderr);
        return std::nullopt;
    }
  }
  for (int i = optind; i < argc; ++i) settings.paths.emplace_back(argv[i]);
  if (settings.outputDir.empty() || settings.paths.empty()) {
    std::fputs(kUsage, stderr);
    return std::nullopt;
  }
  if (settings.libraryFraction && settings.tuneFraction + *settings.libraryFraction > 1) {
    std::fputs("zpk-pack-floor: the two fractions add up to more than 1\n", stderr);
    return std::nullopt;
  }
  return settings;
}

// The first failure of a run, its message kept for the end; later ones are
// dropped, and every thread stops taking files once there is one.
class FirstFailure {
 public:
  void Set(const std::string& what, const std::string& why) {
    std::lock_guard lock(mutex_);
    if (!failed_.exchange(true)) message_ = what + ": " + why;
  }
  bool failed() const { return failed_.load(); }
  const std::string& message() const { return message_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
  std::string message_;
};

std::string Reason(const zpk::FileError& error) {
  switch (error.reason) {
    case zpk::FileError::Reason::NotRegular:
      return "not a regular file";
    case zpk::FileError::Reason::TooLarge:
      return "larger than 4 GiB";
    case zpk::FileError::Reason::Changed:
      return "changed while it was read";
    default:
      return error.error ? std::strerror(error.error) : "shrank while it was read";
  }
}

// Every regular file under the paths (a link followed), in name order.
std::vector<std::string> FilesUnder(const std::vector<std::string>& paths, FirstFailure& failure) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code error;
    if (!fs::is_directory(path, error)) {
      files.push_back(path);
      continue;
    }
    for (fs::recursive_directory_iterator walk(path, error), end; !error && walk != end;
         walk.increment(error))
      if (walk->is_regular_file(error)) files.push_back(walk->path().string());
    if (error) failure.Set(path, error.message());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool WriteBytes(int fd, const std::byte* bytes, size_t count, std::optional<off_t> offset) {
  while (count > 0) {
    const ssize_t done = offset ? ::pwrite(fd, bytes, count, *offset) : ::write(fd, bytes, count);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    count -= size_t(done);
    if (offset) *offset += done;
  }
  return true;
}

std::string TemporaryName(size_t index) { return ".floor-" + std::to_string(index) + ".tmp"; }
std::string TuneName(size_t index) { return "tune-" + std::to_string(index) + ".zpk"; }

class Floor {
 public:
  Floor(const Settings& settings, std::vector<std::string> files, int folder, int library)
      : settings_(settings), files_(std::move(files)), folder_(folder), library_(library) {}

  // Reads every file and writes its tune and its library bytes.
  void Write(FirstFailure& failure) {
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < settings_.threads; ++i) workers.emplace_back([&] { Work(failure); });
    Work(failure);
  }

 private:
  void Work(FirstFailure& failure) {
    for (size_t index; !failure.failed() && (index = next_.fetch_add(1)) < files_.size();) {
      const std::string& path = files_[index];
      zpk::Result<zpk::Bytes, zpk::FileError> bytes = zpk::ReadWholeFile(path);
      if (!bytes) return failure.Set(path, Reason(bytes.error()));
      // Sizes are at most 4 GiB - 1, exactly held by a double.
      const size_t size = bytes->size();
      const size_t tune = std::min(size, size_t(settings_.tuneFraction * double(size)));
      const size_t rest =
          settings_.libraryFraction
              ? std::min(size - tune, size_t(*settings_.libraryFraction * double(size)))
              : size - tune;
      const std::string name = TemporaryName(index);
      Descriptor out(
          ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (out.get() < 0 || !WriteBytes(out.get(), bytes->data(), tune, std::nullopt) ||
          ::close(out.release()) != 0)
        return failure.Set(settings_.outputDir + "/" + name, std::strerror(errno));
      const off_t at = off_t(libraryEnd_.fetch_add(rest));
      if (!WriteBytes(library_, bytes->data() + tune, rest, at))
        return failure.Set(settings_.outputDir + "/samples.zrb", std::strerror(errno));
    }
  }

  const Settings& settings_;
  const std::vector<std::string> files_;
  const int folder_, library_;
  std::atomic<size_t> next_{0};
  std::atomic<uint64_t> libraryEnd_{0};
};

int Run(const Settings& settings) {
  FirstFailure failure;
  std::vector<std::string> files = FilesUnder(settings.paths, failure);
  if (failure.failed()) {
    std::fprintf(stderr, "zpk-pack-floor: %s\n", failure.message().c_str());
    return 1;
  }
  const std::string& dir = settings.outputDir;
  const auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "zpk-pack-floor: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
  };
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fail(dir);
  Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail(dir);
  const char* kLibraryTemporary = ".samples.zrb.tmp";
  Descriptor library(
      ::openat(folder.get(), kLibraryTemporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (library.get() < 0) return fail(dir + "/" + kLibraryTemporary);

  const size_t count = files.size();
  Floor floor(settings, std::move(files), folder.get(), library.get());
  floor.Write(failure);
  if (failure.failed()) {
    std::fprintf(stderr, "zpk-pack-floor: %s\n", failure.message().c_str());
    return 1;
  }
  if (::close(library.release()) != 0) return fail(dir + "/" + kLibraryTemporary);
  if (::syncfs(folder.get()) != 0) return fail(dir);
  if (::renameat(folder.get(), kLibraryTemporary, folder.get(), "samples.zrb") != 0)
    return fail(dir + "/samples.zrb");
  if (::fsync(folder.get()) != 0) return fail(dir);
  for (size_t index = 0; index < count; ++index)
    if (::renameat(folder.get(), TemporaryName(index).c_str(), folder.get(),
                   TuneName(index).c_str()) != 0)
      return fail(dir + "/" + TuneName(index));
  if (::fsync(folder.get()) != 0) return fail(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Settings> settings = ParseArguments(argc, argv);
  return settings ? Run(*settings) : 2;
}
