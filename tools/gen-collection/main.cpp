// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk-gen-collection: writes a collection of valid IT, XM and S3M modules
// whose samples partly come from one shared pool, as real collections reuse
// samples.  The same seed always gives the same files.  Modules are made and
// written one at a time, so a collection of any size takes little memory.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/bytes.h"
#include "plain_help.h"

namespace {
namespace fs = std::filesystem;
using zpk::Bytes;
using zpk::ByteWriter;

// SplitMix64: fixed arithmetic, so every platform draws the same numbers.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [low, high] for test data.
  uint32_t Between(uint32_t low, uint32_t high) {
    return low + uint32_t(Next() % (uint64_t(high) - low + 1));
  }

 private:
  uint64_t state_;
};

struct Settings {
  uint64_t seed = 1;
  uint32_t modules = 9;
  uint32_t sampleKib = 16;
};

struct Sample {
  std::string name;
  uint8_t bits = 8;
  uint8_t channels = 1;
  uint32_t frames = 0;
  Bytes data;  // frames * channels * bits / 8 bytes, little-endian, signed
};

// A decaying tone with some noise: compresses about as badly as real
// recordings do, and is fully determined by its id.
Sample MakeSample(const Settings& settings, uint64_t id, bool allowStereo) {
  Random random(settings.seed * 0x100000001B3ull ^ (id + 1) * 0xC2B2AE3D27D4EB4Full);
  Sample sample;
  sample.name = "sample " + std::to_string(id);
  sample.bits = random.Between(0, 2) == 0 ? 16 : 8;
  sample.channels = allowStereo && random.Between(0, 4) == 0 ? 2 : 1;
  const uint64_t targetBytes =
      uint64_t(random.Between(settings.sampleKib * 512, settings.sampleKib * 1536));
  sample.frames = uint32_t(std::max<uint64_t>(
      64, targetBytes / (uint64_t(sample.bits / 8) * sample.channels)));
  const uint32_t period = random.Between(16, 400);
  const uint32_t noiseBits = random.Between(1, 5);
  const uint64_t count = uint64_t(sample.frames) * sample.channels;
  sample.data.reserve(size_t(count * (sample.bits / 8)));
  ByteWriter writer(sample.data);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t frame = i % sample.frames;
    const int64_t phase = int64_t(frame % period);
    const int64_t triangle = phase < period / 2 ? phase * 4 - period : 3 * int64_t(period) - phase * 4;
    const int64_t envelope = 1024 - int64_t(frame * 1000 / sample.frames);
    const int64_t noise = int64_t(random.Next() & ((1u << noiseBits) - 1));
    int64_t value = triangle * 32000 / int64_t(period) * envelope / 1024 + (noise << 4);
    if (sample.bits == 16) {
      writer.U16(uint16_t(int16_t(std::clamp<int64_t>(value, -32768, 32767))));
    } else {
      writer.U8(uint8_t(int8_t(std::clamp<int64_t>(value / 256, -128, 127))));
    }
  }
  return sample;
}

void Put(Bytes& out, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = std::byte(uint8_t(value >> (8 * i)));
}
void Text(ByteWriter& writer, std::string_view text, size_t width) { writer.FixedText(text, width); }
void Zeros(ByteWriter& writer, size_t count) {
  for (size_t i = 0; i < count; ++i) writer.U8(0);
}
void Align(ByteWriter& writer, size_t to) {
  while (writer.size() % to != 0) writer.U8(0);
}

