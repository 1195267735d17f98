# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The win32 thread model needs no winpthread DLL at run time.
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# SSE2 arithmetic rounds every double operation to double, as on x86-64; the
# x87 unit's extended precision would change the sample signatures.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# The DLL and the programs must run with system DLLs only.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)

# ZPK_TARGET_PREFIX: where the libraries built for this target (LZO) are
# installed.  It plays the part of /usr on the target: its headers are found
# as <lzo/...> and pkg-config reads only its .pc files.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZPK_TARGET_PREFIX)
if(ZPK_TARGET_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${ZPK_TARGET_PREFIX}")
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${ZPK_TARGET_PREFIX}/include")
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${ZPK_TARGET_PREFIX}/include")
  set(ENV{PKG_CONFIG_LIBDIR} "${ZPK_TARGET_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
