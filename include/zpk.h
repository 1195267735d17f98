/*
 * SPDX-License-Identifier: GPL-2.0-or-later
 * Copyright (C) 2026 The ZPK developers
 *
 * zpk.h - the reentrant C interface of ZPKDLL.
 *
 * ZPK packs tracker modules (.IT, .XM, .S3M, .MOD) into packed tunes whose
 * sample data lives in a shared sample library, and rebuilds each module
 * byte for byte from its tune and that library.
 *
 * Everything goes through a session (zpk_session), which holds a library,
 * a password and the words of its last failure.  Sessions share nothing:
 * any number of them may be used at once, each on its own thread.  One
 * session must not be used by two threads at the same time (it takes no
 * locks); it may move from thread to thread between calls.  The functions
 * without a session (zpk_describe, zpk_status_string, zpk_version_string,
 * zpk_free) may be called from any thread at any time.  The legacy exports
 * of zpkdll.h keep their one session of their own, apart from these.
 *
 * Every function is synchronous.  Strings are NUL-terminated; paths go
 * unchanged to the platform's file open.  No function writes into a
 * caller's buffer other than the results it names, nor keeps a pointer to
 * one after it returns.  A NULL pointer where a function needs one is
 * refused with ZPK_ERROR_ARGUMENT, never dereferenced.  Results handed back
 * in memory are blocks that belong to the host, returned with zpk_free; on
 * any failure the result pointers are set to NULL and 0.
 *
 * Functions that can fail return a zpk_status (0 = ZPK_OK);
 * zpk_status_string gives its name in words, zpk_session_error the words of
 * the session's last failure: what failed, on which file or sample, why.
 *
 * Packing modules into tunes of a new library, then rebuilding one:
 *
 *   zpk_session *s = zpk_session_new();
 *   zpk_session_set_password(s, "secret");           (optional, first)
 *   zpk_session_set_library_name(s, "samples.zrb");  or use_library_file
 *   zpk_encode(s, module, size, "song.it", &tune, &tune_size);  for each
 *   zpk_session_save_library(s, "dir/samples.zrb", 0);
 *   zpk_decode(s, tune, tune_size, &module, &module_size);
 *   zpk_free(tune); zpk_free(module); zpk_session_free(s);
 *
 * Reading the files of a packed folder (made by zpk pack):
 *
 *   int status;
 *   zpk_folder *f = zpk_folder_open("packed", "", &status);   (NULL: see zpk_folder_error)
 *   for (size_t i = 0; i < zpk_folder_count(f); ++i) {
 *     zpk_entry e;  void *data;  size_t size;
 *     zpk_folder_entry(f, i, &e);
 *     if (e.kind != ZPK_ENTRY_FOLDER && zpk_folder_read(f, e.path, &data, &size) == ZPK_OK)
 *       use e.path, data and size; zpk_free(data);
 *   }
 *   zpk_folder_close(f);
 */
#ifndef ZPK_H
#define ZPK_H

#include <stddef.h>
#include <stdint.h>

/* The library's version, as this header describes it (zpkdll.h takes it
 * from here).  The build takes its version from these lines, so they are
 * the one place that sets it. */
#define ZPK_VERSION_MAJOR 1
#define ZPK_VERSION_MINOR 1
#define ZPK_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH: 10100 for 1.1.0. */
#define ZPK_VERSION_NUMBER \
  (ZPK_VERSION_MAJOR * 10000 + ZPK_VERSION_MINOR * 100 + ZPK_VERSION_PATCH)