Bytes MakeIt(const std::string& title, const std::vector<Sample>& samples) {
  Bytes out;
  ByteWriter w(out);
  const uint16_t orders = 2, patterns = 1;
  Text(w, "IMPM", 4);
  Text(w, title, 26);
  w.U16(0x1004);  // row highlight
  w.U16(orders);
  w.U16(0);  // instruments: sample mode
  w.U16(uint16_t(samples.size()));
  w.U16(patterns);
  w.U16(0x0214);  // created with
  w.U16(0x0214);  // compatible with
  w.U16(0x0009);  // stereo, linear slides
  w.U16(0);       // special
  w.U8(128);      // global volume
  w.U8(48);       // mixing volume
  w.U8(6);        // speed
  w.U8(125);      // tempo
  w.U8(128);      // separation
  w.U8(0);
  w.U16(0);  // message length
  w.U32(0);  // message offset
  w.U32(0);
  for (int channel = 0; channel < 64; ++channel) w.U8(channel < 4 ? 32 : 160);
  for (int channel = 0; channel < 64; ++channel) w.U8(64);
  w.U8(0);  // order list: pattern 0, end
  w.U8(255);
  const size_t sampleOffsets = w.size();
  Zeros(w, 4 * samples.size());
  const size_t patternOffsets = w.size();
  Zeros(w, 4 * patterns);
  std::vector<size_t> headers;
  for (const Sample& sample : samples) {
    headers.push_back(w.size());
    Text(w, "IMPS", 4);
    Text(w, "SAMPLE.RAW", 12);
    w.U8(0);
    w.U8(64);  // global volume
    w.U8(uint8_t(1 | (sample.bits == 16 ? 2 : 0) | (sample.channels == 2 ? 4 : 0)));
    w.U8(64);  // volume
    Text(w, sample.name, 26);
    w.U8(1);   // signed data
    w.U8(32);  // default pan
    w.U32(sample.frames);
    Zeros(w, 8);  // loop
    w.U32(8363);
    Zeros(w, 8);  // sustain loop
    w.U32(0);     // data pointer, set below
    Zeros(w, 4);  // vibrato
  }
  // One pattern of 64 rows: each sample played once on the first channel.
  const size_t pattern = w.size();
  Zeros(w, 8);
  const size_t patternData = w.size();
  for (uint32_t row = 0; row < 64; ++row) {
    if (row % 8 == 0 && row / 8 < samples.size()) {
      w.U8(0x81);  // channel 1, mask follows
      w.U8(0x03);  // note and instrument
      w.U8(60);
      w.U8(uint8_t(row / 8 + 1));
    }
    w.U8(0);
  }
  Put(out, pattern, uint32_t(w.size() - patternData), 2);
  Put(out, pattern + 2, 64, 2);
  Put(out, patternOffsets, uint32_t(pattern), 4);
  for (size_t i = 0; i < samples.size(); ++i) {
    Put(out, sampleOffsets + 4 * i, uint32_t(headers[i]), 4);
    Put(out, headers[i] + 72, uint32_t(w.size()), 4);
    w.Append(samples[i].data);
  }
  return out;
}

