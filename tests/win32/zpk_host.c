// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
/*
 * zpk_host - drives ZPKDLL the way a host program does: loads the library at
 * run time, resolves its exports and calls them, printing one line per call.
 * The reentrant interface (zpk.h) is driven the same way after the legacy
 * exports.  Built for Windows (LoadLibrary, exports by ordinal and by name) and for
 * Linux (dlopen), from this one source; the two must print the same lines and
 * write the same files.
 *
 *   zpk_host <library> <module folder> <module list> <output folder>
 *            [<packed folder> <folder of its sources> <damaged copy>]
 *
 * The module list names one file of the module folder per line.  With a
 * packed folder (made by zpk pack, UTF-8 paths), every entry is listed and
 * every file read and compared with its source, found at its recorded path
 * below the folder of its sources (which holds no catalogue); the damaged
 * copy is that folder with every tune overwritten in its middle.  The folder
 * of its sources also holds "colon packed" and "backslash packed", folders
 * that each record one name with a ':' or a '\\'.  Exits 1 when any call
 * gives a status other than the one it must give, or a module or file does
 * not come back byte for byte.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zpkdll.h"

#ifdef _WIN32
#include <fcntl.h>
#include <float.h>
#include <io.h>
#include <windows.h>
#define SEP "\\"
#else
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#define SEP "/"
#endif

typedef int32_t(ZPK_CALL *FreeFn)(void);
typedef int32_t(ZPK_CALL *InitFn)(int32_t, int32_t);
typedef int32_t(ZPK_CALL *ConvertModFn)(const char *, const char *);
typedef int32_t(ZPK_CALL *ConvertZpkFn)(const char *, const char *, int32_t);
typedef const char *(ZPK_CALL *ErrorStrFn)(int32_t);
typedef int32_t(ZPK_CALL *SetPasswordFn)(char *);
typedef int32_t(ZPK_CALL *SetLibraryNameFn)(const char *);
typedef int32_t(ZPK_CALL *LoadLibraryFn)(const char *);
typedef int32_t(ZPK_CALL *SaveLibraryFn)(const char *, int32_t);
typedef int32_t(ZPK_CALL *VersionNumberFn)(void);
typedef int32_t(ZPK_CALL *ConvertModBufferFn)(const void *, uint32_t, const char *, void **,
                                              uint32_t *);
typedef int32_t(ZPK_CALL *ConvertZpkBufferFn)(const void *, uint32_t, const char *, int32_t,
                                              void **, uint32_t *);
typedef void(ZPK_CALL *FreeBufferFn)(void *);

static struct {
  FreeFn Free;
  InitFn Init;
  ConvertModFn ConvertMOD;
  ConvertZpkFn ConvertZPK;
  ErrorStrFn ErrorStr;
  SetPasswordFn SetPassword;
  SetLibraryNameFn SetLibraryName;
  LoadLibraryFn LoadLibrary;
  SaveLibraryFn SaveLibrary;
  VersionNumberFn VersionNumber;
  ConvertModBufferFn ConvertMODBuffer;
  ConvertZpkBufferFn ConvertZPKBuffer;
  FreeBufferFn FreeBuffer;
} zpk;

/* The reentrant interface (zpk.h), after the legacy ordinals. */
static struct {
  const char *(*status_string)(int);
  zpk_session *(*session_new)(void);
  void (*session_free)(zpk_session *);
  const char *(*session_error)(const zpk_session *);
  int (*session_set_password)(zpk_session *, const char *);
  int (*session_use_library_file)(zpk_session *, const char *);
  int (*session_use_library_memory)(zpk_session *, const void *, size_t);
  int (*session_set_library_name)(zpk_session *, const char *);
  int (*session_save_library)(zpk_session *, const char *, int);
  int (*encode)(zpk_session *, const void *, size_t, const char *, void **, size_t *);
  int (*decode)(zpk_session *, const void *, size_t, void **, size_t *);
  void (*free)(void *);
  int (*describe)(const void *, size_t, zpk_description *);
  const char *(*version_string)(void);
  zpk_folder *(*folder_open)(const char *, const char *, int *);
  size_t (*folder_count)(const zpk_folder *);
  int (*folder_entry)(const zpk_folder *, size_t, zpk_entry *);
  int (*folder_read)(zpk_folder *, const char *, void **, size_t *);
  void (*folder_close)(zpk_folder *);
  const char *(*folder_error)(void);
} zpkr;

static int failures = 0;

#define MAX_PATH_TEXT 1024
#define MAX_MODULES 1024

static void Fail(const char *why) {
  printf("  FAILED: %s\n", why);
  ++failures;
}

/* ---- loading the library ---- */

static void *Resolve(void *library, const char *name, int ordinal) {
#ifdef _WIN32
  FARPROC byName = GetProcAddress((HMODULE)library, name);
  FARPROC byOrdinal = GetProcAddress((HMODULE)library, MAKEINTRESOURCEA(ordinal));
  if (!byName || byName != byOrdinal) {
    printf("export %d %s: by name %p, by ordinal %p\n", ordinal, name, (void *)byName,
           (void *)byOrdinal);
    exit(1);
  }
  return (void *)byName;
#else
  void *byName = dlsym(library, name);
  if (!byName) {
    printf("export %d %s: missing\n", ordinal, name);
    exit(1);
  }
  return byName;
#endif
}

