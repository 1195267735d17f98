// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "json.h"
#include "output_folder.h"
#include "library/library_file.h"

namespace zpk::cli {
namespace fs = std::filesystem;

Reporter::Reporter(std::string_view command, Verbosity verbosity)
    : command_(command), verbosity_(verbosity), start_(std::chrono::steady_clock::now()) {}

Reporter::~Reporter() { EndProgress(); }

double Reporter::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Reporter::Fail(const std::string& path, std::string_view message) {
  ++failures_;
  WipeProgress();
  std::fprintf(stderr, "zpk %s: %s: %s\n", command_.c_str(), PrintableText(path).c_str(),
               PrintableText(message).c_str());
  DrawProgress(true);
}

void Reporter::Report(const collection::Event& event) {
  const std::string text = DescribeEvent(event);
  switch (event.severity) {
    case collection::Severity::Failure:
      Fail(event.path, text);
      break;
    case collection::Severity::Note:
      Note(text);
      break;
    case collection::Severity::Detail:
      Detail(text);
      break;
  }
}

void Reporter::WritesInto(const std::string& folder) {
  if (interrupts_) interrupts_->Watch(folder);
}

void Reporter::Note(std::string_view line) {
  if (verbosity_.quiet) return;
  WipeProgress();
  std::fprintf(stderr, "zpk %s: %s\n", command_.c_str(), PrintableText(line).c_str());
  DrawProgress(true);
}

void Reporter::Detail(std::string_view line) {
  if (verbosity_.verbose) Note(line);
}

void Reporter::Summary(std::string_view line) { Note(line); }

void Reporter::StartProgress(uint64_t totalFiles, uint64_t totalBytes) {
  const char* term = std::getenv("TERM");
  progress_ = !verbosity_.quiet && verbosity_.progress && isatty(STDERR_FILENO) && term &&
              *term && std::strcmp(term, "dumb") != 0;
  totalFiles_ = totalFiles;
  totalBytes_ = totalBytes;
  doneFiles_ = doneBytes_ = 0;
  file_.clear();
  progressStart_ = std::chrono::steady_clock::now();
  DrawProgress(true);
}

void Reporter::Advance(uint64_t bytes, std::string_view file) {
  ++doneFiles_;
  doneBytes_ += bytes;
  if (progress_) file_ = file;
  DrawProgress(false);
}

void Reporter::EndProgress() {
  WipeProgress();
  progress_ = false;
}

void Reporter::WipeProgress() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  drawn_ = false;
}

namespace {

// The width of stderr's terminal in columns: the kernel's, else $COLUMNS, else 80.
unsigned TerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const long value = std::strtol(columns, nullptr, 10);
    if (value > 0 && value < 10000) return unsigned(value);
  }
  return 80;
}

