#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# make-man-page.sh HELP2MAN ZPK OUTPUT: writes the man page zpk.1 with
# help2man from `zpk --help` and `zpk --version`, with a COMMANDS section
# made of each command's own --help (its options as tagged paragraphs), and
# FILES, EXAMPLES and SEE ALSO.
set -euo pipefail
help2man=$1 zpk=$2 output=$3
include=$output.include
trap 'rm -f "$include"' EXIT

# The commands, as the tool's --help lists them under "Commands:".
commands=$("$zpk" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
[ -n "$commands" ] || { echo "make-man-page.sh: no commands in zpk --help" >&2; exit 1; }

# One command's --help as roff: its description, its usage, a tagged
# paragraph for each argument and option (the name and value in bold and
# italics, the description joined from its wrapped lines), and the text
# after them as paragraphs.  The help's layout is that of plain_help.cpp:
# the names from column 3, descriptions from column 31.
command_roff() {
  awk '
    function roff(text) {  # plain text: backslashes escaped, dashes as minus signs
      gsub(/\\/, "\\e", text)
      gsub(/-/, "\\-", text)
      return text
    }
    function line_start(text) {  # no line taken as a request
      return text ~ /^[.\x27]/ ? "\\&" text : text
    }
    function flush() {
      if (tag != "") {
        print ".TP"
        print tag
        print line_start(roff(desc))
      } else if (para != "") {
        print ".PP"
        print line_start(roff(para))
      }
      tag = ""; desc = ""; para = ""
    }
    /^Usage: / { flush(); print ".PP"; print "Usage: \\fB" roff(substr($0, 8)) "\\fR"; in_list = 0; next }
    /^[A-Z][a-z]*:$/ { flush(); in_list = 1; print ".PP"; print roff($0); next }
    /^$/ { flush(); in_list = 0; next }
    in_list && /^                              / { sub(/^ +/, ""); desc = desc (desc == "" ? "" : " ") $0; next }
    in_list && /^  [^ ]/ {
      flush()
      entry = substr($0, 3)
      name = entry; rest = ""
      if (match(entry, /  +/)) { name = substr(entry, 1, RSTART - 1); rest = substr(entry, RSTART + RLENGTH) }
      split(name, parts, " ")
      tag = "\\fB" roff(parts[1]) "\\fR"
      gsub(/,/, "\\fR, \\fB", tag)  # -o,--output as -o, --output
      value = substr(name, length(parts[1]) + 2)
      if (value != "") tag = tag " \\fI" roff(value) "\\fR"
      desc = rest
      next
    }
    { para = para (para == "" ? "" : " ") $0 }
    END { flush() }
  '
}

{
  echo '[COMMANDS]'
  for command in $commands; do
    printf '.SS "zpk %s"\n' "$command"
    "$zpk" "$command" --help | command_roff
  done
  cat <<'ROFF'
[ENVIRONMENT]
.TP
.B ZPK_PASSWORD
The library password, when no \-\-password\-file is given.  pack refuses an
empty one.  Scrambling a library is obfuscation, not encryption: by the
format's design any password whose bytes have the same sum modulo 50 opens it.
.TP
.B COLUMNS, TERM
The progress line fits the terminal's width (COLUMNS when the terminal gives
none) and is not drawn when TERM is dumb.
[FILES]
What a packed folder \fIDIR\fR holds:
.TP
.IB DIR /*.zpk
The packed tunes, one for each module, named after it.
.TP
.IB DIR /samples.zrb
The sample library the tunes share (another name with \-l; a prune that
drops entries writes it anew as \fIsamples.zrb\-2\fR, which later packs grow).
.TP
.IB DIR /catalogue.sqlite
The catalogue, an SQLite database: every file and folder packed, with its
path, size, permission bits, modification time and hash, the tune of each
module and the library entries of its samples.
.TP
.IB DIR /.catalogue.rows
The record of the catalogue's rows beside it: one line of text with the hash
of the rows last committed, so that an edit or the loss of the catalogue is
found by verify.
.TP
.IB DIR /files/
The store of the files that are not modules, each content once, named by
the hash of its bytes.
.TP
.IB DIR /.zpk.lock
The lock a pack holds while it writes into \fIDIR\fR; a second pack waits
for it (\-\-no\-wait: fails).  Readers take no lock.
.TP
.IB DIR /.zpk.prune
While a prune works: the names of the files it puts in place and removes.
The next prune or pack removes those the catalogue names none of, left by a
prune that was stopped, then the record.
.TP
.IB DIR /. NAME .zpk\-tmp\- PID \- N
A temporary file of the run of process \fIPID\fR, also in each folder unpack
writes into; the next run removes those of processes that are gone.
[EXAMPLES]
.TP
.B zpk pack \-o ~/packed ~/music
Pack every module and file under ~/music into ~/packed; run again after
changes, it packs only what is new or changed.
.TP
.B zpk unpack \-o ~/back ~/packed
Rebuild the whole tree into ~/back/music, as the latest pack found it.
.TP
.B zpk log ~/packed
List the runs: each pack that changed the folder, with the files it added,
changed, moved and removed.
.TP
.B zpk unpack \-\-run 1 \-o ~/first ~/packed
Rebuild the tree as the first pack found it; zpk ls \-\-run 1 lists it.
.TP
.B zpk prune \-\-keep 2 ~/packed
Delete what only the runs before the latest two need: their tunes, stored
files and records, and the library entries no kept tune uses.
.TP
.B zpk unpack \-\-skip\-existing \-o ~/back ~/packed
Again into the same folder: the files already there are left as they are.
.TP
.B zpk verify ~/packed \-\-against ~/music
Check every tune, the library, the stored files and the catalogue, and that
~/packed holds exactly the tree of ~/music.
.TP
.B zpk unpack \-\-only 'music/games/**' \-o ~/back ~/packed
Rebuild only what lies below music/games, reading only its tunes.
.TP
.B zpk cat ~/packed music/games/intro.xm > intro.xm
Write one recorded module (or other file) to stdout.
.TP
.B zpk mount ~/packed ~/mnt
Show the tree at ~/mnt/music, read-only, until \fBfusermount3 \-u ~/mnt\fR or
Ctrl-C: ls and find read the catalogue only; each file is rebuilt when opened.
.TP
.B zpk ls ~/packed 'music/**.it'
List the recorded IT modules with their tunes, titles, channels, samples and
sizes.
.TP
.B zpk info ~/packed/song.zpk ~/packed/samples.zrb
Describe a tune and the library.
[SEE ALSO]
.BR tar (1),
.BR zstd (1),
.BR sqlite3 (1),
.BR lzop (1)
[EXIT STATUS]
0 everything succeeded, 1 some file failed, 2 the command line is wrong;
129, 130 or 143 when a SIGHUP, SIGINT or SIGTERM ended the run (its temporary
files removed).
ROFF
} > "$include"
# The version alone: help2man would take the LZO line of --version for text.
version=$("$zpk" --version | sed -n '1s/^zpk //p')
"$help2man" --no-info --version-string="$version" --section=1 --name="pack tracker modules into packed tunes sharing one sample library" \
  --include="$include" --output="$output" "$zpk"
