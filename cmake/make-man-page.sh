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
} > "$include"
# The version alone: help2man would take the LZO line of --version for text.
version=$("$zpk" --version | sed -n '1s/^zpk //p')
"$help2man" --no-info --version-string="$version" --section=1 --name="pack tracker modules into packed tunes sharing one sample library" \
  --include="$include" --output="$output" "$zpk"
