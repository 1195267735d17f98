// How the tool sets up the C library's heap for a batch of files.
#pragma once

namespace zpk::cli {

// Keeps freed memory for the next file instead of handing it back to the
// system and faulting it in again: one file's buffers are freed just before
// the next file's, of about the same sizes.  Call once, before any thread
// starts.  Does nothing where the C library offers no such settings.
void KeepHeapBetweenFiles();

}  // namespace zpk::cli
