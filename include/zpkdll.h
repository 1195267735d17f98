// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
/*
 * zpkdll.h - the C interface of ZPKDLL.
 *
 * ZPKDLL packs tracker modules (.IT, .XM, .S3M) into packed tunes (.ZPK/.ZQM)
 * whose sample data lives in a shared sample library file beside them, and
 * rebuilds the module byte for byte from a packed tune and its library.
 *
 * Every function is synchronous.  The conversions go file to file: each
 * reads its input whole, works in memory and writes its output to a
 * temporary file beside the output path, renamed over it only once the
 * whole write succeeded; or memory to memory (ZPKConvertMODBuffer,
 * ZPKConvertZPKBuffer).  Calls must not overlap (the library keeps one
 * session and takes no locks).
 * Strings are NUL-terminated; paths go unchanged to the platform's file open.
 * No function keeps a pointer to a caller's buffer after it returns.  A NULL
 * string or path is refused with the status that each function names for
 * it; no function dereferences one.
 *
 * Status codes (ZPKErrorStr gives their messages):
 *   0 No Error, 1 Bad Internal Mod, 2 File Not Found, 3 Couldn't open file,
 *   4 Couldn't create output mod, 5 Not a ZPK, 6 Couldn't convert ZPK to mod,
 *   7 Can't convert ZPK to a ZPK, 8 Wrong Version, 9 Not Inited.
 *
 * Calling order: InitZPKDll, ZPKSetPassword when the password changes (also
 * allowed before InitZPKDll), any number of conversions, FreeZPKDll.
 *
 * Packing a collection into tunes that share one library file:
 *   InitZPKDll(1, 0);
 *   ZPKSetPassword(password);            (optional)
 *   ZPKLoadLibrary("dir/samples.zrb");   to grow an existing library, or
 *   ZPKSetLibraryName("samples.zrb");    to start a new one
 *   ZPKConvertMOD(module, "dir/tune.zpk");   for each module
 *   ZPKSaveLibrary("dir/samples.zrb", 0);
 *   FreeZPKDll();
 * Entries are only ever appended, so tunes packed earlier against the same
 * library stay valid.  Each tune is decoded with ZPKConvertZPK, which reads
 * the library file named in the tune from the tune's own folder.
 */
#ifndef ZPKDLL_H
#define ZPKDLL_H

#include <stdint.h>

/* The library's version (ZPK_VERSION_MAJOR, _MINOR, _PATCH, _NUMBER and
 * _STRING), as zpk.h, the reentrant interface beside this one, sets it.
 * ZPKVersionNumber gives the version of the library actually loaded. */
#include "zpk.h"

#if defined(_WIN32) && !defined(_WIN64)
#define ZPK_CALL __stdcall
#else
#define ZPK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Ends the session started by InitZPKDll and frees its module and sample
 * library.  Returns 0, or 9 when no session is running (never started, or
 * already freed). */
int32_t ZPK_CALL FreeZPKDll(void);

/* Starts a fresh session for interface version major.minor.  Returns 8 when
 * the caller asks for a version newer than 1.0 (signed comparison), else 0.
 * The interface version is not the library's version (ZPK_VERSION_*): every
 * host calls InitZPKDll(1, 0), and asks ZPKVersionNumber for the exports
 * that came after 1.0.
 * A second call without FreeZPKDll replaces (and frees) the running session. */
int32_t ZPK_CALL InitZPKDll(int32_t major, int32_t minor);

/* Packs the module at inputPath (.IT, .XM or .S3M by its extension, any case)
 * into the packed tune at outputPath.  A .MOD module gives 3: MOD tunes are
 * made by the zpk tool alone, so that every tune a host makes stays readable
 * by every decoder of the format.  Samples that the session's library
 * lacks are appended to it; the library is never cleared here.  A sample is
 * found only in an entry that holds its very bytes: an entry whose data a
 * decode skipped (ZPKConvertZPK with clearLibrary 0 loads only the entries
 * its tune names) never matches, whatever its signature and size.
 * Returns 0; 3 the input cannot be read or is not a valid module, or
 * inputPath is NULL; 4 the output cannot be written (an existing file there
 * is left untouched), or outputPath is NULL; 6 the module cannot be packed;
 * 7 inputPath has a packed tune extension (.ZPK/.ZQM); 9 not inited.
 * outputPath may name inputPath.  (zpk.h's zpk_encode packs MOD modules.) */
int32_t ZPK_CALL ZPKConvertMOD(const char *inputPath, const char *outputPath);

