// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// Preloaded by the end-to-end tests: after every read of the file named by
// the environment variable ZPK_GROW_ON_READ, appends a byte to that file, as
// a program writing it while zpk reads it would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

ssize_t read(int fd, void* buffer, size_t count) {
  static ssize_t (*next)(int, void*, size_t);
  if (!next) next = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  const ssize_t got = next(fd, buffer, count);
  const int saved = errno;
  const char* target = getenv("ZPK_GROW_ON_READ");
  if (target && got > 0) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length > 0) {
      path[length] = '\0';
      if (strcmp(path, target) == 0) {
        const int out = open(target, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (out >= 0) {
          if (write(out, "+", 1) < 0) perror("grow_on_read");
          close(out);
        }
      }
    }
  }
  errno = saved;
  return got;
}