static void LoadExports(const char *path) {
#ifdef _WIN32
  void *library = (void *)LoadLibraryA(path);
#else
  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
  if (!library) {
    printf("cannot load %s\n", path);
    exit(1);
  }
  /* Each pointer goes through void * once; the library's ABI fixes the type. */
#define RESOLVE(member, name, ordinal)                                  \
  do {                                                                  \
    void *address = Resolve(library, name, ordinal);                    \
    memcpy(&zpk.member, &address, sizeof zpk.member);                   \
    printf("export %d %s: resolved\n", ordinal, name);                  \
  } while (0)
  RESOLVE(Free, "FreeZPKDll", 1);
  RESOLVE(Init, "InitZPKDll", 2);
  RESOLVE(ConvertMOD, "ZPKConvertMOD", 3);
  RESOLVE(ConvertZPK, "ZPKConvertZPK", 4);
  RESOLVE(ErrorStr, "ZPKErrorStr", 5);
  RESOLVE(SetPassword, "ZPKSetPassword", 6);
  RESOLVE(SetLibraryName, "ZPKSetLibraryName", 7);
  RESOLVE(LoadLibrary, "ZPKLoadLibrary", 8);
  RESOLVE(SaveLibrary, "ZPKSaveLibrary", 9);
  RESOLVE(VersionNumber, "ZPKVersionNumber", 10);
  RESOLVE(ConvertMODBuffer, "ZPKConvertMODBuffer", 11);
  RESOLVE(ConvertZPKBuffer, "ZPKConvertZPKBuffer", 12);
  RESOLVE(FreeBuffer, "ZPKFreeBuffer", 13);
#undef RESOLVE
#define RESOLVE(member, ordinal)                                        \
  do {                                                                  \
    void *address = Resolve(library, "zpk_" #member, ordinal);          \
    memcpy(&zpkr.member, &address, sizeof zpkr.member);                 \
    printf("export %d zpk_%s: resolved\n", ordinal, #member);           \
  } while (0)
  RESOLVE(status_string, 14);
  RESOLVE(session_new, 15);
  RESOLVE(session_free, 16);
  RESOLVE(session_error, 17);
  RESOLVE(session_set_password, 18);
  RESOLVE(session_use_library_file, 19);
  RESOLVE(session_use_library_memory, 20);
  RESOLVE(session_set_library_name, 21);
  RESOLVE(session_save_library, 22);
  RESOLVE(encode, 23);
  RESOLVE(decode, 24);
  RESOLVE(free, 25);
  RESOLVE(describe, 26);
  RESOLVE(version_string, 27);
  RESOLVE(folder_open, 28);
  RESOLVE(folder_count, 29);
  RESOLVE(folder_entry, 30);
  RESOLVE(folder_read, 31);
  RESOLVE(folder_close, 32);
  RESOLVE(folder_error, 33);
#undef RESOLVE
}

#if defined(_WIN32) && defined(__i386__)
/* Calls fn with count 32-bit arguments on a stack aligned to 4 bytes only, as
 * a host built by another compiler may leave it, and returns how many bytes of
 * arguments the callee removed (the standard calling convention: all). */
static uint32_t ArgumentBytesRemoved(void *fn, const uint32_t *args, uint32_t count) {
  uint32_t pad = ((12 - 4 * count) % 16 + 16) % 16; /* esp = 4 (mod 16) at the call */
  uint32_t removed, savedStack;
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "andl $-16, %%esp\n\t"
      "subl %%edx, %%esp\n"
      "1:\n\t"
      "testl %%ecx, %%ecx\n\t"
      "jz 2f\n\t"
      "pushl -4(%%ebx,%%ecx,4)\n\t"
      "decl %%ecx\n\t"
      "jmp 1b\n"
      "2:\n\t"
      "movl %%esp, %%edi\n\t"
      "call *%%eax\n\t"
      "negl %%edi\n\t"
      "addl %%esp, %%edi\n\t"
      "movl %%esi, %%esp\n\t"
      : "+a"(fn), "+c"(count), "+d"(pad), "=&D"(removed), "=&S"(savedStack)
      : "b"(args)
      : "memory", "cc");
  return removed;
}

/* Every export with arguments it refuses or ignores, before InitZPKDll. */
static void CheckCallingConvention(void) {
  static char password[] = "";
  static const char packed[] = "a.zpk", module[] = "a.it", out[] = "b";
  const uint32_t none[1] = {0};
  const uint32_t refusedVersion[] = {1, 1};
  const uint32_t toPacked[] = {(uint32_t)(uintptr_t)packed, (uint32_t)(uintptr_t)out};
  const uint32_t notPacked[] = {(uint32_t)(uintptr_t)module, (uint32_t)(uintptr_t)out, 0};
  const uint32_t code[] = {3};
  const uint32_t text[] = {(uint32_t)(uintptr_t)password};
  const uint32_t save[] = {(uint32_t)(uintptr_t)out, 0};
  const uint32_t encodeBuffer[] = {(uint32_t)(uintptr_t)module, 0, (uint32_t)(uintptr_t)packed, 0,
                                   0};
  const uint32_t decodeBuffer[] = {(uint32_t)(uintptr_t)module, 0, (uint32_t)(uintptr_t)module, 0,
                                   0, 0};
  const struct {
    const char *name;
    void *fn;
    const uint32_t *args;
    uint32_t count;
  } calls[] = {{"FreeZPKDll", (void *)zpk.Free, none, 0},
               {"InitZPKDll", (void *)zpk.Init, refusedVersion, 2},
               {"ZPKConvertMOD", (void *)zpk.ConvertMOD, toPacked, 2},
               {"ZPKConvertZPK", (void *)zpk.ConvertZPK, notPacked, 3},
               {"ZPKErrorStr", (void *)zpk.ErrorStr, code, 1},
               {"ZPKSetPassword", (void *)zpk.SetPassword, text, 1},
               {"ZPKSetLibraryName", (void *)zpk.SetLibraryName, text, 1},
               {"ZPKLoadLibrary", (void *)zpk.LoadLibrary, text, 1},
               {"ZPKSaveLibrary", (void *)zpk.SaveLibrary, save, 2},
               {"ZPKVersionNumber", (void *)zpk.VersionNumber, none, 0},
               {"ZPKConvertMODBuffer", (void *)zpk.ConvertMODBuffer, encodeBuffer, 5},
               {"ZPKConvertZPKBuffer", (void *)zpk.ConvertZPKBuffer, decodeBuffer, 6},
               {"ZPKFreeBuffer", (void *)zpk.FreeBuffer, none, 1}};
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    uint32_t removed = ArgumentBytesRemoved(calls[i].fn, calls[i].args, calls[i].count);
    /* Windows only, so not on the output compared with the Linux build. */
    fprintf(stderr, "%s removes %u of %u argument bytes\n", calls[i].name, (unsigned)removed,
            (unsigned)(4 * calls[i].count));
    if (removed != 4 * calls[i].count) Fail("calling convention");
  }
}
#endif

/* ---- paths and files ---- */

static char moduleFolder[MAX_PATH_TEXT];
static char moduleNames[MAX_MODULES][256];
static int32_t encodeStatus[MAX_MODULES];
static int moduleCount = 0;
static char outputFolder[MAX_PATH_TEXT];

/* folder SEP [subfolder SEP] name, in a static ring of buffers so that one
 * call can take several paths; each lasts for the next seven only. */
static const char *Path(const char *folder, const char *subfolder, const char *name) {
  static char ring[8][MAX_PATH_TEXT];
  static int next = 0;
  char *path = ring[next];
  next = (next + 1) % 8;
  int length = subfolder
                   ? snprintf(path, MAX_PATH_TEXT, "%s" SEP "%s" SEP "%s", folder, subfolder, name)
                   : snprintf(path, MAX_PATH_TEXT, "%s" SEP "%s", folder, name);
  if (length < 0 || length >= MAX_PATH_TEXT) {
    printf("path too long: %s\n", name);
    exit(1);
  }
  return path;
}

