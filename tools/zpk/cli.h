// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Shared pieces of the zpk commands: options, exit codes, finding files,
// naming outputs, the password, and the stderr reporter with its progress bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/events.h"
#include "words/collection_words.h"
#include "module/file_type.h"

namespace zpk::cli {

enum ExitCode : int { kExitOk = 0, kExitSomeFailed = 1, kExitUsage = 2 };

struct Verbosity {
  bool quiet = false;    // no progress, notes or summary; errors only
  bool verbose = false;  // a line per file
  bool progress = true;  // the progress line, on a terminal
};

struct PackOptions {
  std::string outputDir = ".";
  bool outputDefaulted = true;  // no -o given
  std::string libraryName = "samples.zrb";
  bool compress = false;
  bool best = false;  // LZO1X-999 for the skeletons and the library entries
  bool plain = false;  // uncompressed library entries (default: compressed in a new library)
  bool noWait = false;  // fail at once when another pack holds the folder
  unsigned threads = 0;  // 0: one per core
  bool verify = false;
  bool force = false;
  bool modulesOnly = false;  // other files are neither stored nor restored
  std::string passwordFile;
  Verbosity verbosity;
  std::vector<std::string> paths;
};

struct UnpackOptions {
  std::optional<std::string> outputDir;  // none: beside each tune
  bool force = false;
  bool skipExisting = false;  // files already there left as they are
  bool modulesOnly = false;
  std::string passwordFile;
  Verbosity verbosity;
  std::vector<std::string> paths;
  std::vector<std::string> only;  // patterns of the recorded paths rebuilt
  std::optional<uint64_t> run;    // whose tree; none: the latest
};

struct CatOptions {
  std::string dir;
  std::string path;  // recorded
  std::string passwordFile;
};

struct InfoOptions {
  bool json = false;
  bool verbose = false;  // a library's entries, one line each
  std::vector<std::string> files;
};

struct VerifyOptions {
  std::string dir;
  std::optional<std::string> against;
  std::string passwordFile;
  Verbosity verbosity;
};

struct PruneOptions {
  std::string dir;
  uint64_t keep = 1;  // the latest runs kept
  bool noWait = false;
  bool lazy = false;  // a library written anew only once a tenth of it is unused
  Verbosity verbosity;
};

int RunPack(const PackOptions& options);
int RunPrune(const PruneOptions& options);
int RunUnpack(const UnpackOptions& options);
int RunInfo(const InfoOptions& options);
int RunCat(const CatOptions& options);
int RunVerify(const VerifyOptions& options);

class InterruptCleanup;

// Writes to stderr: failures always, the rest unless quiet.  The progress
// line is drawn only when stderr is a terminal whose TERM is set and not
// "dumb" (and not with --no-progress), fits the terminal's width, and is
// wiped before any other line.
// As the sink of a run of the collection layer it words each event
// (DescribeEvent), and has the folders the run writes into watched for
// interrupts.
class Reporter final : public collection::EventSink {
 public:
  Reporter(std::string_view command, Verbosity verbosity);
  ~Reporter() override;

  void Report(const collection::Event& event) override;
  void WritesInto(const std::string& folder) override;
  void WatchWith(InterruptCleanup& interrupts) { interrupts_ = &interrupts; }

  void Fail(const std::string& path, std::string_view message);
  void Note(std::string_view line);
  void Detail(std::string_view line);  // verbose only
  void Summary(std::string_view line);
  unsigned failures() const { return failures_; }
  int ExitCode() const { return failures_ == 0 ? kExitOk : kExitSomeFailed; }
  double Seconds() const;

  void StartProgress(uint64_t totalFiles, uint64_t totalBytes) override;
  void Advance(uint64_t bytes, std::string_view file = {}) override;  // one more file done
  void EndProgress() override;

 private:
  void WipeProgress();
  void DrawProgress(bool force);

  std::string command_;
  Verbosity verbosity_;
  InterruptCleanup* interrupts_ = nullptr;
  unsigned failures_ = 0;
  std::chrono::steady_clock::time_point start_, progressStart_;
  bool progress_ = false;
  bool drawn_ = false;
  uint64_t totalFiles_ = 0, totalBytes_ = 0, doneFiles_ = 0, doneBytes_ = 0;
  std::string file_;  // the file done last
  std::chrono::steady_clock::time_point lastDraw_{};
};


// The password sum: from the first line of passwordFile when given, else
// from the environment variable ZPK_PASSWORD, else 0.  Nothing, reported,
// when the file cannot be read or the password would scramble nothing (the
// sum of its bytes a multiple of 50), and for a run that scrambles with it
// (pack) when a password is given but empty.
std::optional<int32_t> ReadPasswordSum(const std::string& passwordFile, Reporter& reporter,
                                       bool scrambles = false);

// "1.23 MB": decimal units, as rates are given.
std::string FormatBytes(uint64_t bytes);

}  // namespace zpk::cli
