// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk info: what a module, a packed tune or a library file holds, on stdout
// as indented text or, with --json, as one JSON array of one object per
// input (a file that cannot be described gives an object with "error").
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "common/input_file.h"
#include "json.h"
#include "library/library_file.h"
#include "library/sample_signature.h"
#include "module/tracker_handlers.h"
#include "common/block_compression.h"
#include "packed/packed_tune.h"
#include "words/collection_words.h"

namespace zpk::cli {
namespace {

// Bumped whenever a key of the JSON output changes meaning or goes away.
constexpr int kJsonSchema = 1;

std::string HexOf(const SampleSignature& signature) {
  return zpk::HexOf(std::as_bytes(std::span(signature)));
}

// Emits nested objects and arrays either as JSON or as indented text.  Keys
// are snake_case; the text form shows them with spaces.
class InfoWriter {
 public:
  explicit InfoWriter(bool json) : json_(json) {}
  bool json() const { return json_; }

  void BeginObject(std::string_view key = {}) { Open(key, '{'); }
  void EndObject() { Close('}'); }
  void BeginArray(std::string_view key) { Open(key, '['); }
  void EndArray() { Close(']'); }

  void Text(std::string_view key, std::string_view value) {
    Key(key);
    out_ += json_ ? JsonQuoted(value) : PrintableText(value);
    EndValue();
  }
  void Number(std::string_view key, int64_t value) {
    Key(key);
    out_ += std::to_string(value);
    EndValue();
  }
  void Flag(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    EndValue();
  }
  // One line of the text form alone, inside the current level.
  void Line(std::string_view line) {
    if (json_) return;
    Indent();
    out_.append(line);
    out_ += '\n';
  }
  std::string Finish() {
    if (json_) out_ += '\n';
    return std::move(out_);
  }

 private:
  struct Level {
    bool array;
    bool empty = true;
  };

  void Indent() { out_.append(2 * (levels_.size() - (json_ ? 0 : 1)), ' '); }

  // Starts a member (or an array element when key is empty).
  void Key(std::string_view key) {
    if (json_) {
      if (!levels_.empty()) {
        if (!levels_.back().empty) out_ += ',';
        out_ += '\n';
        levels_.back().empty = false;
        Indent();
      }
      if (!key.empty()) out_ += JsonQuoted(key) + ": ";
    } else {
      if (levels_.empty()) return;
      Indent();
      std::string shown(key);
      std::replace(shown.begin(), shown.end(), '_', ' ');
      out_ += key.empty() ? "-" : shown + ":";
      out_ += ' ';
    }
  }
  void EndValue() {
    if (!json_) out_ += '\n';
  }
  void Open(std::string_view key, char bracket) {
    Key(key);
    if (json_) out_ += bracket;
    else if (!levels_.empty()) out_.back() = '\n';
    levels_.push_back({bracket == '['});
  }
  void Close(char bracket) {
    bool empty = levels_.back().empty;
    levels_.pop_back();
    if (json_) {
      if (!empty) {
        out_ += '\n';
        Indent();
      }
      out_ += bracket;
    } else if (levels_.empty()) {
      out_ += '\n';
    }
  }

