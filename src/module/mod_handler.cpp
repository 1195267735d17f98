// ProTracker and its relatives (.MOD): a header of sample headers and the
// song's order list, the patterns, then the data of every sample in sample
// order with nothing between.  No offsets are stored: each position follows
// from the lengths before it.  Integers are big-endian.
//
// 31-sample modules carry a tag at offset 1080 that gives the channel count;
// 15-sample Soundtracker modules carry nothing and are recognised only when
// every header field is in its legal range.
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

constexpr uint64_t kRows = 64, kNoteBytes = 4;
constexpr uint32_t kMaxSoundtrackerWords = 32768;  // 64 KiB
constexpr uint8_t kMaxVolume = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Channels of a 31-sample tag; 0 for a tag that is none of the known ones.
uint32_t ChannelsOfTag(const std::array<char, 4>& tag) {
  for (std::string_view four : {"M.K.", "M!K!", "M&K!", "FLT4"})
    if (MagicIs(tag, four)) return 4;
  for (std::string_view eight : {"FLT8", "CD81", "OKTA", "OCTA"})
    if (MagicIs(tag, eight)) return 8;
  if (tag[0] >= '4' && tag[0] <= '9' && tag[1] == 'C' && tag[2] == 'H' && tag[3] == 'N')
    return uint32_t(tag[0] - '0');
  if (IsDigit(tag[0]) && IsDigit(tag[1]) && tag[2] == 'C' && tag[3] == 'H') {
    uint32_t channels = uint32_t(tag[0] - '0') * 10 + uint32_t(tag[1] - '0');
    return channels >= 10 && channels <= 32 ? channels : 0;
  }
  if (tag[0] == 'T' && tag[1] == 'D' && tag[2] == 'Z' && tag[3] >= '1' && tag[3] <= '9')
    return uint32_t(tag[3] - '0');
  return 0;
}

// Highest pattern number in all 128 order entries, played or not: trackers
// store every pattern up to it.
uint32_t HighestPattern(const std::array<uint8_t, 128>& orders) {
  return *std::max_element(orders.begin(), orders.end());
}

template <size_t N>
std::vector<uint32_t> ByteLengths(const ModHeader<N>& header) {
  std::vector<uint32_t> lengths;
  for (const ModSampleHeader& sample : header.samples)
    lengths.push_back(uint32_t(sample.length.get()) * 2);
  return lengths;
}

bool IsLegalSoundtracker(const SoundtrackerHeader& header) {
  for (const ModSampleHeader& sample : header.samples)
    if (sample.length.get() > kMaxSoundtrackerWords || sample.volume > kMaxVolume) return false;
  if (header.songLength < 1 || header.songLength > 128) return false;
  return HighestPattern(header.orders) < 128;
}

}  // namespace

std::optional<ModLayout> ModHandler::Layout(ByteView bytes) {
  ModLayout layout;
  ByteReader reader(bytes);
  ProTrackerHeader tagged;
  SoundtrackerHeader untagged;
  uint32_t highest = 0;
  if (reader.Read(tagged) && (layout.channels = ChannelsOfTag(tagged.tag)) != 0) {
    layout.tag.assign(tagged.tag.begin(), tagged.tag.end());
    layout.headerSize = sizeof(ProTrackerHeader);
    layout.byteLengths = ByteLengths(tagged.common);
    highest = HighestPattern(tagged.common.orders);
  } else if (ByteReader(bytes).Read(untagged) && IsLegalSoundtracker(untagged)) {
    layout.channels = 4;
    layout.headerSize = sizeof(SoundtrackerHeader);
    layout.byteLengths = ByteLengths(untagged);
    highest = HighestPattern(untagged.orders);
  } else {
    return std::nullopt;
  }
  const uint64_t patternSize = kRows * kNoteBytes * layout.channels;
  if (layout.tag == "FLT8") {
    // Eight channels kept as pairs of four-channel patterns, the order list
    // naming the first of each pair.
    layout.patterns = highest / 2 + 1;
  } else {
    layout.patterns = highest + 1;
  }
  layout.sampleDataStart = layout.headerSize + layout.patterns * patternSize;
  if (layout.sampleDataStart > bytes.size()) return std::nullopt;
  return layout;
}

bool ModHandler::GetSampleTable(ByteView bytes, SampleTable& table) {
  return Walk(bytes, false, table);
}

bool ModHandler::GetSkeletonSampleTable(ByteView skeleton, SampleTable& table) {
  return Walk(skeleton, true, table);
}

// The data of sample after sample, each as long as its header says, except
// that the file may end early: a sample reaching past the end has the bytes
// that are there, and one starting at or past the end has none.  On a
// skeleton each sample with data occupies its 4-byte placeholder; the walk
// steps over that and reports the offset the data had in the module.
bool ModHandler::Walk(ByteView bytes, bool skeleton, SampleTable& table) {
  std::optional<ModLayout> layout = Layout(bytes);
  if (!layout) return false;
  SampleTable found;
  uint64_t at = layout->sampleDataStart;
  int64_t shift = 0;  // module offset minus offset in the walked bytes
  for (uint32_t length : layout->byteLengths) {
    SampleLocation& location = found.emplace_back();
    location.channels = 1;
    location.bits = 8;
    if (length == 0 || at >= bytes.size()) continue;
    uint64_t present = std::min<uint64_t>(length, bytes.size() - at);
    uint64_t occupied = skeleton ? 4 : present;
    if (at + shift > UINT32_MAX) return false;
    location.offset = uint32_t(at + shift);
    location.byteLength = skeleton ? length : uint32_t(present);
    location.frames = location.byteLength;
    at += occupied;
    shift += int64_t(length) - int64_t(occupied);
  }
  table = std::move(found);
  return true;
}

std::string ModHandler::Title(ByteView bytes) const {
  return std::string(FieldText(bytes.subspan(0, 20)));
}

}  // namespace zpk
