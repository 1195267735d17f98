#!/usr/bin/env bash
# make-man-page.sh HELP2MAN ZPK OUTPUT: writes the man page zpk.1 with
# help2man from `zpk --help` and `zpk --version`, with a COMMANDS section
# holding each command's own --help, taken verbatim.
set -euo pipefail
help2man=$1 zpk=$2 output=$3
include=$output.include
trap 'rm -f "$include"' EXIT

# The commands, as the tool's --help lists them under "Subcommands:".
commands=$("$zpk" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
[ -n "$commands" ] || { echo "make-man-page.sh: no commands in zpk --help" >&2; exit 1; }
{
  echo '[COMMANDS]'
  for command in $commands; do
    printf '.SS "zpk %s"\n.nf\n' "$command"
    # Plain text for roff: backslashes escaped, no line read as a request.
    "$zpk" "$command" --help | sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
    printf '.fi\n'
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