static const char *Join(const char *folder, const char *name) { return Path(folder, NULL, name); }

static const char *Output(const char *subfolder, const char *name) {
  return Path(outputFolder, subfolder, name);
}

static void MakeFolder(const char *subfolder) {
  const char *path = Join(outputFolder, subfolder);
#ifdef _WIN32
  CreateDirectoryA(path, NULL);
#else
  mkdir(path, 0777);
#endif
}

typedef struct {
  unsigned char *data;
  long size; /* -1 when the file cannot be read */
} FileBytes;

/* fopen of a UTF-8 path: Windows' narrow calls take the ANSI code page, so
 * there a path that is UTF-8 goes through the wide call. */
static FILE *OpenUtf8(const char *path, const char *mode) {
#ifdef _WIN32
  wchar_t widePath[MAX_PATH_TEXT], wideMode[8];
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, widePath, MAX_PATH_TEXT) > 0 &&
      MultiByteToWideChar(CP_UTF8, 0, mode, -1, wideMode, 8) > 0)
    return _wfopen(widePath, wideMode);
#endif
  return fopen(path, mode);
}

static FileBytes ReadAll(const char *path) {
  FileBytes file = {NULL, -1};
  FILE *stream = OpenUtf8(path, "rb");
  if (!stream) return file;
  if (fseek(stream, 0, SEEK_END) == 0) {
    long size = ftell(stream);
    if (size >= 0 && fseek(stream, 0, SEEK_SET) == 0) {
      file.data = malloc(size > 0 ? (size_t)size : 1);
      if (file.data && fread(file.data, 1, (size_t)size, stream) == (size_t)size)
        file.size = size;
    }
  }
  fclose(stream);
  return file;
}

static int SameBytes(const char *left, const char *right) {
  FileBytes a = ReadAll(left), b = ReadAll(right);
  int same = a.size >= 0 && a.size == b.size && memcmp(a.data, b.data, (size_t)a.size) == 0;
  free(a.data);
  free(b.data);
  return same;
}

static long FileSize(const char *path) {
  FileBytes file = ReadAll(path);
  free(file.data);
  return file.size;
}

static void CopyBytes(const char *from, const char *to) {
  FileBytes file = ReadAll(from);
  FILE *stream = file.size >= 0 ? fopen(to, "wb") : NULL;
  if (!stream || fwrite(file.data, 1, (size_t)file.size, stream) != (size_t)file.size)
    Fail("copying a file");
  if (stream) fclose(stream);
  free(file.data);
}

static void WriteText(const char *path, const char *text) {
  FILE *stream = fopen(path, "wb");
  if (!stream || fputs(text, stream) < 0) Fail("writing a file");
  if (stream) fclose(stream);
}

/* ---- checked calls ---- */

static void Status(const char *call, int32_t status, int32_t expected) {
  const char *message = zpk.ErrorStr(status);
  printf("%s = %d %s\n", call, (int)status, message ? message : "(no message)");
  if (expected >= 0 && status != expected) {
    char why[64];
    snprintf(why, sizeof why, "expected %d", (int)expected);
    Fail(why);
  }
}

#define ANY (-1) /* the status is compared with the other build's, not fixed */

static void PrintHex(const char *label, const char *text) {
  printf("%s:", label);
  for (const unsigned char *c = (const unsigned char *)text; *c; ++c) printf(" %02x", *c);
  printf("\n");
}

/* ---- the scenario ---- */

static void BeforeInit(void) {
  const char *anyModule = Join(moduleFolder, moduleNames[0]);
  printf("\n# before InitZPKDll\n");
  Status("FreeZPKDll()", zpk.Free(), 9);
  Status("ZPKConvertMOD(module)", zpk.ConvertMOD(anyModule, Output("misc", "early.zpk")), 9);
  Status("ZPKConvertZPK(tune)", zpk.ConvertZPK(Output("misc", "early.zpk"),
                                               Output("misc", "early.it"), 0), 9);
  Status("ZPKSetLibraryName(ok.zrb)", zpk.SetLibraryName("ok.zrb"), 9);
  Status("ZPKLoadLibrary(missing)", zpk.LoadLibrary(Output("misc", "none.zrb")), 9);
  Status("ZPKSaveLibrary(early.zrb)", zpk.SaveLibrary(Output("misc", "early.zrb"), 0), 9);
  if (FileSize(Output("misc", "early.zpk")) >= 0 || FileSize(Output("misc", "early.zrb")) >= 0)
    Fail("a call before InitZPKDll wrote a file");
}

/* The library's version: the number of the header this host was built with. */
static void LibraryVersion(void) {
  printf("\n# library version\n");
  int32_t number = zpk.VersionNumber();
  printf("ZPKVersionNumber() = %d (%d.%d.%d), header %s\n", (int)number, (int)(number / 10000),
         (int)(number / 100 % 100), (int)(number % 100), ZPK_VERSION_STRING);
  if (number != ZPK_VERSION_NUMBER) Fail("version number differs from the header's");
}

static void Versions(void) {
  static const struct {
    int32_t major, minor, expected;
  } cases[] = {{1, 1, 8}, {2, 0, 8}, {1, 0x7fffffff, 8}, {0x7fffffff, 0, 8},
               {1, 0, 0}, {0, 7, 0}, {1, -1, 0},          {-5, 100, 0},
               {0, 0, 0}};
  printf("\n# versions\n");
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char call[64];
    snprintf(call, sizeof call, "InitZPKDll(%d, %d)", (int)cases[i].major, (int)cases[i].minor);
    Status(call, zpk.Init(cases[i].major, cases[i].minor), cases[i].expected);
    /* Refused versions leave the library unstarted. */
    if (i == 3) Status("FreeZPKDll() after refusals", zpk.Free(), 9);
  }
  Status("FreeZPKDll()", zpk.Free(), 0);
  Status("FreeZPKDll() again", zpk.Free(), 9);
  Status("ZPKSetLibraryName(ok.zrb) after free", zpk.SetLibraryName("ok.zrb"), 9);
}

static void Messages(void) {
  printf("\n# messages\n");
  for (int32_t code = -2; code <= 11; ++code) {
    const char *message = zpk.ErrorStr(code);
    printf("ZPKErrorStr(%d) = %s\n", (int)code, message ? message : "NULL");
    if ((message != NULL) != (code >= 0 && code <= 9)) Fail("message presence");
  }
  if (zpk.ErrorStr(-2147483647 - 1) || zpk.ErrorStr(2147483647)) Fail("message for an extreme");
}

