# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# bash completion of zpk: the commands and each command's options, read from
# the tool's own --help so they never fall behind it; files and folders for
# the arguments that name them.  Every reply is one whole name: names with
# spaces or glob characters are neither split nor expanded.

# The word being completed as the shell will hand it to zpk: its quotes and
# backslashes taken off (my\ so and "my so both complete to "my song.it").
_zpk_unquoted() {
  local word=$1 out="" quote="" c i
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [ "$quote" = "'" ]; then
      if [ "$c" = "'" ]; then quote=""; else out+=$c; fi
    elif [ "$c" = '\' ] && ((i + 1 < ${#word})) &&
      { [ -z "$quote" ] || [[ ${word:i+1:1} == [\$\`\"\\] ]]; }; then
      i=$((i + 1))
      out+=${word:i:1}
    elif [ "$c" = '"' ] || { [ "$c" = "'" ] && [ -z "$quote" ]; }; then
      if [ "$quote" = "$c" ]; then quote=""; else quote=$c; fi
    else
      out+=$c
    fi
  done
  printf '%s' "$out"
}

# COMPREPLY from compgen "$@", one reply a line (a name with a newline in it
# is the one thing this cannot reply).
_zpk_reply() {
  mapfile -t COMPREPLY < <(compgen "$@")
}

_zpk() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local zpk=${COMP_WORDS[0]} command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done

  if [ -z "$command" ]; then
    if [[ $cur == -* ]]; then
      _zpk_reply -W "-h --help -V --version" -- "$cur"
    else
      local commands
      commands=$("$zpk" --help 2> /dev/null |
        sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
      _zpk_reply -W "$commands" -- "$cur"
    fi
    return
  fi

  local name
  name=$(_zpk_unquoted "$cur")
  case $prev in
    -o | --output | --against) _zpk_reply -d -- "$name"; return ;;
    --password-file) _zpk_reply -f -- "$name"; return ;;
    -l | --library | -j | --threads | --only | --run | --keep | --cache-mb) return ;;
  esac
  if [[ $cur == -* ]]; then
    # Every -x and --name of the command's help, before its description.
    local options
    options=$("$zpk" "$command" --help 2> /dev/null |
      sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | grep -E '^--?[A-Za-z]')
    _zpk_reply -W "$options" -- "$cur"
  elif [ "$command" = verify ] || [ "$command" = ls ] || [ "$command" = cat ] ||
    [ "$command" = log ] || [ "$command" = prune ] || [ "$command" = mount ]; then
    _zpk_reply -d -- "$name"
  else
    _zpk_reply -f -- "$name"
  fi
}
complete -o filenames -F _zpk zpk
