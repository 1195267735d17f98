// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "words/reasons.h"

#include <cerrno>
#include <cstring>

namespace zpk {

std::string SystemMessage(std::string_view status, int error) {
  std::string message(status);
  if (error != 0) message += std::string(": ") + std::strerror(error);
  return message;
}

std::string DescribeFileError(const FileError& error) {
  switch (error.reason) {
    case FileError::Reason::NotRegular:
      return "not a regular file";
    case FileError::Reason::TooLarge:
      return "too large to read";
    case FileError::Reason::CannotRead:
      if (error.error == 0) return "it changed while it was read";
      break;
    case FileError::Reason::Changed:
      return "it changed while it was read (its size or modification time is not what it was "
             "when it was opened)";
    case FileError::Reason::CannotOpen:
      break;
  }
  return std::strerror(error.error != 0 ? error.error : EIO);
}

std::string DescribeLibraryError(const LibraryError& error) {
  switch (error.reason) {
    case LibraryError::Reason::CannotRead:
    case LibraryError::Reason::CannotWrite:
      return DescribeFileError(error.file);
    case LibraryError::Reason::NotLibrary:
      return "not a readable library file";
    case LibraryError::Reason::DamagedEntry:
      return "library entry " + std::to_string(error.entry) + " is damaged";
    case LibraryError::Reason::DamagedTail:
      return "the library is damaged from entry " + std::to_string(error.entry) + " on";
    case LibraryError::Reason::IndexMismatch:
      return "the library is not as its index records it";
    case LibraryError::Reason::Stopped:
      break;
  }
  return "stopped";
}

std::string DescribeLibraryDamage(const LibraryDamage& damage) {
  return "damaged from entry " + std::to_string(damage.firstEntry) + " on (byte " +
         std::to_string(damage.offset) + "): only " + std::to_string(damage.firstEntry) +
         " of its " + std::to_string(damage.declaredCount) + " entries can be read";
}

std::string DescribeDecodeError(const DecodeError& error) {
  using Reason = DecodeError::Reason;
  const std::string sample = "sample " + std::to_string(error.sample) + " (library entry " +
                             std::to_string(error.entry) + ")";
  switch (error.reason) {
    case Reason::DamagedSkeleton:
      return "the packed tune is damaged";
    case Reason::NotTracker:
      return "the packed tune holds no IT, XM, S3M or MOD module";
    case Reason::MissingEntry:
      return sample + ": the library has no such entry";
    case Reason::DamagedEntry:
      return sample + ": the library entry is damaged";
    case Reason::LengthMismatch:
      return sample + ": the library entry has another length";
    case Reason::Layout:
      return "the samples cannot be put back into the module";
    case Reason::TooLarge:
      return "the module would be too large";
    case Reason::WrongPassword:
      return "the library's samples do not descramble to their signatures: "
             "wrong or missing password";
    case Reason::SignatureMismatch:
      return sample + " does not match its library entry: " +
             (error.scrambled ? "wrong or missing password"
                              : "the library does not belong to the tune");
  }
  return "cannot be rebuilt";
}

std::string DescribeTuneError(const TuneError& error) {
  switch (error.reason) {
    case TuneError::Reason::Truncated:
      return "not a packed tune: shorter than its header";
    case TuneError::Reason::NotTune:
      break;
    case TuneError::Reason::NewerLayout:
      return "a packed tune of a newer layout (version " + std::to_string(error.version) +
             " revision " + std::to_string(error.revision) + ")";
    case TuneError::Reason::Damaged:
      return "a damaged packed tune: it is cut short";
  }
  return "not a packed tune";
}

std::string DescribeLibraryName(std::string_view name) {
  if (name.empty()) return "it names no library";
  if (IsPlainLibraryName(name))
    return "damaged or crafted: it names one of its folder's own files as its library: " +
           std::string(name);
  return "it names a library outside its folder: " + std::string(name);
}

std::string DescribeModRefusal(ModRefusal refusal) {
  switch (refusal) {
    case ModRefusal::Truncated:
      return "not a MOD module: shorter than its header";
    case ModRefusal::UnknownLayout:
      return "not a MOD module of a known layout: no known tag at offset 1080, "
             "nor a 15-sample header in range";
    case ModRefusal::IceTracker:
      return "an Ice Tracker module (IT10 or MTN at offset 1464), which is not read";
    case ModRefusal::PatternsPastEnd:
      return "not a valid MOD module: its order list names patterns the file does not hold";
  }
  return "not a valid MOD Module";
}

}  // namespace zpk