static void Passwords(void) {
  static const char *const cases[] = {"Tr4cker PASS", "", "already lower",
                                      "@AZ[`az{", "\xC0\xC9\xDF\xFFMiX", "ZZZZZZZZZZZZZZZZZZZZ"};
  printf("\n# passwords\n");
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char buffer[64];
    strcpy(buffer, cases[i]);
    PrintHex("password", buffer);
    Status("ZPKSetPassword", zpk.SetPassword(buffer), 0);
    PrintHex("  lower-cased", buffer);
    for (size_t j = 0; cases[i][j]; ++j) {
      unsigned char was = (unsigned char)cases[i][j], now = (unsigned char)buffer[j];
      unsigned char want = (was >= 'A' && was <= 'Z') ? (unsigned char)(was - 'A' + 'a') : was;
      if (now != want) Fail("lower-casing");
    }
  }
}

static void WrongDirections(void) {
  static const char *const packedNames[] = {"song.zpk", "song.ZPK", "song.ZpK", "song.zqm",
                                            "song.ZQM", "a.b.zQm"};
  static const char *const trackerNames[] = {"song.it", "song.XM", "song.s3M", "song.mod",
                                            "song",    "song.zpk.it"};
  printf("\n# wrong directions\n");
  for (size_t i = 0; i < sizeof packedNames / sizeof packedNames[0]; ++i) {
    char call[64];
    snprintf(call, sizeof call, "ZPKConvertMOD(%s)", packedNames[i]);
    /* Refused by its name alone: the file does not exist. */
    Status(call, zpk.ConvertMOD(Output("misc", packedNames[i]), Output("misc", "out.zpk")), 7);
  }
  for (size_t i = 0; i < sizeof trackerNames / sizeof trackerNames[0]; ++i) {
    char call[64];
    snprintf(call, sizeof call, "ZPKConvertZPK(%s)", trackerNames[i]);
    Status(call, zpk.ConvertZPK(Output("misc", trackerNames[i]), Output("misc", "out.it"), 0), 5);
  }
  /* Inputs that are not modules of a known type. */
  CopyBytes(Join(moduleFolder, moduleNames[0]), Output("misc", "real module.mod"));
  CopyBytes(Join(moduleFolder, moduleNames[0]), Output("misc", "real module"));
  Status("ZPKConvertMOD(real module.mod)",
         zpk.ConvertMOD(Output("misc", "real module.mod"), Output("misc", "out.zpk")), 3);
  Status("ZPKConvertMOD(real module)",
         zpk.ConvertMOD(Output("misc", "real module"), Output("misc", "out.zpk")), 3);
  Status("ZPKConvertMOD(missing.it)",
         zpk.ConvertMOD(Output("misc", "missing.it"), Output("misc", "out.zpk")), 3);
  WriteText(Output("misc", "not a module.xm"), "Extended Module: but nothing more\n");
  Status("ZPKConvertMOD(not a module.xm)",
         zpk.ConvertMOD(Output("misc", "not a module.xm"), Output("misc", "out.zpk")), 3);
  if (FileSize(Output("misc", "out.zpk")) >= 0 || FileSize(Output("misc", "out.it")) >= 0)
    Fail("a refused call wrote a file");
}

static void LibraryNames(void) {
  static const struct {
    const char *name;
    int32_t expected;
  } cases[] = {{"", 3},
               {"a/b.zrb", 3},
               {"a\\b.zrb", 3},
               {"c:lib.zrb", 3},
               {".", 3},
               {"..", 3},
               {"abcdefghijklmnopqrstuvwxyz", 0},
               {"abcdefghijklmnopqrstuvwxyz1", 3},
               {"...", 0},
               {"shared samples.zrb", 0}};
  printf("\n# library names\n");
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char call[80];
    snprintf(call, sizeof call, "ZPKSetLibraryName(\"%s\")", cases[i].name);
    Status(call, zpk.SetLibraryName(cases[i].name), cases[i].expected);
  }
}


static void ReadModuleList(const char *listPath) {
  FILE *list = fopen(listPath, "rb");
  if (!list) {
    printf("cannot read %s\n", listPath);
    exit(1);
  }
  char line[256];
  while (fgets(line, sizeof line, list)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (!line[0]) continue;
    if (moduleCount == MAX_MODULES) {
      printf("too many modules\n");
      exit(1);
    }
    strcpy(moduleNames[moduleCount++], line);
  }
  fclose(list);
  if (moduleCount == 0) {
    printf("no modules in %s\n", listPath);
    exit(1);
  }
}

/* The packed tune of module i in an output subfolder. */
static const char *TunePath(const char *subfolder, int i, const char *extension) {
  char name[300];
  snprintf(name, sizeof name, "%s%s", moduleNames[i], extension);
  return Output(subfolder, name);
}

/* Packs every module against one library, saves it, rebuilds every tune. */
static void RoundTrips(void) {
  printf("\n# packing against one library\n");
  MakeFolder("packed tunes");
  MakeFolder("rebuilt");
  char password[] = "Tr4cker PASS";
  Status("ZPKSetPassword", zpk.SetPassword(password), 0);
  Status("InitZPKDll(1, 0)", zpk.Init(1, 0), 0);
  Status("ZPKSetLibraryName(\"shared samples.zrb\")", zpk.SetLibraryName("shared samples.zrb"), 0);
  int packed = 0;
  for (int i = 0; i < moduleCount; ++i) {
    char call[320];
    snprintf(call, sizeof call, "ZPKConvertMOD(%s)", moduleNames[i]);
    encodeStatus[i] = zpk.ConvertMOD(Join(moduleFolder, moduleNames[i]),
                                     TunePath("packed tunes", i, ".zpk"));
    Status(call, encodeStatus[i], ANY);
    if (encodeStatus[i] == 0) ++packed;
    else if (encodeStatus[i] != 3 && encodeStatus[i] != 6) Fail("status of a refused module");
  }
  printf("packed %d of %d modules\n", packed, moduleCount);
  if (packed == 0) Fail("nothing packed");
  Status("ZPKSaveLibrary(shared samples.zrb, compressed)",
         zpk.SaveLibrary(Output("packed tunes", "shared samples.zrb"), 1), 0);

  printf("\n# rebuilding\n");
  for (int i = 0; i < moduleCount; ++i) {
    if (encodeStatus[i] != 0) continue;
    char call[320];
    snprintf(call, sizeof call, "ZPKConvertZPK(%s.zpk)", moduleNames[i]);
    char rebuilt[MAX_PATH_TEXT];
    strcpy(rebuilt, Output("rebuilt", moduleNames[i]));
    Status(call, zpk.ConvertZPK(TunePath("packed tunes", i, ".zpk"), rebuilt, i % 2), 0);
    if (!SameBytes(rebuilt, Join(moduleFolder, moduleNames[i]))) Fail("rebuilt module differs");
  }
}