Bytes MakeS3m(const std::string& title, const std::vector<Sample>& samples) {
  Bytes out;
  ByteWriter w(out);
  const uint16_t orders = 2, patterns = 1;
  Text(w, title, 28);
  w.U8(0x1A);
  w.U8(16);  // module type
  w.U16(0);
  w.U16(orders);
  w.U16(uint16_t(samples.size()));
  w.U16(patterns);
  w.U16(0);       // flags
  w.U16(0x1320);  // created with
  w.U16(1);       // signed samples
  Text(w, "SCRM", 4);
  w.U8(64);    // global volume
  w.U8(6);     // speed
  w.U8(125);   // tempo
  w.U8(0xB0);  // master volume, stereo
  w.U8(0);
  w.U8(0);     // no default pans
  Zeros(w, 10);
  for (int channel = 0; channel < 32; ++channel) w.U8(channel < 4 ? uint8_t(channel % 2 ? 8 + channel : channel) : 255);
  w.U8(0);
  w.U8(255);
  const size_t instrumentPointers = w.size();
  Zeros(w, 2 * samples.size());
  const size_t patternPointers = w.size();
  Zeros(w, 2 * patterns);
  std::vector<size_t> headers;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& sample = samples[i];
    Align(w, 16);
    headers.push_back(w.size());
    w.U8(1);  // a sample
    Text(w, "SAMPLE.RAW", 12);
    Zeros(w, 3);  // data pointer, set below
    w.U32(sample.frames);
    Zeros(w, 8);  // loop
    w.U8(64);
    w.U8(0);
    w.U8(0);  // not packed
    w.U8(uint8_t((sample.channels == 2 ? 2 : 0) | (sample.bits == 16 ? 4 : 0)));
    w.U32(8363);
    Zeros(w, 12);
    Text(w, sample.name, 28);
    Text(w, "SCRS", 4);
  }
  Align(w, 16);
  const size_t pattern = w.size();
  w.U16(0);
  for (uint32_t row = 0; row < 64; ++row) {
    if (row % 8 == 0 && row / 8 < samples.size()) {
      w.U8(0x20);  // channel 0: note and instrument
      w.U8(0x40);  // C-4
      w.U8(uint8_t(row / 8 + 1));
    }
    w.U8(0);
  }
  Put(out, pattern, uint32_t(w.size() - pattern), 2);
  Put(out, patternPointers, uint32_t(pattern / 16), 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    Align(w, 16);
    const uint32_t paragraph = uint32_t(w.size() / 16);
    Put(out, instrumentPointers + 2 * i, uint32_t(headers[i] / 16), 2);
    Put(out, headers[i] + 13, paragraph >> 16, 1);
    Put(out, headers[i] + 14, paragraph & 0xFFFF, 2);
    w.Append(samples[i].data);
  }
  return out;
}

Bytes MakeXm(const std::string& title, const std::vector<Sample>& samples) {
  Bytes out;
  ByteWriter w(out);
  const uint16_t channels = 4;
  Text(w, "Extended Module: ", 17);
  Text(w, title, 20);
  w.U8(0x1A);
  Text(w, "zpk-gen-collection", 20);
  w.U16(0x0104);
  w.U32(276);  // header size
  w.U16(1);    // song length
  w.U16(0);    // restart
  w.U16(channels);
  w.U16(1);  // patterns
  w.U16(uint16_t(samples.size()));  // one instrument per sample
  w.U16(1);  // linear frequencies
  w.U16(6);
  w.U16(125);
  Zeros(w, 256);  // order table: pattern 0
  // The pattern, packed: a note on the first channel every 8 rows.
  Bytes cells;
  ByteWriter c(cells);
  for (uint32_t row = 0; row < 64; ++row)
    for (uint16_t channel = 0; channel < channels; ++channel) {
      if (channel == 0 && row % 8 == 0 && row / 8 < samples.size()) {
        c.U8(0x83);  // note and instrument follow
        c.U8(49);    // C-4
        c.U8(uint8_t(row / 8 + 1));
      } else {
        c.U8(0x80);  // empty cell
      }
    }
  w.U32(9);
  w.U8(0);
  w.U16(64);
  w.U16(uint16_t(cells.size()));
  w.Append(cells);
  for (const Sample& sample : samples) {
    w.U32(263);
    Text(w, sample.name, 22);
    w.U8(0);
    w.U16(1);   // samples
    w.U32(40);  // sample header size
    Zeros(w, 96 + 48 + 48 + 14);  // keymap, envelopes, envelope settings
    w.U16(0);   // fadeout
    Zeros(w, 22);
    w.U32(uint32_t(sample.data.size()));
    Zeros(w, 8);  // loop
    w.U8(64);     // volume
    w.U8(0);      // finetune
    w.U8(sample.bits == 16 ? 16 : 0);
    w.U8(128);  // pan
    w.U8(0);    // relative note
    w.U8(0);
    Text(w, sample.name, 22);
    w.Append(sample.data);
  }
  return out;
}

