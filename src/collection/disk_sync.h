// Getting what a run wrote in a folder onto the disk.
#pragma once

#include <string>

namespace zpk::collection {

// Flushes everything written to the file system of dir to the disk
// (syncfs), or dir's own entries (fsync of the folder).  False, errno set,
// on failure.
bool SyncFileSystemOf(const std::string& dir);
bool SyncFolder(const std::string& dir);

}  // namespace zpk::collection