/* A decode replaces the library being authored: ZPKSaveLibrary refuses
 * until a new one is begun. */
static void LibraryAfterDecoding(int first) {
  char tune[MAX_PATH_TEXT];
  strcpy(tune, TunePath("packed tunes", first, ".zpk"));
  printf("\n# library after decoding %s.zpk\n", moduleNames[first]);
  Status("ZPKConvertZPK(clearLibrary 0)", zpk.ConvertZPK(tune, Output("misc", "kept.it"), 0), 0);
  Status("ZPKSaveLibrary after a decode", zpk.SaveLibrary(Output("misc", "partial.zrb"), 0), 6);
  Status("ZPKConvertZPK(clearLibrary 1)", zpk.ConvertZPK(tune, Output("misc", "cleared.it"), 1), 0);
  Status("ZPKSaveLibrary after a clearing decode",
         zpk.SaveLibrary(Output("misc", "partial.zrb"), 0), 6);
  Status("ZPKConvertZPK(tune, folder missing, clearLibrary 0)",
         zpk.ConvertZPK(tune, Output("no such folder", "x.it"), 0), 4);
  Status("ZPKSaveLibrary after a failed write", zpk.SaveLibrary(Output("misc", "partial.zrb"), 0),
         6);
  if (FileSize(Output("misc", "partial.zrb")) >= 0) Fail("a refused save wrote a file");
  Status("ZPKSetLibraryName(\"empty.zrb\")", zpk.SetLibraryName("empty.zrb"), 0);
  Status("ZPKSaveLibrary(empty.zrb)", zpk.SaveLibrary(Output("misc", "empty.zrb"), 0), 0);
  if (FileSize(Output("misc", "empty.zrb")) != 12) Fail("a library begun by name is not empty");
}

/* Grows the saved library with a second pass, unscrambled and uncompressed,
 * writing the tunes under the second packed extension. */
static void GrowLibrary(void) {
  printf("\n# growing the library\n");
  MakeFolder("grown library");
  MakeFolder("rebuilt from grown");
  Status("ZPKLoadLibrary(module as library)",
         zpk.LoadLibrary(Join(moduleFolder, moduleNames[0])), 3);
  Status("ZPKLoadLibrary(missing.zrb)", zpk.LoadLibrary(Output("misc", "missing.zrb")), 3);
  Status("ZPKLoadLibrary(shared samples.zrb)",
         zpk.LoadLibrary(Output("packed tunes", "shared samples.zrb")), 0);
  Status("ZPKSaveLibrary(folder missing)", zpk.SaveLibrary(Output("no such folder", "l.zrb"), 0),
         4);
  Status("ZPKSaveLibrary(copy.zrb, compressed)",
         zpk.SaveLibrary(Output("misc", "copy.zrb"), 1), 0);
  if (!SameBytes(Output("misc", "copy.zrb"), Output("packed tunes", "shared samples.zrb")))
    Fail("loading and saving changed the library");
  /* Another writer replaces the file saved last: it is not overwritten. */
  WriteText(Output("misc", "copy.zrb"), "ZRB1 of another writer");
  Status("ZPKSaveLibrary(copy.zrb) after another writer",
         zpk.SaveLibrary(Output("misc", "copy.zrb"), 1), 4);
  if (FileSize(Output("misc", "copy.zrb")) != 22) Fail("the other writer's file was replaced");
  char password[] = "";
  Status("ZPKSetPassword(\"\")", zpk.SetPassword(password), 0);
  for (int i = moduleCount - 1; i >= 0; --i) {
    if (encodeStatus[i] != 0) continue;
    char call[320];
    snprintf(call, sizeof call, "ZPKConvertMOD(%s)", moduleNames[i]);
    Status(call, zpk.ConvertMOD(Join(moduleFolder, moduleNames[i]),
                                TunePath("grown library", i, ".ZQM")), 0);
    /* Every sample is in the loaded library already: the same tune again. */
    if (!SameBytes(TunePath("grown library", i, ".ZQM"),
                   TunePath("packed tunes", i, ".zpk")))
      Fail("the tune changed against the loaded library");
  }
  Status("ZPKSaveLibrary(shared samples.zrb, plain)",
         zpk.SaveLibrary(Output("grown library", "shared samples.zrb"), 0), 0);
  for (int i = 0; i < moduleCount; ++i) {
    if (encodeStatus[i] != 0) continue;
    char call[320];
    snprintf(call, sizeof call, "ZPKConvertZPK(%s.ZQM)", moduleNames[i]);
    char rebuilt[MAX_PATH_TEXT];
    strcpy(rebuilt, Output("rebuilt from grown", moduleNames[i]));
    Status(call, zpk.ConvertZPK(TunePath("grown library", i, ".ZQM"), rebuilt, 0), 0);
    if (!SameBytes(rebuilt, Join(moduleFolder, moduleNames[i]))) Fail("rebuilt module differs");
  }
}

static int SameAsFile(const void *data, uint32_t size, const char *path) {
  FileBytes file = ReadAll(path);
  int same = data && file.size == (long)size && memcmp(file.data, data, size) == 0;
  free(file.data);
  return same;
}

/* The conversions from memory give the bytes of the file functions: every
 * module packed against the whole grown library gives its .ZQM tune, and
 * every tune rebuilds its module. */