// N distinct samples of 16 bytes (8-bit mono, 16 frames): too short for a
// signature to tell apart, so only their bytes can.  Sample i holds i in its
// first bytes and noise drawn from i after them.
std::vector<Sample> ShortSamples(const Settings& settings, uint32_t count) {
  std::vector<Sample> samples(count);
  for (uint32_t i = 0; i < count; ++i) {
    Sample& sample = samples[i];
    sample.name = "short " + std::to_string(i);
    sample.frames = 16;
    ByteWriter writer(sample.data);
    writer.U32(i);
    Random random(settings.seed ^ (uint64_t(i) + 1) * 0x9E3779B97F4A7C15ull);
    for (int n = 0; n < 12; ++n) writer.U8(uint8_t(random.Next()));
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes a deterministic collection of IT, XM and S3M modules that share samples"};
  zpk::cli::UsePlainHelp(app);
  std::string outputDir;
  Settings settings;
  app.add_option("OUTDIR", outputDir, "Folder to write the modules into")->required();
  app.add_option("--modules", settings.modules, "How many modules (1 to 10000000)")
      ->option_text("N [9]")
      ->check(CLI::Range(1u, 10000000u));
  app.add_option("--seed", settings.seed, "Seed of every choice")->option_text("N [1]");
  app.add_option("--sample-kib", settings.sampleKib, "Average sample size in KiB (1 to 65536)")
      ->option_text("K [16]")
      ->check(CLI::Range(1u, 65536u));
  uint32_t shortSamples = 0;
  app.add_option("--short-samples", shortSamples,
                 "Write instead one IT module, short.it, of N distinct 16-byte samples (1 to "
                 "65535)")
      ->option_text("N")
      ->check(CLI::Range(1u, 65535u));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  if (shortSamples != 0) {
    const Bytes module = MakeIt("short samples", ShortSamples(settings, shortSamples));
    std::error_code error;
    fs::create_directories(outputDir, error);
    const std::string path = (fs::path(outputDir) / "short.it").string();
    if (error || !zpk::WriteFileAtomically(path, module)) {
      std::fprintf(stderr, "zpk-gen-collection: %s: cannot write\n", path.c_str());
      return 1;
    }
    std::fprintf(stderr, "zpk-gen-collection: %u samples of 16 bytes in %s\n", shortSamples,
                 path.c_str());
    return 0;
  }

  // Half the samples of a module come from a pool a fifth the size of the
  // collection's sample count, so most pool samples turn up several times.
  const uint64_t poolSize = std::max<uint64_t>(4, uint64_t(settings.modules) * 5 / 10);
  const char* const kExtensions[] = {".it", ".xm", ".s3m"};
  Random layout(settings.seed);
  uint64_t totalBytes = 0;
  for (uint32_t m = 0; m < settings.modules; ++m) {
    const int format = int(m % 3);
    const uint32_t count = layout.Between(2, 6);
    std::vector<Sample> samples;
    for (uint32_t s = 0; s < count; ++s) {
      const bool shared = layout.Between(0, 1) == 0;
      const uint64_t id = shared ? layout.Next() % poolSize
                                 : poolSize + uint64_t(m) * 8 + s;  // this module's own
      samples.push_back(MakeSample(settings, id, !shared && format == 0));
    }
    char name[32];
    std::snprintf(name, sizeof name, "tune-%05u", m);
    Bytes module = format == 0   ? MakeIt(name, samples)
                   : format == 1 ? MakeXm(name, samples)
                                 : MakeS3m(name, samples);
    // Large collections go in folders of 500, as collections on disk are.
    fs::path folder = fs::path(outputDir);
    if (settings.modules > 500) folder /= "part-" + std::to_string(m / 500);
    std::error_code error;
    fs::create_directories(folder, error);
    const std::string path = (folder / (std::string(name) + kExtensions[format])).string();
    if (error || !zpk::WriteFileAtomically(path, module)) {
      std::fprintf(stderr, "zpk-gen-collection: %s: cannot write\n", path.c_str());
      return 1;
    }
    totalBytes += module.size();
  }
  std::fprintf(stderr, "zpk-gen-collection: %u modules, %.2f MB in %s\n", settings.modules,
               double(totalBytes) / 1e6, outputDir.c_str());
  return 0;
}
