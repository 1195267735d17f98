// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "heap.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

// glibc's settings; other C libraries are left as they are.
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD) && defined(M_ARENA_MAX)
#define ZPK_GLIBC_HEAP 1
#endif

namespace zpk::cli {

void KeepHeapBetweenFiles() {
#ifdef ZPK_GLIBC_HEAP
  // By default glibc maps every block of 128 KiB and more (raising that
  // threshold as it goes) and unmaps it on free, and trims the heap's top
  // past 128 KiB: a module of half a megabyte was mapped, faulted page by
  // page and unmapped again, around every file.  Blocks up to 32 MiB now
  // come from the heap, and free memory up to 256 MiB stays there (peak use
  // is far below that: a few modules per thread in flight).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

void ShareHeapArenas() {
#ifdef ZPK_GLIBC_HEAP
  // Each arena keeps its own free memory, so one per thread multiplied
  // pack's; the readers' threads keep theirs (fewer made them wait on each
  // other's locks).
  mallopt(M_ARENA_MAX, 4);
#endif
}

}  // namespace zpk::cli