static void FromMemory(void) {
  printf("\n# converting from memory\n");
  Status("ZPKLoadLibrary(grown library)",
         zpk.LoadLibrary(Output("grown library", "shared samples.zrb")), 0);
  void *result = NULL;
  uint32_t resultSize = 0;
  for (int i = 0; i < moduleCount; ++i) {
    if (encodeStatus[i] != 0) continue;
    char call[320];
    snprintf(call, sizeof call, "ZPKConvertMODBuffer(%s)", moduleNames[i]);
    FileBytes module = ReadAll(Join(moduleFolder, moduleNames[i]));
    Status(call, zpk.ConvertMODBuffer(module.data, (uint32_t)module.size, moduleNames[i], &result,
                                      &resultSize), 0);
    if (!SameAsFile(result, resultSize, TunePath("grown library", i, ".ZQM")))
      Fail("the tune from memory differs from the file's");
    zpk.FreeBuffer(result);
    free(module.data);
  }
  static const char junk[] = "not a module";
  Status("ZPKConvertMODBuffer(no name)",
         zpk.ConvertMODBuffer(junk, sizeof junk, NULL, &result, &resultSize), 3);
  Status("ZPKConvertMODBuffer(song.zpk)",
         zpk.ConvertMODBuffer(junk, sizeof junk, "song.zpk", &result, &resultSize), 7);
  Status("ZPKConvertMODBuffer(junk as song.it)",
         zpk.ConvertMODBuffer(junk, sizeof junk, "song.it", &result, &resultSize), 3);
  if (result || resultSize) Fail("a failed conversion handed out a result");

  for (int i = 0; i < moduleCount; ++i) {
    if (encodeStatus[i] != 0) continue;
    char call[320];
    snprintf(call, sizeof call, "ZPKConvertZPKBuffer(%s.ZQM)", moduleNames[i]);
    char tunePath[MAX_PATH_TEXT];
    strcpy(tunePath, TunePath("grown library", i, ".ZQM"));
    FileBytes tune = ReadAll(tunePath);
    Status(call, zpk.ConvertZPKBuffer(tune.data, (uint32_t)tune.size, tunePath, i % 2, &result,
                                      &resultSize), 0);
    if (!SameAsFile(result, resultSize, Join(moduleFolder, moduleNames[i])))
      Fail("the module rebuilt in memory differs");
    zpk.FreeBuffer(result);
    free(tune.data);
  }
  Status("ZPKConvertZPKBuffer(song.it)",
         zpk.ConvertZPKBuffer(junk, sizeof junk, "song.it", 0, &result, &resultSize), 5);
  Status("ZPKConvertZPKBuffer(junk as song.zpk)",
         zpk.ConvertZPKBuffer(junk, sizeof junk, Output("misc", "song.zpk"), 0, &result,
                              &resultSize), 3);
  if (result || resultSize) Fail("a failed conversion handed out a result");
  zpk.FreeBuffer(NULL);
}

/* ---- the reentrant interface ---- */

static void Checked(zpk_session *s, const char *call, int status, int expected) {
  printf("%s = %d %s%s%s\n", call, status, zpkr.status_string(status), status ? ": " : "",
         status ? zpkr.session_error(s) : "");
  if (expected >= 0 && status != expected) Fail("unexpected status");
}

/* Rebuilds every tune packed by Reentrant with a new session using the
 * library from its file (memory 0) or its bytes. */
static void ReentrantRebuilds(int memory, const int *packed) {
  zpk_session *s = zpkr.session_new();
  const char *library = Output("reentrant", "session.zrb");
  FileBytes bytes = ReadAll(library);
  Checked(s, "zpk_session_set_password", zpkr.session_set_password(s, "Tr4cker PASS"), 0);
  if (memory)
    Checked(s, "zpk_session_use_library_memory(session.zrb)",
            zpkr.session_use_library_memory(s, bytes.data, (size_t)bytes.size), 0);
  else
    Checked(s, "zpk_session_use_library_file(session.zrb)", zpkr.session_use_library_file(s, library), 0);
  for (int i = 0; i < moduleCount; ++i) {
    if (!packed[i]) continue;
    FileBytes tune = ReadAll(TunePath("reentrant", i, ".zpk"));
    void *module = NULL;
    size_t size = 0;
    char call[320];
    snprintf(call, sizeof call, "zpk_decode(%s.zpk)", moduleNames[i]);
    Checked(s, call, zpkr.decode(s, tune.data, (size_t)tune.size, &module, &size), 0);
    if (!SameAsFile(module, (uint32_t)size, Join(moduleFolder, moduleNames[i])))
      Fail("the module zpk_decode rebuilt differs");
    zpkr.free(module);
    free(tune.data);
  }
  free(bytes.data);
  zpkr.session_free(s);
}

/* Packs every module with a session of zpk.h, saves its library, and
 * rebuilds every tune from the library's file and from its bytes. */
static void Reentrant(void) {
  static int packed[MAX_MODULES];
  printf("\n# the reentrant interface\n");
  printf("zpk_version_string = %s\n", zpkr.version_string());
  if (strcmp(zpkr.version_string(), ZPK_VERSION_STRING) != 0) Fail("another version");
  MakeFolder("reentrant");
  zpk_session *s = zpkr.session_new();
  if (!s) {
    Fail("zpk_session_new");
    return;
  }
  Checked(s, "zpk_session_set_password", zpkr.session_set_password(s, "Tr4cker PASS"), 0);
  Checked(s, "zpk_session_set_library_name(session.zrb)",
          zpkr.session_set_library_name(s, "session.zrb"), 0);
  for (int i = 0; i < moduleCount; ++i) {
    FileBytes module = ReadAll(Join(moduleFolder, moduleNames[i]));
    void *tune = NULL;
    size_t size = 0;
    char call[320];
    snprintf(call, sizeof call, "zpk_encode(%s)", moduleNames[i]);
    const int status = zpkr.encode(s, module.data, (size_t)module.size, moduleNames[i], &tune, &size);
    Checked(s, call, status, ANY);
    packed[i] = status == ZPK_OK;
    if (packed[i] != (encodeStatus[i] == 0)) Fail("zpk_encode and ZPKConvertMOD differ");
    if (packed[i]) {
      FILE *stream = fopen(TunePath("reentrant", i, ".zpk"), "wb");
      if (!stream || fwrite(tune, 1, size, stream) != size) Fail("writing a tune");
      if (stream) fclose(stream);
      zpk_description description;
      if (zpkr.describe(tune, size, &description) != ZPK_OK || description.kind != ZPK_KIND_TUNE ||
          strcmp(description.library_name, "session.zrb") != 0)
        Fail("zpk_describe of a tune");
    }
    zpkr.free(tune);
    free(module.data);
  }
  Checked(s, "zpk_session_save_library(session.zrb, compressed)",
          zpkr.session_save_library(s, Output("reentrant", "session.zrb"), 1), 0);
  static const char junk[] = "not a tune";
  void *none = NULL;
  size_t noneSize = 0;
  Checked(s, "zpk_decode(junk)", zpkr.decode(s, junk, sizeof junk, &none, &noneSize),
          ZPK_ERROR_BAD_TUNE);
  zpkr.session_free(s);
  ReentrantRebuilds(0, packed);
  ReentrantRebuilds(1, packed);
}

