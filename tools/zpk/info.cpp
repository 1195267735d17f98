// zpk info: what a module, a packed tune or a library file holds, on stdout
// as indented text or, with --json, as one JSON array.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "api/status.h"
#include "cli.h"
#include "common/file_io.h"
#include "library/library_file.h"
#include "library/sample_signature.h"
#include "module/format_handler.h"
#include "packed/packed_tune.h"

namespace zpk::cli {
namespace {

std::string HexOf(const SampleSignature& signature) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : signature) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Emits nested objects and arrays either as JSON or as indented text.
class InfoWriter {
 public:
  explicit InfoWriter(bool json) : json_(json) {}

  void BeginObject(std::string_view key = {}) { Open(key, '{'); }
  void EndObject() { Close('}'); }
  void BeginArray(std::string_view key) { Open(key, '['); }
  void EndArray() { Close(']'); }

  void Text(std::string_view key, std::string_view value) {
    Key(key);
    out_ += json_ ? Quoted(value) : std::string(value);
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
  std::string Finish() {
    if (json_) out_ += '\n';
    return std::move(out_);
  }

 private:
  struct Level {
    bool array;
    bool empty = true;
  };

  static std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        quoted += '\\';
        quoted += char(c);
      } else if (c < 0x20 || c >= 0x7F) {
        char escape[8];  // titles are raw bytes: each shown as its code point
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        quoted += escape;
      } else {
        quoted += char(c);
      }
    }
    return quoted + "\"";
  }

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
      if (!key.empty()) out_ += Quoted(key) + ": ";
    } else {
      if (levels_.empty()) return;
      Indent();
      out_ += key.empty() ? "-" : std::string(key) + ":";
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

// Opens a file's object once it is known to parse, so a file that fails
// leaves nothing on stdout.
void BeginFile(InfoWriter& out, const std::string& path, const Bytes& bytes,
               std::string_view kind) {
  out.BeginObject();
  out.Text("file", path);
  out.Number("file size", int64_t(bytes.size()));
  out.Text("kind", kind);
}

bool DescribeModule(InfoWriter& out, const std::string& path, const Bytes& bytes,
                    FileType type, std::string& error) {
  std::unique_ptr<FormatHandler> handler = CreateHandler(type);
  ModuleImage image;
  image.type = type;
  SampleTable table;
  if (!handler || !handler->Load(bytes, image) || !handler->GetSampleTable(bytes, table) ||
      table.size() != image.sampleCount()) {
    error = std::string(StatusMessage(kCannotOpenFile)) + ": not a valid " +
            std::string(DescriptionOf(type));
    return false;
  }
  BeginFile(out, path, bytes, "module");
  out.Text("type", DescriptionOf(type));
  out.Text("title", FieldText(AsBytes(image.title)));
  out.BeginArray("samples");
  for (uint32_t i = 0; i < image.sampleCount(); ++i) {
    const SampleRecord& sample = image.samples[i];
    out.BeginObject();
    out.Number("offset", table[i].offset);
    out.Number("length", image.sampleLengths[i]);
    out.Number("channels", sample.channels);
    out.Number("bits", sample.bits);
    out.Number("frames", sample.frames);
    out.Text("signature",
             HexOf(ComputeSignature(sample.data, sample.channels, sample.bits, sample.frames)));
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
  return true;
}

bool DescribeTune(InfoWriter& out, const std::string& path, const Bytes& bytes,
                  std::string& error) {
  std::optional<PackedTune> tune = ReadPackedTune(bytes);
  if (!tune) {
    error = std::string(StatusMessage(kNotPackedTune)) + ": not a readable packed tune";
    return false;
  }
  BeginFile(out, path, bytes, "packed tune");
  out.Number("version", tune->version);
  out.Number("revision", tune->revision);
  out.Text("library", tune->libraryName);
  out.Text("module type", DescriptionOf(tune->moduleType));
  out.Number("skeleton size", tune->skeletonSize);
  out.Number("compressed skeleton size", int64_t(tune->compressedSkeleton.size()));
  out.Number("size change", tune->sizeChange);
  out.BeginArray("records");
  for (const PackedSampleRecord& record : tune->records) {
    out.BeginObject();
    out.Number("library index", record.libraryIndex);
    out.Number("length", record.byteLength);
    if (tune->hasSourceOffsets) out.Number("offset", record.sourceOffset);
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
  return true;
}

bool DescribeLibrary(InfoWriter& out, const std::string& path, const Bytes& bytes,
                     std::string& error) {
  const std::vector<uint32_t> none;  // signatures and sizes only, no data
  std::optional<LibraryContents> contents = ReadLibraryFile(bytes, none, 0);
  if (!contents) {
    error = std::string(StatusMessage(kCannotOpenFile)) + ": a damaged library file";
    return false;
  }
  uint64_t sampleBytes = 0;
  for (const SampleRecord& entry : contents->entries) sampleBytes += entry.storedLength;
  BeginFile(out, path, bytes, "library");
  out.Number("version", contents->header.version);
  out.Number("revision", contents->header.revision);
  out.Flag("scrambled", contents->header.scrambled);
  out.Flag("compressed", contents->header.compressed);
  out.Number("entries", contents->header.entryCount);
  out.Number("sample bytes", int64_t(sampleBytes));
  out.EndObject();
  return true;
}

}  // namespace

int RunInfo(const InfoOptions& options) {
  Reporter reporter("info", {});
  InfoWriter out(options.json);
  if (options.json) out.BeginArray({});
  for (const std::string& path : options.files) {
    errno = 0;
    std::optional<Bytes> bytes = ReadWholeFile(path);
    if (!bytes) {
      reporter.Fail(path, SystemMessage(StatusMessage(kCannotOpenFile), errno ? errno : EIO));
      continue;
    }
    std::string error;
    const FileType type = GetFileType(path);
    const ByteView magic = AsBytes("ZRB1");
    bool described = false;
    if (bytes->size() >= magic.size() &&
        std::equal(magic.begin(), magic.end(), bytes->begin()))
      described = DescribeLibrary(out, path, *bytes, error);
    else if (IsTrackerType(type))
      described = DescribeModule(out, path, *bytes, type, error);
    else if (type == FileType::PackedTune)
      described = DescribeTune(out, path, *bytes, error);
    else
      error = std::string(StatusMessage(kCannotOpenFile)) +
              ": not a module, packed tune or library file";
    if (!described) reporter.Fail(path, error);
  }
  if (options.json) out.EndArray();
  const std::string text = out.Finish();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return reporter.ExitCode();
}

}  // namespace zpk::cli