/* Rebuilds the module of the packed tune at inputPath (.ZPK or .ZQM) into
 * outputPath, fetching its samples from the library file named in the tune,
 * which lies in the tune's folder.  The session's library is cleared and
 * refilled from that file.  When clearLibrary is nonzero, or when the output
 * cannot be written, the library is cleared afterwards.
 * Returns 0; 3 the tune or its library cannot be read or is damaged, or
 * inputPath is NULL; 4 the output cannot be written, or outputPath is NULL
 * (the library is cleared as for any output that cannot be written);
 * 5 inputPath has no packed tune extension; 6 the module cannot be rebuilt;
 * 9 not inited.  Tunes of MOD modules (made by the zpk tool or zpk.h's
 * zpk_encode) are rebuilt as the others are. */
int32_t ZPK_CALL ZPKConvertZPK(const char *inputPath, const char *outputPath,
                               int32_t clearLibrary);

/* The message of a status code 0..9, a static string the caller never frees;
 * NULL for any other value. */
const char *ZPK_CALL ZPKErrorStr(int32_t code);

/* ---- The password ----
 *
 * ZPKSetPassword WRITES TO ITS ARGUMENT: it lower-cases the password in the
 * caller's own buffer, so pass a writable array, never a string literal
 * (writing to a literal crashes on most platforms):
 *
 *   char password[] = "Secret";     a writable copy
 *   ZPKSetPassword(password);       password now holds "secret"
 *
 * Lower-cases password in place (ASCII A-Z only; every other byte is left
 * as it is) and keeps the sum of its bytes, each taken as signed 8-bit, for
 * the conversions that follow.  The sum modulo 50 is the amount by which
 * library sample bytes are scrambled.  Works with or without a session.
 * Returns 0; 3 when password is NULL (the sum kept so far is unchanged). */
int32_t ZPK_CALL ZPKSetPassword(char *password);

/* ---- Authoring a library file ----
 *
 * A library file is written only from a library that the host began: named
 * with ZPKSetLibraryName or loaded with ZPKLoadLibrary, grown by the
 * ZPKConvertMOD calls that follow, and written with ZPKSaveLibrary (as often
 * as wanted).  A ZPKConvertZPK that loads a tune's library into the session
 * (every call whose tune could be read, whether its library then loads or
 * not) replaces the library being authored; ZPKSaveLibrary then refuses
 * until a new one is begun.  Without a library name (none set, or cleared
 * by a decode's clearLibrary), ZPKConvertMOD and ZPKConvertMODBuffer still
 * give 0, as they always have, with a tune that names no library (which no
 * decode can then rebuild): set a name first.  zpk.h's zpk_encode refuses
 * such an encode instead (ZPK_ERROR_NO_LIBRARY).
 *
 * While a library is authored, its entries' sample bytes live in a working
 * file in the system's temporary folder (TMPDIR, or the Windows temporary
 * path), named "zpk-session-" and the library name, then ".tmp" and a
 * number; memory holds a few dozen bytes per entry, whatever the size of the
 * samples.  The file is removed when the authoring ends (a decode, a new
 * ZPKLoadLibrary, FreeZPKDll).  The temporary folder needs room for the
 * library's sample bytes, uncompressed. */

/* Sets the library file name stored in the tunes that ZPKConvertMOD writes
 * from now on: a plain file name of 1 to 26 bytes without '/', '\\' or ':',
 * and not "." or "..".  When no library is being authored, this begins a new,
 * empty one (dropping the entries a decode left in the session); while one
 * is, it only renames it and its entries stay.  To grow an existing file, use
 * ZPKLoadLibrary instead.  Returns 0; 3 for any other name, NULL included
 * (nothing changes); 4 the working file cannot be created (nothing changes);
 * 9 not inited. */
int32_t ZPK_CALL ZPKSetLibraryName(const char *name);

/* Begins authoring with every entry of the library file at path, data
 * included (descrambled by the current password's amount), replacing any
 * library the session held, and makes the file's name the library name of
 * the tunes packed next.  The file name must itself be a valid library name
 * (see ZPKSetLibraryName).  The file's size, modification time and entry
 * count are noted for ZPKSaveLibrary.
 * Returns 0; 3 the file cannot be read, is not a library file or is damaged,
 * the file is scrambled and its entries do not show the current password to
 * be its own (new entries would be scrambled by another amount than the old
 * ones, and no one password would rebuild the tunes), the working file
 * cannot be created, or path is NULL (the session is then unchanged);
 * 9 not inited. */
