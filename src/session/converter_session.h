// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The conversion context: the module loaded last, and the sample library
// that every conversion shares.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "convert/codec.h"
#include "library/mapped_library.h"
#include "library/sample_library.h"
#include "library/streaming_library.h"
#include "module/module_image.h"

namespace zpk {

// What tells one version of a library file from another: whatever grows or
// replaces the file changes at least one of these.
struct LibraryStamp {
  std::string path;  // symbolic links resolved
  uint64_t size = 0;
  std::filesystem::file_time_type modified;
  uint32_t entryCount = 0;
  bool operator==(const LibraryStamp&) const = default;
};

// Why a conversion of the host interface (zpk.h) failed: the kind, which
// the C interface gives as its status, and the words of what failed, on
// which file or sample, and why.
enum class HostFault : uint8_t {
  Argument,           // a name or size the call does not take
  OutOfMemory,
  UnknownType,        // a module name of no IT, XM, S3M or MOD extension
  BadModule,          // not a valid module of its type, or it cannot be packed
  BadTune,            // not a packed tune, or a damaged one
  NoLibrary,          // no library in use (or, to encode, none named)
  LibraryUnreadable,  // a library file that cannot be read or is none
  LibraryDamaged,     // a library damaged where it is needed
  LibraryMismatch,    // the library lacks the tune's samples: not its own
  WrongPassword,      // the library's samples do not descramble
  CannotWrite,        // a library file or working file cannot be written
  LibraryChanged,     // the file saved over changed since it was read
};
struct HostFailure {
  HostFault fault;
  std::string words;
};
// The fault of a library that cannot be used, and of a tune that does not
// rebuild.
HostFault FaultOfLibrary(const LibraryError& error);
HostFault FaultOfDecode(const DecodeError& error);

class ConverterSession {
 public:
  // Reads the file at path whole and parses it with the handler of its type
  // (by extension); a packed tune is read, the entries it needs are loaded
  // from the library beside it, and its module is rebuilt for Convert.  The
  // module loaded before is released first, whatever happens.  False when
  // the file cannot be read, has no handler (unknown type, MOD) or its
  // handler rejects it; for a packed tune, when it is damaged or too large,
  // or its library cannot be read or lacks an entry it names (a module that
  // does not rebuild for other reasons fails Convert).
  bool Load(const std::string& path);
  // The same with the file's bytes given: path names them, for their type
  // and, for a packed tune, the folder of its library.  bytes need only
  // last for the call.
  bool LoadBytes(ByteView bytes, const std::string& path);

  // Encoding (module to packed tune) or decoding (packed tune to module) of
  // the module loaded last, into out.
  bool Convert(Bytes& out, bool encode);

  void Release();
  // The amount is the password sum modulo 50 (sign of the sum): -49 to 49.
  // It applies to the library files read and written from now on.
  void SetScrambleAmount(int32_t passwordSum) { scrambleAmount_ = ScrambleAmountOf(passwordSum); }
  // Empties the library name and the sample library.
  void ClearLibrary();

  // Authoring a library file: the library that the tunes packed from now on
  // refer to, begun empty under a name or loaded from a file, grown by the
  // encodes that follow and written by SaveLibrary.  Its entries live in a
  // working file in the system's temporary folder, so memory holds a few
  // words per entry, never their sample bytes; the file goes with the
  // session.  A decode that loads a tune's library into the session ends
  // the authoring (the encodes then use that library), and so does
  // ClearLibrary.
  //
  // Names the library of the tunes packed next and, unless one is being
  // authored, begins a new, empty one.  False, with nothing changed, when
  // the working file cannot be created.
  bool BeginLibrary(std::string name);
  // Begins authoring with every entry of the library file at path, named by
  // the file's name; the library authored before is dropped.  Data is
  // descrambled by the current amount.  False, with nothing changed, when
  // the file is not a readable library file or the working file cannot be
  // created.
  bool LoadLibrary(const std::string& path);
  enum class SaveResult { kSaved, kNothingToSave, kFileChanged, kCannotWrite };
  // Writes the library being authored to path (version 1 revision 24),
  // scrambled by the current amount and compressed when asked.  Nothing is
  // written without a library being authored, nor over the file it was
  // loaded from (or saved to) when that file has changed since.
  SaveResult SaveLibrary(const std::string& path, bool compressed);

  // ---- The host interface's conversions (zpk.h): bytes to bytes, against
  // the library the session uses, whatever the tunes name.  A library used
  // from a file is read in place; one used from bytes is read whole into
  // memory.  Either is copied into a working file only when an encode
  // grows it (or it is saved).  The scramble amount set last applies to
  // the libraries used and saved after it was set.

  // Uses the library file at path to decode against and to grow, under its
  // file name, instead of the library used before.
  Result<void, HostFailure> UseLibraryFile(const std::string& path);
  // The same with the file's bytes given (copied): it is named by
  // NameLibrary before it can grow.
  Result<void, HostFailure> UseLibraryBytes(ByteView bytes);
  // Names the library of the tunes encoded next, beginning a new, empty one
  // when none is in use.
  Result<void, HostFailure> NameLibrary(std::string name);
  // The packed tune of the module in bytes, of the type that name's
  // extension gives (IT, XM, S3M or MOD), its new samples added to the
  // library in use.
  Result<Bytes, HostFailure> Encode(ByteView bytes, const std::string& name);
  // The module of the packed tune in bytes, its samples from the library
  // in use, every sample checked against its entry's signature.
  Result<Bytes, HostFailure> Decode(ByteView bytes);
  // SaveLibrary for the library in use, with the failure in words.
  Result<void, HostFailure> SaveUsedLibrary(const std::string& path, bool compressed);

  const std::string& libraryName() const { return libraryName_; }
  bool loaded() const { return loaded_; }
  FileType currentType() const { return currentType_; }

 private:
  std::string libraryName_;
  bool loaded_ = false;
  FileType currentType_ = FileType::Unknown;
  ModuleImage image_;             // a tracker module loaded
  std::optional<Bytes> decoded_;  // the module of a packed tune loaded,
                                  // when it rebuilt
  SampleLibrary library_;
  int32_t scrambleAmount_ = 0;
  void EndAuthoring();
  // Rebuilds a packed tune's module with the library beside it (the
  // collection layer's RebuildTune), and keeps that library as it was read
  // in place, with the data of the entries the tune names.
  bool LoadTune(ByteView bytes, const std::string& path);

  std::optional<StreamingLibrary> authoring_;
  // The library used by the host interface while no encode grew it: read
  // in place from usedPath_, or the whole of usedBytes_ (in usedContents_).
  std::unique_ptr<MappedLibrary> usedFile_;
  std::string usedPath_;
  std::optional<Bytes> usedBytes_;
  std::unique_ptr<const SampleSource> usedContents_;
  void DropUsedLibrary();
  // Copies the library in use into a working file to grow (already one:
  // nothing to do).
  Result<void, HostFailure> GrowUsedLibrary();
  // The library file as the session last read or wrote it: saving over it
  // again requires it unchanged.
  std::optional<LibraryStamp> basis_;
};

}  // namespace zpk