// Characters of UTF-8 text: every byte that does not continue a sequence.
size_t CharacterCount(std::string_view text) {
  return size_t(std::count_if(text.begin(), text.end(),
                              [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The last `keep` characters of text, behind "...", when it has more than keep + 3.
std::string KeepEnd(std::string_view text, size_t keep) {
  if (CharacterCount(text) <= keep + 3) return std::string(text);
  size_t start = text.size();
  for (size_t kept = 0; start > 0;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80 && ++kept == keep) break;
  }
  return "..." + std::string(text.substr(start));
}

struct ProgressFigures {
  uint64_t doneFiles = 0, totalFiles = 0, doneBytes = 0, totalBytes = 0;
  double seconds = 0;     // since the start
  std::string_view file;  // the file done last, may be empty
};

// The progress line for a terminal `columns` wide: at most columns - 1
// characters (UTF-8 counted by code point), the bar left out first, then the
// front of the file name cut to "...", and its control characters escaped
// (PrintableText).
std::string ProgressLine(const ProgressFigures& figures, unsigned columns) {
  const double rate = figures.seconds > 0 ? double(figures.doneBytes) / figures.seconds : 0;
  std::string eta = "--:--";
  if (rate > 0 && figures.doneBytes > 0) {
    const uint64_t left = uint64_t(
        double(figures.totalBytes - std::min(figures.doneBytes, figures.totalBytes)) / rate);
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", (unsigned long long)(left / 60),
                  (unsigned long long)(left % 60));
    eta = text;
  }
  char stats[160];
  std::snprintf(stats, sizeof stats, "%llu/%llu files  %s/%s  %s/s  ETA %s",
                (unsigned long long)figures.doneFiles, (unsigned long long)figures.totalFiles,
                FormatBytes(figures.doneBytes).c_str(), FormatBytes(figures.totalBytes).c_str(),
                FormatBytes(uint64_t(rate)).c_str(), eta.c_str());
  // The last column stays free: a full line would wrap on some terminals.
  const size_t room = columns > 1 ? columns - 1 : 0;
  std::string line = stats;
  // The bar where it fits beside the figures and a short name.
  constexpr size_t kMinName = 24;
  for (size_t bar : {24, 12}) {
    if (bar + 3 + line.size() + 2 + kMinName > room) continue;
    const double fraction =
        figures.totalBytes ? double(figures.doneBytes) / double(figures.totalBytes) : 0;
    std::string drawn(size_t(std::clamp(fraction * double(bar), 0.0, double(bar))), '=');
    drawn.resize(bar, ' ');
    line = "[" + drawn + "] " + line;
    break;
  }
  if (line.size() >= room) return line.substr(0, room);
  // The name without control characters, which would move the cursor.
  const std::string name = PrintableText(figures.file);
  const size_t left = room - line.size();
  if (!name.empty() && left >= 2 + 4) line += "  " + KeepEnd(name, left - 2 - 3);
  return line;
}

}  // namespace

void Reporter::DrawProgress(bool force) {
  if (!progress_) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  const std::string line = ProgressLine(
      {doneFiles_, totalFiles_, doneBytes_, totalBytes_,
       std::chrono::duration<double>(now - progressStart_).count(), file_},
      TerminalColumns());
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

std::optional<int32_t> ReadPasswordSum(const std::string& passwordFile, Reporter& reporter,
                                       bool scrambles) {
  std::string password;
  bool given = false;  // a password file, or the variable set
  if (!passwordFile.empty()) {
    given = true;
    // A file without an end of line (a device, a binary file) is read only
    // as far as a password can go.
    constexpr size_t kMaxPasswordLine = 4096;
    errno = 0;
    std::ifstream in(passwordFile, std::ios::binary);
    for (char c; password.size() <= kMaxPasswordLine && in.get(c) && c != '\n';) password += c;
    if (!in && !in.eof()) {
      reporter.Fail(passwordFile, SystemMessage("cannot read the password file", errno ? errno : EIO));
      return std::nullopt;
    }
    if (password.size() > kMaxPasswordLine) {
      reporter.Fail(passwordFile, "the password file's first line is longer than " +
                                      std::to_string(kMaxPasswordLine) + " bytes");
      return std::nullopt;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
  } else if (const char* variable = std::getenv("ZPK_PASSWORD")) {
    given = true;
    password = variable;
  }
  const std::string source = passwordFile.empty() ? "ZPK_PASSWORD" : passwordFile;
  // An empty password scrambles nothing: a library packed with one would be
  // plain while its user believes it scrambled.
  if (scrambles && given && password.empty()) {
    reporter.Fail(source, passwordFile.empty()
                              ? "the password is empty: refused (unset ZPK_PASSWORD to pack "
                                "without a password)"
                              : "the password file's first line is empty: refused");
    return std::nullopt;
  }
  const int32_t sum = HashPassword(password);
  // The scramble amount is the sum modulo 50: such a password scrambles nothing.
  if (!password.empty() && ScrambleAmountOf(sum) == 0) {
    reporter.Fail(source,
                  "this password would not scramble anything (the sum of its bytes is a "
                  "multiple of 50): choose another");
    return std::nullopt;
  }
  return sum;
}

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  double value = double(bytes);
  size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  if (unit == 0) return std::to_string(bytes) + " B";
  // As "%.2f" prints it, without printf's cost: ls gives two a line.
  char text[32];
  const std::to_chars_result end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  return std::string(text, end.ptr) + " " + kUnits[unit];
}


}  // namespace zpk::cli
