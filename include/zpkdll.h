/*
 * zpkdll.h - the C interface of ZPKDLL.
 *
 * ZPKDLL packs tracker modules (.IT, .XM, .S3M) into packed tunes (.ZPK/.ZQM)
 * whose sample data lives in a shared sample library file beside them, and
 * rebuilds the module byte for byte from a packed tune and its library.
 *
 * Every function is synchronous and file to file: it reads its input whole,
 * works in memory and writes its output to a temporary file beside the
 * output path, renamed over it only once the whole write succeeded.  Calls
 * must not overlap (the library keeps one session and takes no locks).
 * Strings are NUL-terminated; paths go unchanged to the platform's file open.
 * No function keeps a pointer to a caller's buffer after it returns.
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
 * A second call without FreeZPKDll replaces (and frees) the running session. */
int32_t ZPK_CALL InitZPKDll(int32_t major, int32_t minor);

/* Packs the module at inputPath (.IT, .XM or .S3M by its extension, any case)
 * into the packed tune at outputPath.  A .MOD module gives 3: MOD tunes are
 * made by the zpk tool alone, so that every tune a host makes stays readable
 * by every decoder of the format.  Samples that the session's in-memory
 * library lacks are appended to it; the library is never cleared here.
 * Returns 0; 3 the input cannot be read or is not a valid module; 4 the output
 * cannot be written (an existing file there is left untouched); 6 the module
 * cannot be packed; 7 inputPath has a packed tune extension (.ZPK/.ZQM);
 * 9 not inited.  outputPath may name inputPath. */
int32_t ZPK_CALL ZPKConvertMOD(const char *inputPath, const char *outputPath);

/* Rebuilds the module of the packed tune at inputPath (.ZPK or .ZQM) into
 * outputPath, fetching its samples from the library file named in the tune,
 * which lies in the tune's folder.  The session's library is cleared and
 * refilled from that file.  When clearLibrary is nonzero, or when the output
 * cannot be written, the library is cleared afterwards.
 * Returns 0; 3 the tune or its library cannot be read or is damaged;
 * 4 the output cannot be written; 5 inputPath has no packed tune extension;
 * 6 the module cannot be rebuilt, or the tune holds a MOD module (made by the
 * zpk tool, rebuilt by `zpk unpack`); 9 not inited. */
int32_t ZPK_CALL ZPKConvertZPK(const char *inputPath, const char *outputPath,
                               int32_t clearLibrary);

/* The message of a status code 0..9, a static string the caller never frees;
 * NULL for any other value. */
const char *ZPK_CALL ZPKErrorStr(int32_t code);

/* Lower-cases password in place (ASCII A-Z only) and keeps the sum of its
 * bytes, each taken as signed 8-bit, for the conversions that follow.  The
 * sum modulo 50 is the amount by which library sample bytes are scrambled.
 * Works with or without a session.  Always returns 0. */
int32_t ZPK_CALL ZPKSetPassword(char *password);

/* Sets the library file name stored in the tunes that ZPKConvertMOD writes
 * from now on: a plain file name of 1 to 26 bytes without '/', '\\' or ':',
 * and not "." or "..".  Returns 0; 3 for any other name (nothing changes);
 * 9 not inited. */
int32_t ZPK_CALL ZPKSetLibraryName(const char *name);

/* Replaces the session's sample library with every entry of the library file
 * at path, data included (descrambled by the current password's amount), and
 * makes the file's name the library name of the tunes packed next.  The
 * file name must itself be a valid library name (see ZPKSetLibraryName).
 * Returns 0; 3 the file cannot be read, is not a library file or is damaged
 * (the library is then unchanged); 9 not inited. */
int32_t ZPK_CALL ZPKLoadLibrary(const char *path);

/* Writes every entry of the session's sample library to path as a library
 * file, its sample bytes scrambled by the current password's amount (when
 * that is not 0) and its entries LZO-compressed when compressed is nonzero.
 * Returns 0; 4 the file cannot be written (an existing file there is left
 * untouched); 6 an entry has no data, because a decode loaded only the
 * entries its tune needed, so saving would lose samples; 9 not inited. */
int32_t ZPK_CALL ZPKSaveLibrary(const char *path, int32_t compressed);

#ifdef __cplusplus
}
#endif

#endif /* ZPKDLL_H */
