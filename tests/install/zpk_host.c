/* SPDX-License-Identifier: GPL-2.0-or-later
 * Copyright (C) 2026 The ZPK developers
 *
 * A host program of the reentrant interface, built against an installed
 * ZPKDLL with zpk.h alone: zpk_host MODULE DIR packs MODULE into a tune
 * naming DIR/samples.zrb, saves that library, rebuilds the tune against the
 * file and against its bytes in memory, and checks both are the module
 * byte for byte. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zpk.h>

static long read_file(const char *path, char **data) {
  FILE *file = fopen(path, "rb");
  long size = -1;
  *data = NULL;
  if (!file) return -1;
  if (fseek(file, 0, SEEK_END) == 0 && (size = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
    *data = malloc(size ? (size_t)size : 1);
    if (!*data || fread(*data, 1, (size_t)size, file) != (size_t)size) size = -1;
  }
  fclose(file);
  return size;
}

static int check(zpk_session *s, const char *what, int status) {
  if (status == ZPK_OK) return 0;
  fprintf(stderr, "zpk_host: %s: %s: %s\n", what, zpk_status_string(status), zpk_session_error(s));
  return 1;
}

/* Rebuilds tune with a session using the library from its file (bytes
 * NULL) or from bytes, and compares the result with module. */
static int rebuild(const char *library, const char *bytes, long bytes_size, const void *tune,
                   size_t tune_size, const char *module, long module_size) {
  zpk_session *s = zpk_session_new();
  void *rebuilt = NULL;
  size_t rebuilt_size = 0;
  int failed = !s || check(s, "use the library",
                           bytes ? zpk_session_use_library_memory(s, bytes, (size_t)bytes_size)
                                 : zpk_session_use_library_file(s, library)) ||
               check(s, "zpk_decode", zpk_decode(s, tune, tune_size, &rebuilt, &rebuilt_size));
  if (!failed && (rebuilt_size != (size_t)module_size || memcmp(rebuilt, module, rebuilt_size) != 0)) {
    fprintf(stderr, "zpk_host: the module rebuilt from the library %s differs\n",
            bytes ? "in memory" : "file");
    failed = 1;
  }
  zpk_free(rebuilt);
  zpk_session_free(s);
  return failed;
}

int main(int argc, char **argv) {
  char library[4096], *module, *bytes;
  long module_size, bytes_size;
  void *tune = NULL;
  size_t tune_size = 0;
  zpk_session *s;
  int failed;
  if (argc != 3) {
    fprintf(stderr, "usage: zpk_host MODULE DIR\n");
    return 2;
  }
  if (strcmp(zpk_version_string(), ZPK_VERSION_STRING) != 0) {
    fprintf(stderr, "zpk_host: library version %s, header %s\n", zpk_version_string(), ZPK_VERSION_STRING);
    return 1;
  }
  snprintf(library, sizeof library, "%s/samples.zrb", argv[2]);
  module_size = read_file(argv[1], &module);
  s = zpk_session_new();
  failed = module_size < 0 || !s || check(s, "set the library name", zpk_session_set_library_name(s, "samples.zrb")) ||
           check(s, "zpk_encode", zpk_encode(s, module, (size_t)module_size, argv[1], &tune, &tune_size)) ||
           check(s, "save the library", zpk_session_save_library(s, library, 1));
  zpk_session_free(s);
  bytes_size = failed ? -1 : read_file(library, &bytes);
  failed = failed || bytes_size < 0 || rebuild(library, NULL, 0, tune, tune_size, module, module_size) ||
           rebuild(library, bytes, bytes_size, tune, tune_size, module, module_size);
  zpk_free(tune);
  free(module);
  free(bytes);
  if (failed) return 1;
  printf("ZPKDLL %s: %s rebuilt byte for byte from its library's file and bytes\n", zpk_version_string(), argv[1]);
  return 0;
}
