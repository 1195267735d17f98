// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/source_tree.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "collection/events.h"
#include "collection/names.h"
#include "collection/pack_plan.h"
#include "common/bytes.h"
#include "module/file_type.h"

namespace zpk::collection {
namespace fs = std::filesystem;

Originals::Originals(std::vector<FoundFile> files, EventSink& sink)
    : sink_(&sink), files_(std::move(files)), used_(files_.size()) {
  std::vector<std::string> stems = UniqueStems(files_);
  for (size_t i = 0; i < files_.size(); ++i) {
    byTuneStem_[AsciiLower(stems[i])] = i;
    byRelative_[files_[i].relative] = i;
    ownStems_.push_back(AsciiLower(files_[i].path.stem().string()));
  }
}

std::optional<std::string> Originals::TakeSame(const std::string& tuneStem, const Bytes& rebuilt) {
  const std::string stem = AsciiLower(tuneStem);
  std::optional<size_t> named = Named(stem);
  if (named && SameAsFile(*named, rebuilt)) return Use(*named);
  for (size_t i = 0; i < files_.size(); ++i)
    if (!used_[i] && i != named && CouldBeUniqueName(ownStems_[i], stem) &&
        files_[i].size == rebuilt.size() && SameAsFile(i, rebuilt))
      return Use(i);
  return std::nullopt;
}

std::optional<std::pair<std::string, bool>> Originals::TakeRecorded(
    const std::string& relative, const Bytes& rebuilt, std::optional<Compared> compared) {
  auto found = byRelative_.find(relative);
  if (found == byRelative_.end() || used_[found->second]) return std::nullopt;
  const bool same = SameAsFile(found->second, rebuilt, std::move(compared));
  return std::pair{Use(found->second), same};
}

std::optional<Compared> Originals::CompareRecorded(const std::string& relative,
                                                   const Bytes& rebuilt) const {
  auto found = byRelative_.find(relative);
  if (found == byRelative_.end()) return std::nullopt;
  return Compare(found->second, rebuilt);
}

bool Originals::TakeAt(const std::string& relative) {
  auto found = byRelative_.find(relative);
  if (found == byRelative_.end()) return false;
  used_[found->second] = true;
  return true;
}

const FoundFile* Originals::At(const std::string& relative) const {
  auto found = byRelative_.find(relative);
  return found == byRelative_.end() ? nullptr : &files_[found->second];
}

std::optional<std::string> Originals::TakeNamed(const std::string& tuneStem) {
  const std::string stem = AsciiLower(tuneStem);
  if (std::optional<size_t> named = Named(stem)) return Use(*named);
  for (size_t i = 0; i < files_.size(); ++i)
    if (!used_[i] && CouldBeUniqueName(ownStems_[i], stem)) return Use(i);
  return std::nullopt;
}

std::vector<std::string> Originals::Unmatched() const {
  std::vector<std::string> paths;
  for (size_t i = 0; i < files_.size(); ++i)
    if (!used_[i]) paths.push_back(files_[i].path.string());
  return paths;
}

Compared Originals::Compare(size_t i, const Bytes& rebuilt) const {
  using Reason = FileError::Reason;
  // A piece at a time into one buffer, not the file whole: no memory of its
  // own to fault in for each file, and nothing read of one of another size.
  Result<InputStream, FileError> file = InputStream::Open(files_[i].path.string());
  if (!file) return Failure<FileError>{file.error()};
  const uint64_t size = file->state().size;
  if (size > kMaxWholeFileSize) return Failure<FileError>{{Reason::TooLarge, 0}};
  if (size != rebuilt.size()) return false;
  std::array<std::byte, 64 << 10> piece;
  for (size_t at = 0; at < rebuilt.size();) {
    Result<size_t, FileError> got = file->Read(piece);
    if (!got) {
      // Shrunk while read: as a read that ends early tells it.
      if (got.error().reason == Reason::Changed) return Failure<FileError>{{Reason::CannotRead, 0}};
      return Failure<FileError>{got.error()};
    }
    if (std::memcmp(piece.data(), rebuilt.data() + at, *got) != 0) return false;
    at += *got;
  }
  return true;
}

bool Originals::SameAsFile(size_t i, const Bytes& rebuilt, std::optional<Compared> compared) {
  if (!compared) compared = Compare(i, rebuilt);
  if (!*compared) {
    sink_->Report(FailureEvent(Topic::OriginalUnreadable, files_[i].path.string(),
                               CauseOf(compared->error())));
    used_[i] = true;  // told once
    return false;
  }
  return **compared;
}

std::optional<size_t> Originals::Named(const std::string& stem) const {
  auto named = byTuneStem_.find(stem);
  if (named == byTuneStem_.end() || used_[named->second]) return std::nullopt;
  return named->second;
}

std::string Originals::Use(size_t i) {
  used_[i] = true;
  return files_[i].path.string();
}

namespace {

// Whether a catalogue records its paths under the root of against (it was
// packed), rather than below it (folders inside it were packed): when any
// recorded path starts with that root.
bool RecordedUnderRoot(const RecordedFolder& catalogue, const std::string& root) {
  auto under = [&](const std::string& path) {
    return path == root || path.starts_with(root + "/");
  };
  for (const auto& [tune, row] : catalogue.byTune)
    if (row.path && under(*row.path)) return true;
  for (const OtherRow& other : catalogue.others)
    if (under(other.path)) return true;
  return std::any_of(catalogue.folders.begin(), catalogue.folders.end(),
                     [&](const FolderRow& folder) { return under(folder.path); });
}

}  // namespace

SourceFiles FindSource(const std::string& against, const std::string& dir, EventSink& sink) {
  SourceFiles found;
  found.files = CollectFiles({against}, IsAnyFile, sink, &found.folders);
  LeaveOutPackedFolder({against}, dir, found.files, found.folders);  // as pack does
  return found;
}

SourceTree CollectSource(SourceFiles found, const RecordedFolder* catalogue,
                         const std::string& against, EventSink& sink) {
  const std::optional<std::string> root = RootOf(against);
  if (root && catalogue && catalogue->present && !RecordedUnderRoot(*catalogue, *root)) {
    const std::string prefix = *root + "/";
    std::erase_if(found.folders, [&](const FoundFile& folder) { return folder.relative == *root; });
    for (std::vector<FoundFile>* files : {&found.files, &found.folders})
      for (FoundFile& file : *files)
        if (file.relative.starts_with(prefix)) file.relative.erase(0, prefix.size());
  }
  SourceTree tree;
  std::vector<FoundFile>& folders = found.folders;
  std::vector<FoundFile> modules, others;
  for (FoundFile& file : found.files)
    (IsModule(GetFileType(file.path.string())) ? modules : others).push_back(std::move(file));
  for (const FoundFile& folder : folders) tree.folders.emplace(folder.relative, folder);
  KeepEmptyFolders(folders, modules, others);
  for (const FoundFile& folder : folders) tree.emptyFolders.insert(folder.relative);
  for (FoundFile& other : others) tree.others.emplace(other.relative, std::move(other));
  tree.modules.emplace(std::move(modules), sink);
  return tree;
}

}  // namespace zpk::collection
