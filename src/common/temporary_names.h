// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The temporary files AtomicFile writes before they take their names: the
// form of their names, and the gate a process closes so that none is made
// once it is ending.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <shared_mutex>
#endif

namespace zpk {

// A fresh temporary name for path, beside it: hidden and named
// ".NAME.zpk-tmp-PID-N", so that whoever finds one left by a dead process
// can tell it is garbage.  Each call gives another N.
std::string TemporaryNameFor(const std::string& path);

// The id of the process that made the temporary file of this name (the last
// component of a path), or nothing when it is no AtomicFile's temporary file.
std::optional<unsigned long> TemporaryFileOwner(std::string_view fileName);

#ifndef _WIN32
// Held while a temporary file is made, or a file written without a name
// takes one: StopCreatingTemporaryFiles waits for those under way.
std::shared_lock<std::shared_mutex> HoldTemporaryFileGate();

// Makes every later AtomicFile::Create wait for ever, after those under way
// have made their files, and so every file written without a name before it
// takes one: for a process that removes its temporary files before it ends,
// so that none appears after it looked, nor any output after it was told to
// stop.
void StopCreatingTemporaryFiles();
#endif

}  // namespace zpk