/* A module packed over itself, and an output that cannot be created. */
static void OutputPaths(int first) {
  printf("\n# output paths\n");
  char copy[MAX_PATH_TEXT];
  strcpy(copy, Output("misc", moduleNames[first]));
  CopyBytes(Join(moduleFolder, moduleNames[first]), copy);
  Status("ZPKConvertMOD(module, folder missing)",
         zpk.ConvertMOD(copy, Output("no such folder", "x.zpk")), 4);
  /* The decodes before have left only their tunes' entries with data: load
   * the whole library, so that every sample is found again. */
  Status("ZPKLoadLibrary(grown library)",
         zpk.LoadLibrary(Output("grown library", "shared samples.zrb")), 0);
  Status("ZPKConvertMOD(module, itself)", zpk.ConvertMOD(copy, copy), 0);
  if (!SameBytes(copy, TunePath("grown library", first, ".ZQM")))
    Fail("packing over the input");
}

/* ---- packed folders ---- */

/* The words of a failure with the folder's path (dir) shown as <dir> and
 * the separators after it as '/', so that both twins print the same. */
static void FolderStatus(const char *call, const char *dir, int status, int expected) {
  printf("%s = %d %s", call, status, zpkr.status_string(status));
  if (status) {
    const char *words = zpkr.folder_error();
    const size_t length = strlen(dir);
    if (strncmp(words, dir, length) == 0) {
      printf(": <dir>");
      for (const char *c = words + length; *c; ++c) putchar(*c == '\\' ? '/' : *c);
    } else {
      printf(": %s", words);
    }
  }
  putchar('\n');
  if (expected >= 0 && status != expected) Fail("unexpected status");
}

/* The source file of a recorded path (its '/' the system's separator) into
 * path, a buffer of MAX_PATH_TEXT: the caller's, for the threads' sake. */
static const char *SourceOf(char *path, const char *source, const char *recorded) {
  const int length = snprintf(path, MAX_PATH_TEXT, "%s" SEP "%s", source, recorded);
  if (length < 0 || length >= MAX_PATH_TEXT) {
    printf("path too long: %s\n", recorded);
    exit(1);
  }
  for (char *c = path + strlen(source); *c; ++c)
    if (*c == '/') *c = SEP[0];
  return path;
}

/* Every entry of the folder at packed, each file read and compared with its
 * source and written to the output (by index: the Linux twin's are compared
 * with these byte for byte). */
static void ReadFolder(const char *packed, const char *source) {
  int status = -1;
  zpk_folder *f = zpkr.folder_open(packed, "Tr4cker PASS", &status);
  FolderStatus("zpk_folder_open(packed)", packed, status, ZPK_OK);
  if (!f) return;
  const size_t count = zpkr.folder_count(f);
  printf("zpk_folder_count = %u\n", (unsigned)count);
  if (count == 0) Fail("an empty folder");
  MakeFolder("folder");
  size_t modules = 0, files = 0, folders = 0;
  for (size_t i = 0; i < count; ++i) {
    zpk_entry e;
    char call[MAX_PATH_TEXT + 64];
    snprintf(call, sizeof call, "zpk_folder_entry(%u)", (unsigned)i);
    FolderStatus(call, packed, zpkr.folder_entry(f, i, &e), ZPK_OK);
    printf("  %s: kind %d size %llu mode %d:%o mtime %d:%lld type %d title \"%s\"\n", e.path,
           e.kind, (unsigned long long)e.size, e.has_mode, (unsigned)e.mode, e.has_mtime,
           (long long)e.mtime_ns, e.type, e.title);
    if (e.kind == ZPK_ENTRY_FOLDER) {
      ++folders;
      continue;
    }
    modules += e.kind == ZPK_ENTRY_MODULE;
    files += e.kind == ZPK_ENTRY_FILE;
    void *data = NULL;
    size_t size = 0;
    snprintf(call, sizeof call, "zpk_folder_read(%s)", e.path);
    FolderStatus(call, packed, zpkr.folder_read(f, e.path, &data, &size), ZPK_OK);
    if (size != e.size) Fail("the file read is not of the entry's size");
    char path[MAX_PATH_TEXT];
    if (!SameAsFile(data, (uint32_t)size, SourceOf(path, source, e.path)))
      Fail("the file read differs from its source");
    char name[32];
    snprintf(name, sizeof name, "%u", (unsigned)i);
    FILE *stream = OpenUtf8(Output("folder", name), "wb");
    if (!stream || fwrite(data, 1, size, stream) != size) Fail("writing a file read");
    if (stream) fclose(stream);
    zpkr.free(data);
  }
  printf("%u modules, %u other files, %u folders\n", (unsigned)modules, (unsigned)files,
         (unsigned)folders);
  if (!modules || !files || !folders) Fail("a kind of entry missing");
  void *none = NULL;
  size_t noneSize = 0;
  FolderStatus("zpk_folder_read(not recorded)", packed,
               zpkr.folder_read(f, "no such file", &none, &noneSize), ZPK_ERROR_NOT_RECORDED);
  zpkr.folder_close(f);
}

/* The first module entry of the folder at dir opened with password, read:
 * its status, which the Linux twin must give alike. */
static void ReadFirstModule(const char *what, const char *dir, const char *password,
                            int expected) {
  int status = -1;
  zpk_folder *f = zpkr.folder_open(dir, password, &status);
  char call[128];
  snprintf(call, sizeof call, "zpk_folder_open(%s)", what);
  FolderStatus(call, dir, status, ZPK_OK);
  if (!f) return;
  for (size_t i = 0; i < zpkr.folder_count(f); ++i) {
    zpk_entry e;
    if (zpkr.folder_entry(f, i, &e) != ZPK_OK || e.kind != ZPK_ENTRY_MODULE) continue;
    void *data = NULL;
    size_t size = 0;
    snprintf(call, sizeof call, "zpk_folder_read(%s, first module)", what);
    FolderStatus(call, dir, zpkr.folder_read(f, e.path, &data, &size), expected);
    if (data) zpkr.free(data);
    break;
  }
  zpkr.folder_close(f);
}

/* One of the threads that read a folder at once: every file of it, from
 * its own first entry on, each compared with its source. */
#define READERS 4
typedef struct {
  zpk_folder *f;
  const char *source;
  size_t first;
  unsigned reads, differences;
} Reader;

#ifdef _WIN32
static DWORD WINAPI ReadEveryFile(void *argument)
#else
static void *ReadEveryFile(void *argument)
#endif
{
  Reader *reader = argument;
  char path[MAX_PATH_TEXT];
  const size_t count = zpkr.folder_count(reader->f);
  for (size_t n = 0; n < count; ++n) {
    zpk_entry e;
    if (zpkr.folder_entry(reader->f, (reader->first + n) % count, &e) != ZPK_OK) {
      ++reader->differences;
      continue;
    }
    if (e.kind == ZPK_ENTRY_FOLDER) continue;
    void *data = NULL;
    size_t size = 0;
    ++reader->reads;
    if (zpkr.folder_read(reader->f, e.path, &data, &size) != ZPK_OK ||
        !SameAsFile(data, (uint32_t)size, SourceOf(path, reader->source, e.path)))
      ++reader->differences;
    zpkr.free(data);
  }
  return 0;
}

