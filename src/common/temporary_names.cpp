// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "common/temporary_names.h"

#include <atomic>
#include <charconv>

#include "common/platform.h"

namespace zpk {
namespace {

constexpr std::string_view kTemporaryMark = ".zpk-tmp-";

#ifndef _WIN32
// Held shared while a temporary file is made, and for good by
// StopCreatingTemporaryFiles: once that returns, no temporary file is being
// made or will be.
std::shared_mutex& TemporaryFileGate() {
  static std::shared_mutex gate;
  return gate;
}
#endif

}  // namespace

std::string TemporaryNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  static const std::string owner = std::to_string(ProcessId()) + "-";
  const size_t slash = path.find_last_of("/\\") + 1;  // 0 when there is none
  return path.substr(0, slash) + "." + path.substr(slash) + std::string(kTemporaryMark) + owner +
         std::to_string(counter++);
}

std::optional<unsigned long> TemporaryFileOwner(std::string_view fileName) {
  const size_t mark = fileName.rfind(kTemporaryMark);
  if (fileName.empty() || fileName[0] != '.' || mark == std::string_view::npos) return std::nullopt;
  std::string_view rest = fileName.substr(mark + kTemporaryMark.size());  // PID-N
  const size_t dash = rest.find('-');
  auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  unsigned long owner = 0;
  if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) ||
      !digits(rest.substr(dash + 1)) ||
      std::from_chars(rest.data(), rest.data() + dash, owner).ec != std::errc())
    return std::nullopt;
  return owner;
}

#ifndef _WIN32
std::shared_lock<std::shared_mutex> HoldTemporaryFileGate() {
  return std::shared_lock(TemporaryFileGate());
}

void StopCreatingTemporaryFiles() { TemporaryFileGate().lock(); }
#endif

}  // namespace zpk
