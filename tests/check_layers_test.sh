#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# The layer check passes on the tree and fails on each kind of fault put
# into a copy of it: an upward include, a sideways one, a tool including the
# C interface's status codes, a message in the core, and a folder of no
# layer.
set -u
check=$1/scripts/check-layers.sh
bash "$check" "$1" || { echo "the tree itself fails the check"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
faults=(
  'src/common/bytes.h:#include "module/file_type.h"'
  'src/library/sample_store.h:#include "module/module_image.h"'
  'src/module/file_type.h:#include "library/library_file.h"'
  'src/packed/splice.h:#include "convert/codec.h"'
  'src/session/converter_session.h:#include "api/status.h"'
  'src/collection/names.h:#include "session/converter_session.h"'
  'tools/zpk/cli.h:#include "api/status.h"'
  'src/packed/packed_tune.h:std::string DescribeTuneError(int reason);'
)
for fault in "${faults[@]}" "src/misc/"; do
  rm -rf "$work/tree" && mkdir "$work/tree" && cp -r "$1/src" "$1/tools" "$work/tree/"
  if [[ $fault == */ ]]; then
    mkdir -p "$work/tree/$fault"
  else
    echo "${fault#*:}" >> "$work/tree/${fault%%:*}"
  fi
  if bash "$check" "$work/tree" > /dev/null; then
    echo "not caught: $fault"
    exit 1
  fi
done
echo "every fault caught"
