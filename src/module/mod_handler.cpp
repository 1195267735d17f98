// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// ProTracker and its relatives (.MOD): a header of sample headers and the
// song's order list, the patterns, then the data of every sample in sample
// order with nothing between.  No offsets are stored: each position follows
// from the lengths before it.  Integers are big-endian.
//
// 31-sample modules carry a tag at offset 1080 that gives the channel count;
// 15-sample Soundtracker modules carry nothing and are recognised only when
// every header field is in its legal range.  Where the header alone leaves
// a choice (Mod's Grave's 8 channels under "M.K.", patterns stored for the
// song only, ADPCM-packed data), the reading that fits the file exactly is
// taken.
#include <algorithm>

#include "module/tracker_handlers.h"

namespace zpk {
namespace {

struct BE16 {
  std::array<std::byte, 2> raw;
  constexpr uint16_t get() const {
    return uint16_t(uint16_t(raw[0]) << 8 | uint16_t(raw[1]));
  }
};
static_assert(sizeof(BE16) == 2 && alignof(BE16) == 1);

struct ModSampleHeader {
  std::array<char, 22> name;  // 0
  BE16 length;                // 22: in 16-bit words
  uint8_t finetune;           // 24
  uint8_t volume;             // 25: 0 to 64
  BE16 loopStart;             // 26: in words
  BE16 loopLength;            // 28: in words
};
static_assert(sizeof(ModSampleHeader) == 30);

template <size_t SampleCount>
struct ModHeader {
  std::array<char, 20> title;                        // 0
  std::array<ModSampleHeader, SampleCount> samples;  // 20
  uint8_t songLength;                                // 20 + 30 × count: 1 to 128
  uint8_t restart;                                   // + 1
  std::array<uint8_t, 128> orders;                   // + 2: pattern numbers
};
using SoundtrackerHeader = ModHeader<15>;
static_assert(sizeof(SoundtrackerHeader) == 600);

struct ProTrackerHeader {
  ModHeader<31> common;     // 0
  std::array<char, 4> tag;  // 1080
};
static_assert(sizeof(ProTrackerHeader) == 1084);

// Ice Tracker and SoundTracker 2.6 keep a track table where a MOD keeps its
// order list and tag, and their own tag here.
constexpr uint64_t kIceTagOffset = 1464;

constexpr uint64_t kRows = 64, kNoteBytes = 4;
constexpr uint32_t kMaxSoundtrackerWords = 32768;  // 64 KiB
constexpr uint8_t kMaxVolume = 64;
constexpr uint32_t kDigitalTrackerHeader = 1088;   // 4 bytes after the tag
// ModPlug's ADPCM: the magic, a table of 16 deltas, then two frames a byte.
constexpr std::string_view kAdpcmMagic = "ADPCM";
constexpr uint32_t kAdpcmTable = 16;
constexpr uint32_t kPlaceholderSize = 4;  // a sample's data in a skeleton

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct TagLayout {
  uint32_t channels;
  uint32_t headerSize;
};

// What a 31-sample tag says; nothing for a tag that is none of the known ones.
std::optional<TagLayout> LayoutOfTag(const std::array<char, 4>& tag) {
  const uint32_t header = sizeof(ProTrackerHeader);
  for (std::string_view four : {"M.K.", "M!K!", "M&K!", "FLT4", "FEST"})
    if (MagicIs(tag, four)) return TagLayout{4, header};
  if (MagicIs(tag, "CD61")) return TagLayout{6, header};
  for (std::string_view eight : {"FLT8", "CD81", "OKTA", "OCTA"})
    if (MagicIs(tag, eight)) return TagLayout{8, header};
  for (std::string_view digital : {"FA04", "FA06", "FA08"})
    if (MagicIs(tag, digital)) return TagLayout{uint32_t(tag[3] - '0'), kDigitalTrackerHeader};
  if (tag[0] >= '1' && tag[0] <= '9' && tag[1] == 'C' && tag[2] == 'H' && tag[3] == 'N')
    return TagLayout{uint32_t(tag[0] - '0'), header};
  if (IsDigit(tag[0]) && IsDigit(tag[1]) && tag[2] == 'C' && (tag[3] == 'H' || tag[3] == 'N')) {
    uint32_t channels = uint32_t(tag[0] - '0') * 10 + uint32_t(tag[1] - '0');
    if (channels >= 10) return TagLayout{channels, header};
    return std::nullopt;
  }
  if (tag[0] == 'T' && tag[1] == 'D' && tag[2] == 'Z' && tag[3] >= '1' && tag[3] <= '9')
    return TagLayout{uint32_t(tag[3] - '0'), header};
  return std::nullopt;
}

// The header fields the layout depends on, of either header.
struct HeaderFields {
  std::vector<ModSampleHeader> samples;
  uint8_t songLength = 0;
  uint8_t restart = 0;
  std::array<uint8_t, 128> orders{};
};

template <size_t N>
HeaderFields FieldsOf(const ModHeader<N>& header) {
  return {{header.samples.begin(), header.samples.end()},
          header.songLength,
          header.restart,
          header.orders};
}

// Patterns stored up to the highest pattern the first `entries` order
// entries name.  Entries of 128 and more name none: players skip them.
// FLT8 keeps eight channels as pairs of four-channel patterns, the orders
// naming the first of each pair.
uint32_t PatternsNamed(const HeaderFields& fields, size_t entries, bool pairs) {
  uint32_t highest = 0;
  for (size_t i = 0; i < std::min<size_t>(entries, fields.orders.size()); ++i)
    if (fields.orders[i] < 128) highest = std::max<uint32_t>(highest, fields.orders[i]);
  return pairs ? highest / 2 + 1 : highest + 1;
}

bool IsLegalSoundtracker(const HeaderFields& fields) {
  for (const ModSampleHeader& sample : fields.samples)
    if (sample.length.get() > kMaxSoundtrackerWords || sample.volume > kMaxVolume) return false;
  if (fields.songLength < 1 || fields.songLength > 128) return false;
  return std::all_of(fields.orders.begin(), fields.orders.end(),
                     [](uint8_t order) { return order < 128; });
}

// Mod's Grave saves its 8-channel modules, converted from 669 (which has
// neither finetune nor default volumes), under "M.K.": restart 0, every
// finetune 0 and every sample with data at volume 64.
bool HasModsGraveFields(const HeaderFields& fields) {
  if (fields.restart != 0) return false;
  return std::all_of(fields.samples.begin(), fields.samples.end(),
                     [](const ModSampleHeader& sample) {
                       return sample.finetune == 0 &&
                              (sample.length.get() == 0 || sample.volume == kMaxVolume);
                     });
}

bool IsIceTracker(ByteView bytes) {
  if (bytes.size() < kIceTagOffset + 4) return false;
  ByteView tag = bytes.subspan(kIceTagOffset, 4);
  return std::ranges::equal(tag, AsBytes(std::string_view("MTN\0", 4))) ||
         std::ranges::equal(tag, AsBytes("IT10"));
}

bool StartsWith(ByteView bytes, uint64_t at, std::string_view magic) {
  return at <= bytes.size() && bytes.size() - at >= magic.size() &&
         std::ranges::equal(bytes.subspan(at, magic.size()), AsBytes(magic));
}

uint32_t AdpcmSize(uint32_t length) {
  return uint32_t(kAdpcmMagic.size()) + kAdpcmTable + (length + 1) / 2;
}

// How the sample data from one start on is read.
enum class DataReading : uint8_t {
  Plain,         // every sample as long as its header says
  Adpcm,         // as plain, but data beginning with "ADPCM" is ADPCM-packed
  Placeholders,  // a skeleton: each sample with data is its placeholder
};

// Which samples are ADPCM-packed when the data starting at start is read so,
// and whether their data then ends exactly at the end of the bytes.
struct SampleData {
  std::vector<bool> adpcm;
  bool fitsExactly = false;
};

SampleData ReadSampleData(ByteView bytes, uint64_t start, const std::vector<uint32_t>& lengths,
                          DataReading reading) {
  SampleData data;
  uint64_t at = start;
  for (uint32_t length : lengths) {
    const bool packed = length != 0 && reading == DataReading::Adpcm &&
                        StartsWith(bytes, at, kAdpcmMagic);
    data.adpcm.push_back(packed);
    if (length == 0) continue;
    at += reading == DataReading::Placeholders ? kPlaceholderSize
                                               : packed ? AdpcmSize(length) : length;
  }
  data.fitsExactly = at == bytes.size();
  return data;
}

// The data from start on as the players read it (ADPCM-packed samples by
// their magic), unless only reading them all as plain fits exactly.
SampleData ChooseSampleData(ByteView bytes, uint64_t start, const std::vector<uint32_t>& lengths,
                            bool skeleton) {
  if (skeleton) return ReadSampleData(bytes, start, lengths, DataReading::Placeholders);
  SampleData adpcm = ReadSampleData(bytes, start, lengths, DataReading::Adpcm);
  if (adpcm.fitsExactly) return adpcm;
  SampleData plain = ReadSampleData(bytes, start, lengths, DataReading::Plain);
  return plain.fitsExactly ? plain : adpcm;
}

// The layout of a module or, with skeleton set, of a module's skeleton
// (whose samples each occupy their placeholder: a file that fits exactly
// gives a skeleton that does, so both make the same choices).  fitsExactly
// tells whether the sample data ends at the end of the bytes.
Result<ModLayout, ModRefusal> ReadLayout(ByteView bytes, bool skeleton, bool& fitsExactly) {
  ModLayout layout;
  HeaderFields fields;
  ProTrackerHeader tagged;
  SoundtrackerHeader untagged;
  std::optional<TagLayout> tag;
  if (ByteReader(bytes).Read(tagged)) tag = LayoutOfTag(tagged.tag);
  if (tag) {
    if (bytes.size() < tag->headerSize) return Failure<ModRefusal>{ModRefusal::Truncated};
    layout.tag.assign(tagged.tag.begin(), tagged.tag.end());
    layout.channels = tag->channels;
    layout.headerSize = tag->headerSize;
    fields = FieldsOf(tagged.common);
  } else {
    if (!ByteReader(bytes).Read(untagged)) return Failure<ModRefusal>{ModRefusal::Truncated};
    fields = FieldsOf(untagged);
    if (!IsLegalSoundtracker(fields)) return Failure<ModRefusal>{ModRefusal::UnknownLayout};
    layout.channels = 4;
    layout.headerSize = sizeof(SoundtrackerHeader);
  }
  for (const ModSampleHeader& sample : fields.samples)
    layout.byteLengths.push_back(uint32_t(sample.length.get()) * 2);

  auto dataStart = [&](uint32_t channels, uint32_t patterns) {
    return layout.headerSize + uint64_t(patterns) * kRows * kNoteBytes * channels;
  };
  auto dataAt = [&](uint64_t start) {
    return ChooseSampleData(bytes, start, layout.byteLengths, skeleton);
  };
  const bool pairs = layout.tag == "FLT8";
  layout.patterns = PatternsNamed(fields, fields.orders.size(), pairs);
  if (layout.tag == "M.K." && HasModsGraveFields(fields) &&
      dataAt(dataStart(8, layout.patterns)).fitsExactly)
    layout.channels = 8;
  if (dataStart(layout.channels, layout.patterns) > bytes.size()) {
    // Some trackers store only the patterns the song plays.
    layout.patterns = PatternsNamed(fields, fields.songLength, pairs);
    if (!dataAt(dataStart(layout.channels, layout.patterns)).fitsExactly)
      return Failure<ModRefusal>{ModRefusal::PatternsPastEnd};
  }
  layout.sampleDataStart = dataStart(layout.channels, layout.patterns);
  SampleData data = dataAt(layout.sampleDataStart);
  layout.adpcm = std::move(data.adpcm);
  fitsExactly = data.fitsExactly;
  return layout;
}

Result<ModLayout, ModRefusal> Examine(ByteView bytes, bool skeleton) {
  bool fitsExactly = false;
  Result<ModLayout, ModRefusal> layout = ReadLayout(bytes, skeleton, fitsExactly);
  // An Ice Tracker tag where a module keeps pattern cells (of impossible
  // periods) or sample data: only a module that fits exactly is one.
  if (IsIceTracker(bytes) && !(layout && fitsExactly))
    return Failure<ModRefusal>{ModRefusal::IceTracker};
  return layout;
}

}  // namespace

Result<ModLayout, ModRefusal> ModHandler::Layout(ByteView bytes) { return Examine(bytes, false); }

bool ModHandler::GetSampleTable(ByteView bytes, SampleTable& table) {
  return Walk(bytes, false, table);
}

bool ModHandler::GetSkeletonSampleTable(ByteView skeleton, SampleTable& table) {
  return Walk(skeleton, true, table);
}

// The data of sample after sample, each as long as its header says (an
// ADPCM-packed one as long as its packed form), except that the file may end
// early: a sample reaching past the end has the bytes that are there, and
// one starting at or past the end has none.  On a skeleton each sample with
// data occupies its 4-byte placeholder; the walk steps over that and reports
// the offset the data had in the module.  A skeleton no longer shows which
// samples were ADPCM-packed, so its walk gives theirs as plain: the tunes
// store every offset.  A sample without data is at the offset where its data
// would begin, so that offsets never go back.
bool ModHandler::Walk(ByteView bytes, bool skeleton, SampleTable& table) {
  Result<ModLayout, ModRefusal> layout = Examine(bytes, skeleton);
  if (!layout) return false;
  SampleTable found;
  uint64_t at = layout->sampleDataStart;
  int64_t shift = 0;  // module offset minus offset in the walked bytes
  for (size_t i = 0; i < layout->byteLengths.size(); ++i) {
    const uint32_t length = layout->byteLengths[i];
    const bool adpcm = layout->adpcm[i];
    SampleLocation& location = found.emplace_back();
    if (at + shift > UINT32_MAX) return false;
    location.offset = uint32_t(at + shift);
    // ADPCM has no plain shape: it is signed on its bytes as stored, as IT
    // compressed samples are.
    location.channels = adpcm ? 0 : 1;
    location.bits = adpcm ? 0 : 8;
    if (length == 0 || at >= bytes.size()) continue;
    const uint32_t stored = adpcm ? AdpcmSize(length) : length;
    const uint64_t present = std::min<uint64_t>(stored, bytes.size() - at);
    const uint64_t occupied = skeleton ? kPlaceholderSize : present;
    location.byteLength = skeleton ? stored : uint32_t(present);
    location.frames = adpcm ? length : location.byteLength;
    at += occupied;
    shift += int64_t(location.byteLength) - int64_t(occupied);
  }
  table = std::move(found);
  return true;
}

std::string ModHandler::Title(ByteView bytes) const {
  return std::string(FieldText(bytes.subspan(0, 20)));
}

uint32_t ModHandler::Channels(ByteView bytes, bool skeleton) const {
  Result<ModLayout, ModRefusal> layout = Examine(bytes, skeleton);
  return layout ? layout->channels : 0;
}

}  // namespace zpk
