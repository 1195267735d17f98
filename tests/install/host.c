// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
/* A host program built against an installed ZPKDLL: host MODULE DIR checks
 * that the library loaded is the header's version, packs MODULE into
 * DIR/tune.zpk with its library DIR/samples.zrb, rebuilds it into
 * DIR/rebuilt and checks it is the module byte for byte. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zpkdll.h>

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

static int check(const char *what, int32_t status) {
  if (status == 0) return 0;
  fprintf(stderr, "host: %s: %s\n", what, ZPKErrorStr(status));
  return 1;
}

int main(int argc, char **argv) {
  char tune[4096], library[4096], rebuilt[4096], *original, *copy;
  long originalSize, copySize;
  int same;
  if (argc != 3) {
    fprintf(stderr, "usage: host MODULE DIR\n");
    return 2;
  }
  if (ZPKVersionNumber() != ZPK_VERSION_NUMBER) {
    fprintf(stderr, "host: library version %d, header %d\n", (int)ZPKVersionNumber(), ZPK_VERSION_NUMBER);
    return 1;
  }
  snprintf(tune, sizeof tune, "%s/tune.zpk", argv[2]);
  snprintf(library, sizeof library, "%s/samples.zrb", argv[2]);
  snprintf(rebuilt, sizeof rebuilt, "%s/rebuilt%s", argv[2], strrchr(argv[1], '.'));
  if (check("InitZPKDll", InitZPKDll(1, 0)) || check("ZPKSetLibraryName", ZPKSetLibraryName("samples.zrb")) ||
      check("ZPKConvertMOD", ZPKConvertMOD(argv[1], tune)) ||
      check("ZPKSaveLibrary", ZPKSaveLibrary(library, 0)) ||
      check("ZPKConvertZPK", ZPKConvertZPK(tune, rebuilt, 1)) || check("FreeZPKDll", FreeZPKDll()))
    return 1;
  originalSize = read_file(argv[1], &original);
  copySize = read_file(rebuilt, &copy);
  same = originalSize >= 0 && originalSize == copySize && memcmp(original, copy, (size_t)copySize) == 0;
  free(original);
  free(copy);
  if (!same) {
    fprintf(stderr, "host: %s differs from %s\n", rebuilt, argv[1]);
    return 1;
  }
  printf("ZPKDLL %s: %s rebuilt byte for byte\n", ZPK_VERSION_STRING, argv[1]);
  return 0;
}