  bool json_;
  std::string out_;
  std::vector<Level> levels_;
};

void BeginFile(InfoWriter& out, const std::string& path, ByteView bytes,
               std::string_view kind) {
  out.BeginObject();
  if (out.json()) out.Number("schema", kJsonSchema);
  out.Text("file", path);
  out.Number("file_size", int64_t(bytes.size()));
  out.Text("kind", kind);
}

// The object of an input that could not be described (JSON only: the text
// form reports it on stderr alone).
void FailedFile(InfoWriter& out, const std::string& path, std::string_view error) {
  if (!out.json()) return;
  out.BeginObject();
  out.Number("schema", kJsonSchema);
  out.Text("file", path);
  out.Text("error", error);
  out.EndObject();
}

// How the packer signs a sample: the main form needs a shape (bits) and 31
// frames; the rest are signed on their bytes as stored.
void DescribeSignature(InfoWriter& out, const SampleRecord& sample, FileType type,
                       bool compressed) {
  out.Text("signature",
           HexOf(ComputeSignature(sample.data, sample.channels, sample.bits, sample.frames)));
  if (sample.bits != 0 && sample.frames >= 31) {
    out.Text("signature_form", "main");
  } else if (compressed) {
    out.Text("signature_form",
             type == FileType::ImpulseTracker
                 ? "byte-wise, on the compressed bytes as stored: at most the first 40, "
                   "up to the next sample"
                 : "byte-wise, on the ADPCM-packed bytes as stored");
  } else if (type == FileType::ExtendedModule) {
    out.Text("signature_form", "byte-wise: XM samples are signed without their shape");
  } else {
    out.Text("signature_form", "byte-wise: under 31 frames");
  }
}

void DescribeModLayout(InfoWriter& out, const ModLayout& layout) {
  if (!layout.tag.empty()) out.Text("tag", layout.tag);
  out.Text("layout", layout.tag.empty() ? "15 samples, no tag (Soundtracker)"
                                        : "31 samples, tagged");
  out.Number("channels", layout.channels);
  out.Number("patterns", layout.patterns);
  out.Number("sample_count", int64_t(layout.byteLengths.size()));
}

bool DescribeModule(InfoWriter& out, const std::string& path, ByteView bytes,
                    FileType type, std::string& error) {
  std::unique_ptr<TrackerHandler> handler = CreateHandler(type);
  ModuleImage image;
  image.type = type;
  // Load keeps the sample table it checked: one record per entry.
  if (!handler || !handler->Load(bytes, image)) {
    // A .mod file is refused for a reason of its own: the one pack gives.
    Result<ModLayout, ModRefusal> layout = ModHandler::Layout(bytes);
    error = type == FileType::Mod && !layout ? DescribeModRefusal(layout.error())
                                             : "not a valid " + std::string(DescriptionOf(type));
    return false;
  }
  BeginFile(out, path, bytes, "module");
  out.Text("type", DescriptionOf(type));
  out.Text("title", FieldText(AsBytes(image.title)));
  if (type == FileType::Mod)
    if (std::optional<ModLayout> layout = ModHandler::Layout(bytes)) DescribeModLayout(out, *layout);
  out.BeginArray("samples");
  for (uint32_t i = 0; i < image.sampleCount(); ++i) {
    const SampleRecord& sample = image.samples[i];
    const SampleLocation& location = image.table[i];
    // Only packed sample data (IT compressed, S3M ADPCM) has no plain shape.
    const bool compressed = location.bits == 0;
    out.BeginObject();
    if (location.byteLength == 0) {
      out.Flag("empty", true);  // no data: nothing is located, shaped or signed
      out.EndObject();
      continue;
    }
    out.Number("offset", location.offset);
    out.Number("length", location.byteLength);
    if (compressed) {
      out.Flag("compressed", true);
    } else {
      // The shape the sample header gives (the XM records do not keep it).
      out.Number("channels", location.channels);
      out.Number("bits", location.bits);
    }
    out.Number("frames", location.frames);
    DescribeSignature(out, sample, type, compressed);
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
  return true;
}

bool DescribeTune(InfoWriter& out, const std::string& path, ByteView bytes,
                  std::string& error, Reporter& reporter) {
  Result<PackedTune, TuneError> tune = ReadPackedTune(bytes);
  if (!tune) {
    error = DescribeTuneError(tune.error());
    return false;
  }
  BeginFile(out, path, bytes, "packed tune");
  out.Number("version", tune->version);
  out.Number("revision", tune->revision);
  out.Text("library", tune->libraryName);
  out.Text("module_type", DescriptionOf(tune->moduleType));
  // The title lives in the skeleton's module header.
  std::unique_ptr<TrackerHandler> handler = CreateHandler(tune->moduleType);
  std::optional<Bytes> skeleton = ExpandBlock(tune->compressedSkeleton, tune->skeletonSize);
  std::optional<std::string> title;
  if (handler && skeleton) title = handler->SkeletonTitle(*skeleton);
  if (title) out.Text("title", FieldText(AsBytes(*title)));
  // Described, and failed: no module can be rebuilt from it.
  if (!skeleton) {
    out.Flag("skeleton_damaged", true);
    reporter.Fail(path, "its skeleton is damaged: it does not expand to its " +
                            std::to_string(tune->skeletonSize) + " bytes");
  }
  out.Number("skeleton_size", tune->skeletonSize);
  out.Number("compressed_skeleton_size", int64_t(tune->compressedSkeleton.size()));
  out.Number("size_change", tune->sizeChange);
  out.BeginArray("records");
  for (const PackedSampleRecord& record : tune->records) {
    out.BeginObject();
    out.Number("library_index", record.libraryIndex);
    out.Number("length", record.byteLength);
    if (tune->hasSourceOffsets) out.Number("offset", record.sourceOffset);
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
  return true;
}

bool DescribeLibrary(InfoWriter& out, const std::string& path, ByteView bytes,
                     bool listEntries, std::string& error, Reporter& reporter) {
  const std::vector<uint32_t> none;  // signatures and sizes only, no data
  std::optional<LibraryContents> contents = ReadLibraryFile(bytes, none, 0);
  if (!contents) {
    error = "a damaged library file";
    return false;
  }
  uint64_t sampleBytes = 0;
  for (const LibrarySample& entry : contents->entries) sampleBytes += entry.storedLength;
  BeginFile(out, path, bytes, "library");
  out.Number("version", contents->header.version);
  out.Number("revision", contents->header.revision);
  out.Flag("scrambled", contents->header.scrambled);
  out.Flag("compressed", contents->header.compressed);
  out.Number("entries", contents->header.entryCount);
  out.Number("sample_bytes", int64_t(sampleBytes));
  // Described as far as it can be read, and failed: no tool can use the rest.
  if (contents->damage) {
    out.Number("damaged_from_entry", contents->damage->firstEntry);
    reporter.Fail(path, DescribeLibraryDamage(*contents->damage));
  }
  if (listEntries) {
    out.BeginArray("entry_list");
    if (out.json()) {
      for (size_t i = 0; i < contents->entries.size(); ++i) {
        out.BeginObject();
        out.Number("index", int64_t(i));
        out.Number("length", contents->entries[i].storedLength);
        out.Text("signature", HexOf(contents->entries[i].signature));
        out.EndObject();
      }
    } else {
      out.Line(" index     length signature");
      for (size_t i = 0; i < contents->entries.size(); ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "%6zu %10u %s", i, contents->entries[i].storedLength,
                      HexOf(contents->entries[i].signature).c_str());
        out.Line(line);
      }
    }
    out.EndArray();
  }
  out.EndObject();
  return true;
}

}  // namespace

int RunInfo(const InfoOptions& options) {
  Reporter reporter("info", {});
  InfoWriter out(options.json);
  if (options.json) out.BeginArray({});
  for (const std::string& path : options.files) {
    // Mapped: a library is described from its entry headers alone, whatever its size.
    Result<InputFile, FileError> file = InputFile::Open(path);
    std::string error;
    if (!file) {
      error = "cannot read it: " + DescribeFileError(file.error());
      reporter.Fail(path, error);
      FailedFile(out, path, error);
      continue;
    }
    const ByteView bytes = file->bytes();
    const FileType type = GetFileType(path);
    const ByteView magic = AsBytes("ZRB1");
    bool described = false;
    if (bytes.size() >= magic.size() &&
        std::equal(magic.begin(), magic.end(), bytes.begin()))
      described = DescribeLibrary(out, path, bytes, options.verbose, error, reporter);
    else if (IsTrackerType(type))
      described = DescribeModule(out, path, bytes, type, error);
    else if (type == FileType::PackedTune)
      described = DescribeTune(out, path, bytes, error, reporter);
    else
      error = "not a module, packed tune or library file";
    if (!described) {
      reporter.Fail(path, error);
      FailedFile(out, path, error);
    }
  }
  if (options.json) out.EndArray();
  const std::string text = out.Finish();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return reporter.ExitCode();
}

}  // namespace zpk::cli
