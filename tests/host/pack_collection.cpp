// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Packs every module of a folder against one library through the C
// interface, as an authoring host does, and saves the library: the loop
// whose peak memory shows what the session keeps between ZPKSetLibraryName
// (or ZPKLoadLibrary, when the output folder holds the library already: the
// library grows) and ZPKSaveLibrary.
//
//   zpk_pack_collection <module folder> <output folder> [compressed]
//
// Measure with: /usr/bin/time -v zpk_pack_collection ...  (Maximum resident
// set size).  Exits 1 when a call fails.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zpkdll.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: zpk_pack_collection <module folder> <output folder> [compressed]\n");
    return 2;
  }
  const fs::path modules = argv[1], out = argv[2];
  const int32_t compressed = argc == 4 ? std::atoi(argv[3]) : 0;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(modules))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  fs::create_directories(out);

  const std::string library = (out / "collection.zrb").string();
  if (InitZPKDll(1, 0) != 0) return 1;
  const bool grow = fs::exists(library);
  if ((grow ? ZPKLoadLibrary(library.c_str()) : ZPKSetLibraryName("collection.zrb")) != 0) {
    std::fprintf(stderr, "cannot %s the library\n", grow ? "load" : "begin");
    return 1;
  }
  int packed = 0, failed = 0;
  for (const fs::path& file : files) {
    const std::string tune = (out / file.stem()).string() + ".zpk";
    int32_t status = ZPKConvertMOD(file.string().c_str(), tune.c_str());
    if (status == 0) {
      ++packed;
    } else {
      ++failed;
      std::fprintf(stderr, "%s: %s\n", file.string().c_str(), ZPKErrorStr(status));
    }
  }
  int32_t saved = ZPKSaveLibrary(library.c_str(), compressed);
  std::printf("packed %d of %zu modules; saved %s: %s\n", packed, files.size(), library.c_str(),
              ZPKErrorStr(saved));
  FreeZPKDll();
  return failed == 0 && saved == 0 ? 0 : 1;
}
