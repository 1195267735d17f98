// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/pack_library.h"

#include <filesystem>
#include <system_error>

#include "collection/events.h"
#include "collection/names.h"
#include "convert/codec.h"
#include "library/mapped_library.h"
#include "module/file_type.h"

namespace zpk::collection {
namespace fs = std::filesystem;

std::optional<Event> LibraryNameRefusal(const std::string& name) {
  Event refused = FailureEvent(Topic::LibraryNameRefused, name);
  if (GetFileType(name) != FileType::Unknown) {
    refused.first = 1;
    refused.name = fs::path(name).extension().string();
    return refused;
  }
  if (!IsLibraryName(name)) return refused;
  return std::nullopt;
}

namespace {

// Whether the password fits the scrambled library at path, as its entries
// tell; the failure to tell when it does not, or nothing when it fits.
std::optional<Event> PasswordProblem(const std::string& path, int32_t passwordSum) {
  Result<MappedLibrary, LibraryError> library = MappedLibrary::Open(path, passwordSum);
  if (!library) return FailureEvent(Topic::LibraryNotGrown, path, CauseOf(library.error()));
  switch (CheckScrambleAmount(*library)) {
    case AmountCheck::Confirmed:
      return std::nullopt;
    case AmountCheck::Refuted:
      return FailureEvent(Topic::PasswordNotLibrarys, path);
    case AmountCheck::Unknown:
      break;
  }
  return FailureEvent(Topic::PasswordUnknown, path);
}

}  // namespace

std::optional<OpenedLibrary> OpenLibrary(const std::string& path, const LibraryChoice& choice,
                                         EventSink& sink) {
  OpenedLibrary opened;
  opened.path = path;
  // A new library stores its entries compressed unless asked otherwise.
  opened.form = {ScrambleAmountOf(choice.passwordSum),
                 choice.compress || choice.best || !choice.plain, choice.best};
  std::error_code error;
  opened.existed = fs::exists(path, error);
  if (!opened.existed) return opened;
  Result<InputFile, FileError> file = InputFile::Open(path);
  if (!file) {
    sink.Report(FailureEvent(Topic::LibraryUnreadable, path, CauseOf(file.error())));
    return std::nullopt;
  }
  opened.existing = std::move(*file);
  ByteReader reader(opened.existing->bytes());
  std::optional<LibraryFileHeader> header = ReadLibraryHeader(reader);
  if (!header) {
    sink.Report(FailureEvent(Topic::LibraryNotGrown, path));
    return std::nullopt;
  }
  // Growing a library under another scrambling would leave its old and
  // new entries unreadable under one password.
  const bool wantScrambled = opened.form.scrambleAmount != 0;
  if (header->entryCount > 0 && header->scrambled != wantScrambled) {
    sink.Report(FailureEvent(
        header->scrambled ? Topic::LibraryScrambled : Topic::LibraryNotScrambled, path));
    return std::nullopt;
  }
  if (header->scrambled && header->entryCount > 0) {
    if (std::optional<Event> problem = PasswordProblem(path, choice.passwordSum)) {
      sink.Report(*problem);
      return std::nullopt;
    }
  }
  if (!choice.compress && !choice.best && !choice.plain)
    opened.form.compressed = header->compressed;
  else if (header->entryCount > 0 && header->compressed != opened.form.compressed)
    opened.formChanges = true;
  opened.entriesBefore = header->entryCount;
  return opened;
}

bool BeginLibrary(OpenedLibrary& opened, EventSink& sink) {
  const std::optional<InputFile>& existing = opened.existing;
  Result<StreamingLibrary, LibraryError> library =
      StreamingLibrary::Begin(opened.path, opened.form,
                              existing ? std::optional<ByteView>(existing->bytes()) : std::nullopt,
                              existing ? std::optional<FileState>(existing->state()) : std::nullopt);
  opened.existing.reset();
  if (!library) {
    const LibraryError& why = library.error();
    sink.Report(FailureEvent(why.reason == LibraryError::Reason::CannotWrite
                                 ? Topic::LibraryNotWritten
                                 : Topic::LibraryNotGrown,
                             opened.path, CauseOf(why)));
    return false;
  }
  if (opened.formChanges) {
    Event note = NoteEvent(Topic::LibraryFormChanged, opened.path);
    note.count = opened.form.compressed ? 1 : 0;
    sink.Report(note);
  }
  opened.library = std::move(*library);
  return true;
}

}  // namespace zpk::collection