int32_t ZPK_CALL ZPKLoadLibrary(const char *path);

/* Writes every entry of the library being authored to path as a library
 * file, its sample bytes scrambled by the current password's amount (when
 * that is not 0) and its entries LZO-compressed when compressed is nonzero.
 * When path names the file that ZPKLoadLibrary read (or that the last
 * ZPKSaveLibrary wrote), that file must be as the session saw it then (the
 * same size, modification time and entry count): a file another writer grew
 * or replaced meanwhile is never overwritten, so two hosts growing one
 * library cannot silently drop each other's entries.
 * Returns 0; 4 the file cannot be written, or the file at path changed since
 * the session read or wrote it, or path is NULL (nothing is written and an
 * existing file there is left untouched); 6 no library is being authored
 * (none begun, or replaced by a decode since; nothing is written);
 * 9 not inited. */
int32_t ZPK_CALL ZPKSaveLibrary(const char *path, int32_t compressed);

/* ---- Converting from memory ----
 *
 * The same conversions as ZPKConvertMOD and ZPKConvertZPK, with the input
 * given as a buffer and the result handed back in a buffer that the library
 * allocates: the file functions are these, reading their input file whole
 * and writing the result to a temporary file renamed over the output path.
 * They give the same statuses, change the session's library the same way
 * and produce the same bytes.
 *
 * The input buffer is only read, and only during the call.  On success
 * *result points to a block of *resultSize bytes that belongs to the host,
 * which returns it with ZPKFreeBuffer (not free: the library's C heap may
 * not be the host's); on any failure *result is NULL and *resultSize 0 (as
 * far as those pointers are not NULL themselves).  Sizes are at most
 * 4 GiB - 1, the limit of every size in the file formats. */

/* Packs the module in the moduleSize bytes at module into a packed tune.
 * moduleName classifies the module by its extension, as ZPKConvertMOD's
 * inputPath does (".IT", ".XM", ".S3M" in any case; "song.it" or ".it" will
 * do); nothing is opened.  The tune goes to *tune, *tuneSize bytes.
 * Returns 0; 3 the bytes are not a valid module of that type, moduleName
 * names no tracker type or is NULL, or module is NULL while moduleSize is
 * not 0; 4 tune or tuneSize is NULL, or the result cannot be allocated;
 * 6 the module cannot be packed; 7 moduleName has a packed tune extension;
 * 9 not inited. */
int32_t ZPK_CALL ZPKConvertMODBuffer(const void *module, uint32_t moduleSize,
                                     const char *moduleName, void **tune,
                                     uint32_t *tuneSize);

/* Rebuilds the module of the packed tune in the tuneSize bytes at tune into
 * *module, *moduleSize bytes.  tunePath stands for the tune's path, as
 * ZPKConvertZPK's inputPath does: it must have a packed tune extension, and
 * the library file named in the tune is read from its folder (the tune
 * itself need not exist there).  The library is handled as by ZPKConvertZPK,
 * clearLibrary included.
 * Returns 0; 3 the tune or its library cannot be read or is damaged,
 * tunePath is NULL, or tune is NULL while tuneSize is not 0; 4 module or
 * moduleSize is NULL, or the result cannot be allocated (the library is then
 * cleared, as when ZPKConvertZPK cannot write its output); 5 tunePath has no
 * packed tune extension; 6 the module cannot be rebuilt; 9 not inited. */
int32_t ZPK_CALL ZPKConvertZPKBuffer(const void *tune, uint32_t tuneSize,
                                     const char *tunePath, int32_t clearLibrary,
                                     void **module, uint32_t *moduleSize);

/* Frees a block that ZPKConvertMODBuffer or ZPKConvertZPKBuffer handed out.
 * NULL is allowed and does nothing.  Works with or without a session. */
void ZPK_CALL ZPKFreeBuffer(void *buffer);

/* ---- Version ---- */

/* The version of the library loaded, encoded as ZPK_VERSION_NUMBER is:
 * MAJOR * 10000 + MINOR * 100 + PATCH (10100 for 1.1.0).  A host built
 * against a newer header can compare it with ZPK_VERSION_NUMBER before
 * using exports that an older library lacks; ordinals 10 and up exist from
 * 1.1.0.  Works with or without a session. */
int32_t ZPK_CALL ZPKVersionNumber(void);

#ifdef __cplusplus
}
#endif

#endif /* ZPKDLL_H */
