# bash completion of zpk: the commands and each command's options, read from
# the tool's own --help so they never fall behind it; files and folders for
# the arguments that name them.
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
      COMPREPLY=($(compgen -W "-h --help -V --version" -- "$cur"))
    else
      local commands
      commands=$("$zpk" --help 2> /dev/null |
        sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  case $prev in
    -o | --output | --against) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --password-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -l | --library | -j | --threads) return ;;
  esac
  if [[ $cur == -* ]]; then
    # Every -x and --name of the command's help, before its description.
    local options
    options=$("$zpk" "$command" --help 2> /dev/null |
      sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | grep -E '^--?[A-Za-z]')
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif [ "$command" = verify ]; then
    COMPREPLY=($(compgen -d -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _zpk zpk
