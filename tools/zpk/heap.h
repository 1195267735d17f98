// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// How the tool sets up the C library's heap for a batch of files.
#pragma once

namespace zpk::cli {

// Keeps freed memory for the next file instead of handing it back to the
// system and faulting it in again: one file's buffers are freed just before
// the next file's, of about the same sizes.  Call once, before any thread
// starts.  Does nothing where the C library offers no such settings.
void KeepHeapBetweenFiles();
// At most four heap arenas for all threads: for pack, whose memory is
// bounded.  Call before the threads start.
void ShareHeapArenas();

}  // namespace zpk::cli
