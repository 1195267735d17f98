// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Throughput of the core: encode and decode of real modules, signatures,
// library load and lookup from a thousand to a million entries, and the
// matching of short samples that share one signature, and decodes of the
// host interface's sessions, one alone and eight on eight threads; and the
// latency of reading one module from a packed folder of 10,000 (zpk.h's
// zpk_folder_read), packed by the built tools in the benchmark's setup.
//   build/bench/zpk_bench [--benchmark_filter=REGEX]
// Modules come from the corpus folder (ZPK_CORPUS overrides it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "../tests/fixtures.h"
#include "common/atomic_file.h"
#include "common/input_file.h"
#include "library/mapped_library.h"
#include "library/sample_library.h"
#include "library/sample_signature.h"
#include "library/streaming_library.h"
#include "module/format_handler.h"
#include "convert/codec.h"
#include "session/converter_session.h"
#include "zpk.h"

namespace zpk {
namespace {

struct Module {
  ModuleImage image;
  uint64_t bytes = 0;
};

// Every module of the corpus that loads.
const std::vector<Module>& CorpusModules() {
  static const std::vector<Module> modules = [] {
    std::vector<Module> loaded;
    std::filesystem::path dir = ZPK_CORPUS_DIR;
    if (const char* override = std::getenv("ZPK_CORPUS")) dir = override;
    if (!std::filesystem::is_directory(dir)) return loaded;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
      if (entry.is_regular_file()) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      FileType type = GetFileType(path.string());
      std::unique_ptr<FormatHandler> handler = CreateHandler(type);
      std::optional<Bytes> bytes = ReadWholeFile(path.string());
      if (!IsTrackerType(type) || !handler || !bytes) continue;
      Module module;
      module.image.type = type;
      module.bytes = bytes->size();
      if (handler->Load(*bytes, module.image)) loaded.push_back(std::move(module));
    }
    return loaded;
  }();
  return modules;
}

uint64_t TotalBytes(const std::vector<Module>& modules) {
  uint64_t total = 0;
  for (const Module& module : modules) total += module.bytes;
  return total;
}

Bytes SampleBytes(size_t length, uint32_t seed) {
  Bytes out(length);
  uint32_t state = seed * 2654435761u + 1;
  for (std::byte& b : out) {
    state = state * 1664525u + 1013904223u;
    b = std::byte(state >> 24);
  }
  return out;
}

// A library of count entries of 64 bytes each.
SampleLibrary MakeLibrary(uint32_t count) {
  SampleLibrary library;
  for (uint32_t i = 0; i < count; ++i) {
    Bytes data = SampleBytes(64, i);
    library.AddEntry(data, ComputeSignature(data, 1, 8, 64));
  }
  return library;
}

void BM_Encode(benchmark::State& state) {
  const std::vector<Module>& modules = CorpusModules();
  if (modules.empty()) return state.SkipWithError("no corpus modules");
  for (auto _ : state) {
    SampleLibrary library;
    for (const Module& module : modules) {
      Result<PackedTune, EncodeError> tune = PackModule(module.image, library, "");
      if (tune) benchmark::DoNotOptimize(WritePackedTune(*tune));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * TotalBytes(modules)));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// Decoding against a library in memory: the skeleton expanded, each
// sample's entry copied in, the module rebuilt and its samples checked.
void BM_Decode(benchmark::State& state) {
  const std::vector<Module>& modules = CorpusModules();
  if (modules.empty()) return state.SkipWithError("no corpus modules");
  SampleLibrary library;
  std::vector<PackedTune> tunes;
  uint64_t bytes = 0;
  for (const Module& module : modules) {
    Result<PackedTune, EncodeError> tune = PackModule(module.image, library, "");
    if (!tune) continue;
    tunes.push_back(std::move(*tune));
    bytes += module.bytes;
  }
  for (auto _ : state) {
    for (const PackedTune& tune : tunes) {
      Result<Bytes, DecodeError> out = RebuildModule(tune, library);
      if (!out) return state.SkipWithError("a tune does not rebuild");
      benchmark::DoNotOptimize(*out);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// Decoding in one thread against the same entries in a plain library file
// read in place, as unpack reads it: each entry read from the file.
void BM_DecodeFromReader(benchmark::State& state) {
  const std::vector<Module>& modules = CorpusModules();
  if (modules.empty()) return state.SkipWithError("no corpus modules");
  SampleLibrary library;
  std::vector<PackedTune> tunes;
  uint64_t bytes = 0;
  for (const Module& module : modules) {
    Result<PackedTune, EncodeError> tune = PackModule(module.image, library, "");
    if (!tune) continue;
    tunes.push_back(std::move(*tune));
    bytes += module.bytes;
  }
  const std::string path = (std::filesystem::temp_directory_path() / "zpk-bench-reader.zrb").string();
  WriteFileAtomically(path, *test::LibraryFileOf(library.added()));
  Result<MappedLibrary, LibraryError> reader = MappedLibrary::Open(path, 0);
  if (!reader) return state.SkipWithError("cannot read the library file");
  for (auto _ : state) {
    for (const PackedTune& tune : tunes) {
      Result<Bytes, DecodeError> out = RebuildModule(tune, *reader);
      if (!out) return state.SkipWithError("a tune does not rebuild");
      benchmark::DoNotOptimize(*out);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  std::filesystem::remove(path);
}
BENCHMARK(BM_DecodeFromReader)->Unit(benchmark::kMillisecond);

// Signatures of mono samples of range(0) frames of range(1) bits.
void BM_Signature(benchmark::State& state) {
  const uint32_t frames = uint32_t(state.range(0));
  const uint16_t bits = uint16_t(state.range(1));
  Bytes data = SampleBytes(size_t(frames) * bits / 8, 7);
  for (auto _ : state) benchmark::DoNotOptimize(ComputeSignature(data, 1, bits, frames));
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_Signature)->ArgsProduct({{1 << 10, 1 << 16, 1 << 20}, {8, 16}});

// Reading a library file for one tune, as a decode reads it into the
// session: every entry's signature and size, the data of the few wanted
// ones.
void BM_LibraryLoad(benchmark::State& state) {
  const uint32_t count = uint32_t(state.range(0));
  const std::string path = (std::filesystem::temp_directory_path() / "zpk-bench-load.zrb").string();
  WriteFileAtomically(path, *test::LibraryFileOf(MakeLibrary(count).added()));
  std::vector<uint32_t> wanted = {0, count / 2, count - 1};
  for (auto _ : state) {
    Result<MappedLibrary, LibraryError> opened = MappedLibrary::Open(path, 0);
    if (!opened) return state.SkipWithError("cannot read the library file");
    SampleLibrary library;
    library.TakeEntriesOf(std::make_unique<MappedLibrary>(std::move(*opened)), wanted);
    benchmark::DoNotOptimize(library.entryCount());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * count));
}
BENCHMARK(BM_LibraryLoad)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

// Finding a sample among count entries, hit and miss.
void BM_Lookup(benchmark::State& state) {
  const uint32_t count = uint32_t(state.range(0));
  SampleLibrary library = MakeLibrary(count);
  Bytes hit = SampleBytes(64, count / 2), miss = SampleBytes(64, count + 1);
  SampleSignature hitSignature = ComputeSignature(hit, 1, 8, 64);
  SampleSignature missSignature = ComputeSignature(miss, 1, 8, 64);
  library.FindBySignature(hitSignature);  // the index is built once
  for (auto _ : state) {
    benchmark::DoNotOptimize(library.FindSample(hitSignature, hit));
    benchmark::DoNotOptimize(library.FindSample(missSignature, miss));
  }
}
BENCHMARK(BM_Lookup)->RangeMultiplier(10)->Range(1000, 1000000);

// Distinct 16-byte samples: all with the zero signature, told apart only by
// their bytes.
Bytes ShortSample(uint32_t id) {
  Bytes data = SampleBytes(16, id);
  for (int i = 0; i < 4; ++i) data[i] = std::byte(uint8_t(id >> (8 * i)));
  return data;
}
const SampleSignature kZeroSignature{};

// Finding a short sample among count others of its signature, hit and miss:
// the cost must not grow with count.
void BM_LookupShortSamples(benchmark::State& state) {
  const uint32_t count = uint32_t(state.range(0));
  SampleLibrary library;
  for (uint32_t i = 0; i < count; ++i) library.AddEntry(ShortSample(i), kZeroSignature);
  Bytes hit = ShortSample(count / 2), miss = ShortSample(count + 1);
  library.FindSample(kZeroSignature, hit);  // the index is built once
  for (auto _ : state) {
    benchmark::DoNotOptimize(library.FindSample(kZeroSignature, hit));
    benchmark::DoNotOptimize(library.FindSample(kZeroSignature, miss));
  }
}
BENCHMARK(BM_LookupShortSamples)->Arg(1000)->Arg(16000)->Arg(256000);

// Packing count distinct short samples into a new library file, as zpk pack
// does (each looked up, then appended): the time per sample must not grow
// with count.
void BM_PackShortSamples(benchmark::State& state) {
  const uint32_t count = uint32_t(state.range(0));
  const std::string path = (std::filesystem::temp_directory_path() / "zpk-bench-short.zrb").string();
  std::vector<Bytes> samples;
  for (uint32_t i = 0; i < count; ++i) samples.push_back(ShortSample(i));
  for (auto _ : state) {
    Result<StreamingLibrary, LibraryError> library = StreamingLibrary::Begin(path, {}, std::nullopt);
    if (!library) return state.SkipWithError("cannot write in the temporary folder");
    for (const Bytes& sample : samples)
      if (library->FindSample(kZeroSignature, sample) == kNotFound)
        library->Append(sample, kZeroSignature, nullptr);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * count));
}
BENCHMARK(BM_PackShortSamples)->Arg(1000)->Arg(4000)->Arg(16000)->Arg(64000)
    ->Unit(benchmark::kMillisecond);

// Growing a library file of count short samples: the copy of its entries
// alone (range(1) 0), and then the first search among them (1), which
// hashes them all.
void BM_GrowShortSampleLibrary(benchmark::State& state) {
  const uint32_t count = uint32_t(state.range(0));
  const bool search = state.range(1) != 0;
  const std::string path = (std::filesystem::temp_directory_path() / "zpk-bench-grow.zrb").string();
  std::vector<LibrarySample> entries(count);
  for (uint32_t i = 0; i < count; ++i) entries[i] = {kZeroSignature, ShortSample(i), 16};
  const Bytes existing = *test::LibraryFileOf(entries);
  const Bytes fresh = ShortSample(count);
  for (auto _ : state) {
    Result<StreamingLibrary, LibraryError> library = StreamingLibrary::Begin(path, {}, existing);
    if (!library) return state.SkipWithError("cannot write in the temporary folder");
    if (search) benchmark::DoNotOptimize(library->FindSample(kZeroSignature, fresh));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * count));
}
BENCHMARK(BM_GrowShortSampleLibrary)->ArgsProduct({{16000, 256000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Encoding every corpus module against a library of count entries: the
// cost must not grow with the library.  A first untimed pass adds the
// corpus's samples, so every timed pass finds all of them, for any count.
void BM_EncodeAgainstLibrary(benchmark::State& state) {
  const std::vector<Module>& modules = CorpusModules();
  if (modules.empty()) return state.SkipWithError("no corpus modules");
  SampleLibrary library = MakeLibrary(uint32_t(state.range(0)));
  auto encodeAll = [&] {
    for (const Module& module : modules) {
      Result<PackedTune, EncodeError> tune = PackModule(module.image, library, "");
      if (tune) benchmark::DoNotOptimize(WritePackedTune(*tune));
    }
  };
  encodeAll();
  for (auto _ : state) encodeAll();
  state.SetBytesProcessed(int64_t(state.iterations() * TotalBytes(modules)));
}
BENCHMARK(BM_EncodeAgainstLibrary)->Arg(0)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Decoding one tune whose samples sit at the end of a library file of count
// entries, from the files as a host's ZPKConvertZPK reads them.
void BM_DecodeFromLibraryFile(benchmark::State& state) {
  const std::vector<Module>& modules = CorpusModules();
  if (modules.empty()) return state.SkipWithError("no corpus modules");
  const Module& module = modules.front();
  SampleLibrary library = MakeLibrary(uint32_t(state.range(0)));
  Result<PackedTune, EncodeError> tune = PackModule(module.image, library, "bench.zrb");
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zpk-bench-decode";
  std::filesystem::create_directories(dir);
  const std::string tunePath = (dir / "tune.zpk").string();
  WriteFileAtomically((dir / "bench.zrb").string(), *test::LibraryFileOf(library.added()));
  WriteFileAtomically(tunePath, WritePackedTune(*tune));
  for (auto _ : state) {
    ConverterSession session;
    Bytes out;
    if (!session.Load(tunePath) || !session.Convert(out, false))
      return state.SkipWithError("the tune does not decode");
    benchmark::DoNotOptimize(out);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DecodeFromLibraryFile)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// One entry out of a library file of count entries opened by a kept index
// of one anchor in every step entries (1: a head kept for every entry):
// the open and the walk of the entry's span, as one module out does.
void BM_OneEntryByKeptIndex(benchmark::State& state) {
  const uint32_t count = uint32_t(state.range(0)), step = uint32_t(state.range(1));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zpk-bench-index";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bench.zrb").string();
  WriteFileAtomically(path, *test::LibraryFileOf(MakeLibrary(count).added()));
  Result<LibraryReader, LibraryError> walked = LibraryReader::Open(path, 0);
  if (!walked) return state.SkipWithError("the library does not open");
  const KnownLibraryIndex known = *walked->IndexToKeep(step);
  const uint32_t wanted = count - count / 3;
  for (auto _ : state) {
    Result<LibraryReader, LibraryError> library = LibraryReader::Open(path, 0, known);
    if (!library || !library->CopyEntry(wanted)) return state.SkipWithError("no entry");
    benchmark::DoNotOptimize(library);
  }
  state.counters["anchors"] = double(known.anchors.size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OneEntryByKeptIndex)
    ->ArgsProduct({{1000, 1000000}, {1, 16, 64, 256, 1024}})
    ->Unit(benchmark::kMicrosecond);

// The tunes of the corpus packed by one session, its library saved, and
// their modules' bytes: what the decode sessions below rebuild.
struct PackedCorpus {
  test::TempDir dir;
  std::vector<Bytes> tunes;
  uint64_t moduleBytes = 0;
};

bool PackCorpus(PackedCorpus& corpus) {
  ConverterSession session;
  if (!session.NameLibrary("corpus.zrb")) return false;
  for (const Module& module : CorpusModules()) {
    const std::string name = "m" + std::string(ExtensionOf(module.image.type));
    if (Result<Bytes, HostFailure> tune = session.Encode(module.image.data, name)) {
      corpus.tunes.push_back(std::move(*tune));
      corpus.moduleBytes += module.bytes;
    }
  }
  return bool(session.SaveUsedLibrary(corpus.dir.File("corpus.zrb"), false));
}

const PackedCorpus& CorpusPackedBySession() {
  static PackedCorpus corpus;
  static const bool packed = PackCorpus(corpus);
  if (!packed) corpus.tunes.clear();
  return corpus;
}

// Each thread's own session, reading the library file in place, decodes
// every tune of the corpus: with Threads(8), eight sessions at once.
void BM_SessionDecode(benchmark::State& state) {
  const PackedCorpus& corpus = CorpusPackedBySession();
  if (corpus.tunes.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  ConverterSession session;
  if (!session.UseLibraryFile(corpus.dir.File("corpus.zrb"))) {
    state.SkipWithError("cannot use the library");
    return;
  }
  for (auto _ : state)
    for (const Bytes& tune : corpus.tunes) {
      Result<Bytes, HostFailure> module = session.Decode(tune);
      if (!module) state.SkipWithError("a decode failed");
      benchmark::DoNotOptimize(module);
    }
  state.SetBytesProcessed(int64_t(state.iterations() * corpus.moduleBytes));
}
BENCHMARK(BM_SessionDecode)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

#if defined(ZPK_TOOL) && defined(ZPK_GEN)
// 10,000 generated modules (8 KiB samples on average) packed by zpk, and
// the paths of the modules the folder records.
struct PackedFolder {
  test::TempDir dir;
  std::unique_ptr<zpk_folder, decltype(&zpk_folder_close)> folder{nullptr, &zpk_folder_close};
  std::vector<std::string> modules;
};

const PackedFolder& TenThousandModulesPacked() {
  static PackedFolder packed;
  static const bool made = [] {
    const std::string source = packed.dir.File("src"), folder = packed.dir.File("packed");
    const std::string generate = std::string("'") + ZPK_GEN + "' '" + source +
                                 "' --modules 10000 --sample-kib 8 > /dev/null";
    const std::string pack = std::string("'") + ZPK_TOOL + "' pack -q -o '" + folder + "' '" +
                             source + "'";
    if (std::system(generate.c_str()) != 0 || std::system(pack.c_str()) != 0) return false;
    std::filesystem::remove_all(source);  // the folder alone is read
    packed.folder.reset(zpk_folder_open(folder.c_str(), nullptr, nullptr));
    if (!packed.folder) return false;
    for (size_t i = 0; i < zpk_folder_count(packed.folder.get()); ++i) {
      zpk_entry entry;
      if (zpk_folder_entry(packed.folder.get(), i, &entry) == ZPK_OK &&
          entry.kind == ZPK_ENTRY_MODULE)
        packed.modules.push_back(entry.path);
    }
    return packed.modules.size() == 10000;
  }();
  if (!made) packed.modules.clear();
  return packed;
}

// One module rebuilt and checked per iteration, each thread reading the
// modules one after another from one zpk_folder.
void BM_FolderRead(benchmark::State& state) {
  const PackedFolder& packed = TenThousandModulesPacked();
  if (packed.modules.empty()) {
    state.SkipWithError("the folder could not be packed");
    return;
  }
  size_t next = size_t(state.thread_index()) * 997;
  uint64_t bytes = 0;
  for (auto _ : state) {
    void* data = nullptr;
    size_t size = 0;
    if (zpk_folder_read(packed.folder.get(), packed.modules[next++ % packed.modules.size()].c_str(),
                        &data, &size) != ZPK_OK)
      state.SkipWithError(zpk_folder_error());
    bytes += size;
    zpk_free(data);
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_FolderRead)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
}  // namespace zpk

BENCHMARK_MAIN();