/* READERS threads read every file of one folder at once, as zpk.h allows. */
static void ReadAtOnce(const char *packed, const char *source) {
  int status = -1;
  zpk_folder *f = zpkr.folder_open(packed, "Tr4cker PASS", &status);
  FolderStatus("zpk_folder_open(packed, for threads)", packed, status, ZPK_OK);
  if (!f) return;
  Reader readers[READERS];
  const size_t count = zpkr.folder_count(f);
  int started = 0;
#ifdef _WIN32
  HANDLE threads[READERS];
#else
  pthread_t threads[READERS];
#endif
  for (int i = 0; i < READERS; ++i) {
    Reader reader = {f, source, count * (size_t)i / READERS, 0, 0};
    readers[i] = reader;
#ifdef _WIN32
    threads[i] = CreateThread(NULL, 0, ReadEveryFile, &readers[i], 0, NULL);
    started += threads[i] != NULL;
#else
    started += pthread_create(&threads[i], NULL, ReadEveryFile, &readers[i]) == 0;
#endif
  }
  unsigned reads = 0, differences = 0;
  for (int i = 0; i < started; ++i) {
#ifdef _WIN32
    WaitForSingleObject(threads[i], INFINITE);
    CloseHandle(threads[i]);
#else
    pthread_join(threads[i], NULL);
#endif
    reads += readers[i].reads;
    differences += readers[i].differences;
  }
  printf("%d threads at once: %u reads, %u differences\n", started, reads, differences);
  if (started != READERS || differences != 0 || reads == 0) Fail("reading from threads at once");
  zpkr.folder_close(f);
}

/* Folders packed on Linux, each with one name that is a plain name there
 * and would lead elsewhere on Windows: a drive or a stream (':'), a
 * separator ('\\').  Linux reads them; Windows refuses them at open.  The
 * line printed is the same on both. */
static void NamesOfOneSystem(const char *sources) {
  static const char *const folders[] = {"colon packed", "backslash packed"};
#ifdef _WIN32
  const int expected = ZPK_ERROR_FOLDER_DAMAGED;
#else
  const int expected = ZPK_OK;
#endif
  for (size_t i = 0; i < sizeof folders / sizeof folders[0]; ++i) {
    int status = -1;
    zpk_folder *f = zpkr.folder_open(Join(sources, folders[i]), "", &status);
    printf("zpk_folder_open(%s): %s\n", folders[i],
           status == expected ? "as this system must" : "not as this system must");
    if (status != expected) {
      printf("  status %d: %s\n", status, zpkr.folder_error());
      Fail("a name of one system");
    }
    if (f) zpkr.folder_close(f);
  }
}

/* Reads the packed folder, then it from several threads at once, with a
 * wrong password, its damaged copy, a folder that is none and folders with
 * names that only POSIX systems take. */
static void Folders(const char *packed, const char *source, const char *damaged) {
  printf("\n# packed folders\n");
  ReadFolder(packed, source);
  ReadAtOnce(packed, source);
  ReadFirstModule("wrong password", packed, "not the password", ZPK_ERROR_WRONG_PASSWORD);
  ReadFirstModule("damaged tune", damaged, "Tr4cker PASS", ZPK_ERROR_BAD_TUNE);
  int status = -1;
  zpk_folder *none = zpkr.folder_open(source, "", &status);
  FolderStatus("zpk_folder_open(no catalogue)", source, status, ZPK_ERROR_NO_FOLDER);
  if (none) Fail("a folder without a catalogue opened");
  NamesOfOneSystem(source);
}

int main(int argc, char **argv) {
  if (argc != 5 && argc != 8) {
    fprintf(stderr, "usage: zpk_host <library> <module folder> <module list> <output folder>"
                    " [<packed folder> <folder of its sources> <damaged copy>]\n");
    return 2;
  }
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY); /* the same bytes as on Linux: no CR */
  /* Some hosts run with the x87 unit at 64-bit precision; the library's
   * double arithmetic (the sample signatures) must not depend on it. */
  _controlfp(_PC_64, _MCW_PC);
#endif
  setvbuf(stdout, NULL, _IOFBF, 1 << 16);
#ifdef _WIN32
  /* The arguments as UTF-8, as zpk.h takes paths: the narrow argv has them
   * in the ANSI code page, which lacks most letters. */
  static char utf8Arguments[8][MAX_PATH_TEXT];
  static char *utf8Argv[8];
  int wideCount = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
  if (!wide || wideCount != argc) {
    printf("cannot read the arguments\n");
    return 2;
  }
  for (int i = 0; i < argc; ++i) {
    if (WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, utf8Arguments[i], MAX_PATH_TEXT, NULL,
                            NULL) <= 0) {
      printf("argument %d too long\n", i);
      return 2;
    }
    utf8Argv[i] = utf8Arguments[i];
  }
  LocalFree(wide);
  argv = utf8Argv;
#endif
  snprintf(moduleFolder, sizeof moduleFolder, "%s", argv[2]);
  snprintf(outputFolder, sizeof outputFolder, "%s", argv[4]);
  ReadModuleList(argv[3]);
  MakeFolder("misc");

  LoadExports(argv[1]);
#if defined(_WIN32) && defined(__i386__)
  CheckCallingConvention();
#endif
  BeforeInit();
  LibraryVersion();
  Versions();
  Messages();
  Passwords();
  Status("InitZPKDll(1, 0)", zpk.Init(1, 0), 0);
  WrongDirections();
  LibraryNames();
  Status("FreeZPKDll()", zpk.Free(), 0);

  RoundTrips();
  int first = 0;
  while (first < moduleCount && encodeStatus[first] != 0) ++first;
  if (first < moduleCount) {
    LibraryAfterDecoding(first);
    GrowLibrary();
    FromMemory();
    OutputPaths(first);
  }
  Status("FreeZPKDll()", zpk.Free(), 0);
  Reentrant();
  Status("ZPKConvertMOD after FreeZPKDll",
         zpk.ConvertMOD(Join(moduleFolder, moduleNames[0]), Output("misc", "late.zpk")), 9);

  if (argc == 8) Folders(argv[5], argv[6], argv[7]);

  printf("\n%d failures\n", failures);
  fflush(stdout);
  return failures == 0 ? 0 : 1;
}