#define ZPK_QUOTE_(text) #text
#define ZPK_EXPAND_AND_QUOTE_(text) ZPK_QUOTE_(text)
/* "1.1.0" */
#define ZPK_VERSION_STRING                                              \
  ZPK_EXPAND_AND_QUOTE_(ZPK_VERSION_MAJOR) "." ZPK_EXPAND_AND_QUOTE_( \
      ZPK_VERSION_MINOR) "." ZPK_EXPAND_AND_QUOTE_(ZPK_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ---- */

typedef enum zpk_status {
  ZPK_OK = 0,
  ZPK_ERROR_ARGUMENT = 1,            /* a NULL pointer, a size or name the call does not take */
  ZPK_ERROR_OUT_OF_MEMORY = 2,       /* (also: a module too large to rebuild) */
  ZPK_ERROR_UNKNOWN_TYPE = 3,        /* a module name ending in no .it, .xm, .s3m or .mod */
  ZPK_ERROR_BAD_MODULE = 4,          /* not a valid module of its type, or it cannot be packed */
  ZPK_ERROR_BAD_TUNE = 5,            /* not a packed tune, or a damaged one */
  ZPK_ERROR_NO_LIBRARY = 6,          /* no library in use (or, to encode, none named) */
  ZPK_ERROR_LIBRARY_UNREADABLE = 7,  /* the library file cannot be read, or is none */
  ZPK_ERROR_LIBRARY_DAMAGED = 8,     /* the library is damaged where it is needed */
  ZPK_ERROR_LIBRARY_MISMATCH = 9,    /* the library lacks the tune's samples: not its own */
  ZPK_ERROR_WRONG_PASSWORD = 10,     /* the library's samples do not descramble */
  ZPK_ERROR_CANNOT_WRITE = 11,       /* a library file or the working file cannot be written */
  ZPK_ERROR_LIBRARY_CHANGED = 12,    /* the file to save over changed since it was read */
  ZPK_ERROR_UNKNOWN_DATA = 13,       /* zpk_describe: no module, tune or library */
  ZPK_ERROR_INTERNAL = 14,           /* anything else (a fault of this library) */
  ZPK_ERROR_NO_FOLDER = 15,          /* no packed folder there: no catalogue, or no folder */
  ZPK_ERROR_FOLDER_DAMAGED = 16,     /* the folder's catalogue cannot be read or trusted */
  ZPK_ERROR_NOT_RECORDED = 17,       /* the folder records no file at that path */
  ZPK_ERROR_FILE_DAMAGED = 18        /* the recorded file cannot be had as it was packed */
} zpk_status;

/* The name of a status in words ("no library in use"), a static string the
 * caller never frees; "unknown status" for a value that is none. */
const char *zpk_status_string(int status);

/* ---- Sessions ---- */

typedef struct zpk_session zpk_session; /* one per thread; sessions share nothing */

/* A new session with no library, no password (scramble amount 0) and no
 * failure; NULL when memory runs out.  Free it with zpk_session_free. */
zpk_session *zpk_session_new(void);

/* Frees s, its library in memory and its working file.  Nothing is saved:
 * a library grown and not saved is dropped.  NULL does nothing. */
void zpk_session_free(zpk_session *s);

/* The words of the failure of the last call on s ("cannot decode the tune
 * of library samples.zrb: sample 3 (library entry 17) does not match its
 * library entry: wrong or missing password"); "" when that call succeeded.
 * The string belongs to s and lasts until the next call on s or its free.
 * For NULL, a static string saying so. */
const char *zpk_session_error(const zpk_session *s);

/* Sets the password of the libraries used, grown and saved after this call
 * (set it before zpk_session_use_library_*; a library already in use keeps
 * the password it was read with).  The password is only read: it is
 * lower-cased in a copy (ASCII A-Z only), its bytes added up as signed
 * 8-bit values, and the sum modulo 50 is the amount by which library
 * sample bytes are scrambled ("" and the default: 0, not scrambled).
 * Returns ZPK_OK; ZPK_ERROR_ARGUMENT for a NULL s or password. */
int zpk_session_set_password(zpk_session *s, const char *password);

/* ---- The library ----
 *
 * A session uses one library at a time, to decode against and to grow: a
 * library file (read in place, never changed by the session), the bytes of
 * one (copied), or a new one begun by name.  Using one drops the library
 * used before (and what it grew, unsaved).  The tunes encoded name the
 * library by its name: the file's name, or the one set with
 * zpk_session_set_library_name.  Decodes read the library in use whatever
 * name the tune gives.  Each rebuilt sample is checked against its entry's
 * signature, so a wrong password fails rather than give wrong bytes; a
 * tune records no more of its samples than their entries' indices and
 * lengths, so another library fails where those do not fit it.
 *
 * The first encode that grows the library copies it into a working file in
 * the system's temporary folder (TMPDIR, or the Windows temporary path),
 * named "zpk-session-" and the library name, then ".tmp" and a number;
 * memory holds a few dozen bytes per entry.  The file is removed with the
 * session or when another library is used. */

/* Uses the library file at path, whose file name must be a library name
 * (see zpk_session_set_library_name).  Its entries' heads are read now (so
 * a file that is no library fails here), their data when tunes need it; the
 * file's size, modification time and entry count are noted for
 * zpk_session_save_library.  Returns ZPK_OK; ZPK_ERROR_ARGUMENT for NULL,
 * or a file name that is no library name; ZPK_ERROR_LIBRARY_UNREADABLE the
 * file cannot be read or is no library file; ZPK_ERROR_OUT_OF_MEMORY.  On
 * failure the library used before stays. */
int zpk_session_use_library_file(zpk_session *s, const char *path);

/* Uses the library file whose size bytes are at data, read and copied now
 * (data need only last for the call), with no name: name it with
 * zpk_session_set_library_name before encoding against it.  Decoding with
 * it gives the same bytes as with the file.  Returns ZPK_OK;
 * ZPK_ERROR_ARGUMENT for a NULL s, or NULL data with size not 0;
 * ZPK_ERROR_LIBRARY_UNREADABLE the bytes are no library file;
 * ZPK_ERROR_LIBRARY_DAMAGED they are a damaged one; ZPK_ERROR_OUT_OF_MEMORY.
 * On failure the library used before stays. */
int zpk_session_use_library_memory(zpk_session *s, const void *data, size_t size);

/* Sets the library name that the tunes encoded from now on store: a plain
 * file name of 1 to 26 bytes without '/', '\\' or ':', and not "." or "..".
 * With no library in use this begins a new, empty one (its working file is
 * made now); otherwise it renames the one in use.  Returns ZPK_OK;
 * ZPK_ERROR_ARGUMENT for NULL or any other name (nothing changes);
 * ZPK_ERROR_CANNOT_WRITE the working file cannot be made. */
int zpk_session_set_library_name(zpk_session *s, const char *name);

/* Writes the library in use, with every entry added by the encodes, to
 * path as a library file: scrambled by the password's amount (when not 0),
 * its entries LZO-compressed when compressed is nonzero; all or nothing
 * (a temporary file beside path, renamed over it).  When path names the
 * file the session used (or saved last), that file must be as the session
 * saw it then, so that two hosts growing one library never drop each
 * other's entries.  Returns ZPK_OK; ZPK_ERROR_ARGUMENT for NULL;
 * ZPK_ERROR_NO_LIBRARY none in use, or it has no name;
 * ZPK_ERROR_LIBRARY_CHANGED the file at path changed meanwhile (nothing is
 * written); ZPK_ERROR_CANNOT_WRITE; ZPK_ERROR_WRONG_PASSWORD a scrambled
 * library whose samples do not show the password to be its own. */
int zpk_session_save_library(zpk_session *s, const char *path, int compressed);

/* ---- Converting ---- */

/* Packs the module in the size bytes at module (IT, XM, S3M or MOD, by the
 * extension of name: "song.mod" or ".mod" will do, any case; nothing is
 * opened) into a packed tune naming the library in use.  Samples the
 * library lacks are appended to it (in the working file).  On success
 * *tune points to a block of *tune_size bytes the host frees with
 * zpk_free.  Returns ZPK_OK; ZPK_ERROR_ARGUMENT for a NULL s, name, tune
 * or tune_size, NULL module with size not 0, or size above 4 GiB - 1;
 * ZPK_ERROR_UNKNOWN_TYPE; ZPK_ERROR_BAD_MODULE; ZPK_ERROR_NO_LIBRARY;
 * ZPK_ERROR_WRONG_PASSWORD growing a scrambled library the password is not
 * its own; ZPK_ERROR_LIBRARY_UNREADABLE, _DAMAGED the library file cannot
 * be copied to grow; ZPK_ERROR_CANNOT_WRITE; ZPK_ERROR_OUT_OF_MEMORY. */
int zpk_encode(zpk_session *s, const void *module, size_t size, const char *name, void **tune,
               size_t *tune_size);

/* Rebuilds the module of the packed tune in the size bytes at tune from
 * the library in use (also the entries the session's encodes added).  On
 * success *module points to a block of *module_size bytes, the module
 * byte for byte, that the host frees with zpk_free.  Returns ZPK_OK;
 * ZPK_ERROR_ARGUMENT for a NULL s, module or module_size, or NULL tune with
 * size not 0; ZPK_ERROR_BAD_TUNE; ZPK_ERROR_NO_LIBRARY;
 * ZPK_ERROR_LIBRARY_MISMATCH; ZPK_ERROR_LIBRARY_DAMAGED;
 * ZPK_ERROR_WRONG_PASSWORD; ZPK_ERROR_OUT_OF_MEMORY. */
int zpk_decode(zpk_session *s, const void *tune, size_t size, void **module,
               size_t *module_size);

/* Frees a block that zpk_encode or zpk_decode handed out (not free: the
 * library's C heap may not be the host's).  NULL does nothing. */
void zpk_free(void *p);

/* ---- Looking at bytes ---- */

typedef enum zpk_kind {
  ZPK_KIND_MODULE = 1,
  ZPK_KIND_TUNE = 2,
  ZPK_KIND_LIBRARY = 3
} zpk_kind;

typedef enum zpk_type {
  ZPK_TYPE_NONE = 0, /* a library */
  ZPK_TYPE_IT = 1,
  ZPK_TYPE_XM = 2,
  ZPK_TYPE_S3M = 3,
  ZPK_TYPE_MOD = 4
} zpk_type;

typedef struct zpk_description {
  int kind;                /* a zpk_kind */
  int type;                /* a zpk_type: the module's, or the one the tune holds */
  char title[64];          /* the title field, trailing spaces cut; "" for a library */
  uint32_t samples;        /* a module's or tune's samples, a library's entries */
  char library_name[32];   /* the library a tune names; "" otherwise */
} zpk_description;

/* Tells what the size bytes at data are, from their contents alone: a
 * packed tune, a library file or a tracker module (IT, XM, S3M, then MOD),
 * into *out.  Needs no session.  Returns ZPK_OK; ZPK_ERROR_ARGUMENT for a
 * NULL out, or NULL data with size not 0; ZPK_ERROR_UNKNOWN_DATA for
 * anything else (*out is then zeroed); ZPK_ERROR_OUT_OF_MEMORY. */
int zpk_describe(const void *data, size_t size, zpk_description *out);

/* ---- Packed folders ----
 *
 * A packed folder, made by zpk pack, records a collection: each module as
 * a packed tune of the folder's library, every other file in its store,
 * and in its catalogue every file and folder under its path with its size,
 * permission bits and modification time.  These functions read one; they
 * never write.  They are in libZPKDLL.so where it is built with SQLite
 * (the catalogue is an SQLite database), and in ZPKDLL.dll for Windows,
 * which reads a folder packed on any system.
 *
 * A zpk_folder may be read by any number of threads at once (the
 * functions below but zpk_folder_close, which no other call may overlap):
 * it is the catalogue's list as read at open, never changed after; each
 * read opens what it needs itself.  The folder is untrusted: a catalogue
 * that records a path outside the folder (absolute, with "..") or a name
 * no pack gives is refused at open, and nothing is opened outside dir.
 *
 * The words of a failure of these functions are kept per thread: on the
 * thread of the call that failed, zpk_folder_error gives them until the
 * next zpk_folder_ call on that thread. */

typedef struct zpk_folder zpk_folder;

typedef enum zpk_entry_kind {
  ZPK_ENTRY_MODULE = 1,  /* a module, rebuilt from its tune */
  ZPK_ENTRY_FILE = 2,    /* an other file, from the store */
  ZPK_ENTRY_FOLDER = 3   /* a folder (nothing to read) */
} zpk_entry_kind;

typedef struct zpk_entry {
  const char *path;  /* the recorded path: relative, '/'-separated, never "", "." or ".." */
  int kind;          /* a zpk_entry_kind */
  uint64_t size;     /* bytes of the module or file; 0 for a folder */
  int has_mode;      /* whether mode is recorded (a catalogue of an older zpk may lack it) */
  uint32_t mode;     /* permission bits, st_mode & 07777 */
  int has_mtime;     /* whether mtime_ns is recorded */
  int64_t mtime_ns;  /* modification time, nanoseconds since 1970-01-01 UTC */
  int type;          /* a zpk_type for a module; ZPK_TYPE_NONE otherwise */
  const char *title; /* a module's title as recorded; "" otherwise */
} zpk_entry;

/* Opens the packed folder dir, reading its catalogue's list now (each
 * record checked against the catalogue's seal).  password is that of the
 * folder's library ("" or NULL for none), taken as zpk_session_set_password
 * takes it, and used to rebuild its modules.  Returns the folder, to close
 * with zpk_folder_close, and ZPK_OK in *status (when status is not NULL);
 * NULL on failure, with *status ZPK_ERROR_ARGUMENT (dir NULL),
 * ZPK_ERROR_NO_FOLDER (dir holds no catalogue, or is no folder),
 * ZPK_ERROR_FOLDER_DAMAGED (the catalogue cannot be read, its rows are not
 * those sealed, or it records a name no pack gives) or
 * ZPK_ERROR_OUT_OF_MEMORY, and the words in zpk_folder_error. */
zpk_folder *zpk_folder_open(const char *dir, const char *password, int *status);

/* The number of entries: every file and folder recorded by path, in byte
 * order of their paths.  (A module whose tune the folder holds without a
 * record of its source has no path, and is not listed.)  0 for NULL. */
size_t zpk_folder_count(const zpk_folder *f);

/* Entry index (0 to count - 1) into *out.  Its strings belong to f and
 * last until zpk_folder_close.  Returns ZPK_OK; ZPK_ERROR_ARGUMENT for a
 * NULL f or out, or an index past the last (*out is then zeroed, its
 * strings ""). */
int zpk_folder_entry(const zpk_folder *f, size_t index, zpk_entry *out);

/* Rebuilds the file f records at path (an entry's path, byte for byte): a
 * module from its tune and the library, checked against its recorded size
 * and hash; an other file from the store, checked against its hash.  On
 * success *data points to a block of *size bytes the host frees with
 * zpk_free.  Returns ZPK_OK; ZPK_ERROR_ARGUMENT for NULL;
 * ZPK_ERROR_NOT_RECORDED no file is recorded at path (a folder is none);
 * ZPK_ERROR_WRONG_PASSWORD the library's samples do not descramble with
 * the folder's password; ZPK_ERROR_BAD_TUNE, ZPK_ERROR_LIBRARY_UNREADABLE,
 * _DAMAGED, _MISMATCH its tune or library is damaged or none;
 * ZPK_ERROR_FILE_DAMAGED its tune or stored copy is missing or damaged,
 * or it rebuilds to other bytes than recorded; ZPK_ERROR_FOLDER_DAMAGED,
 * ZPK_ERROR_NO_FOLDER the catalogue cannot be read now;
 * ZPK_ERROR_OUT_OF_MEMORY. */
int zpk_folder_read(zpk_folder *f, const char *path, void **data, size_t *size);

/* Closes f, whose entries' strings go with it.  NULL does nothing. */
void zpk_folder_close(zpk_folder *f);

/* The words of the failure of the last zpk_folder_ call on the calling
 * thread ("packed/catalogue.sqlite: it records the path \"../x\", which
 * is not one zpk gives"); "" when it succeeded.  The string belongs to the
 * thread and lasts until its next zpk_folder_ call. */
const char *zpk_folder_error(void);

/* ---- Version ---- */

/* The version of the library loaded, "1.1.0": a static string. */
const char *zpk_version_string(void);

#ifdef __cplusplus
}
#endif

#endif /* ZPK_H */
