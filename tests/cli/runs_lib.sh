# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# The tree of two runs that the tests of runs and of prune share, sourced
# after lib.sh.
# src: six modules in three folders, text, an empty folder.
make_tree() {
  "$generate" gen --modules 7 --seed 11 2> /dev/null
  mkdir -p src/a src/b src/c/deep src/empty
  mv gen/tune-00000.it src/a/one.it
  mv gen/tune-00001.xm src/a/two.xm
  mv gen/tune-00002.s3m src/b/three.s3m
  mv gen/tune-00003.it src/b/four.it
  mv gen/tune-00004.xm src/c/deep/five.xm
  mv gen/tune-00005.s3m src/c/six.s3m
  printf 'notes\n' > src/a/notes.txt
  printf 'kept\n' > src/kept.txt
  chmod 0600 src/kept.txt
}
# The second run: two modules and a text removed, one module moved to
# another folder, one renamed, one changed, one added, a folder removed.
change_tree() {
  rm src/a/two.xm src/b/three.s3m src/a/notes.txt
  rmdir src/empty
  mv src/b/four.it src/c/four.it
  mv src/c/six.s3m src/c/renamed.s3m
  cp gen/tune-00006.it src/a/one.it
  touch -d '2001-02-03 04:05:06.7' src/a/one.it
  "$generate" gen2 --modules 1 --seed 12 2> /dev/null
  mv gen2/tune-00000.it src/b/new.it
}
