# SPDX-License-Identifier: Apache-2.0
# bash completion for robopost: its six flags, the message types after
# -type, file names after -conf, nothing after the other flags (their
# values are free text). Flags are offered in their one-dash form. As the
# program does, it stops at the first argument that is not a flag, at `-`
# and at `--`.
_robopost() {
  local flags='-conf -content -pic -title -type -url'
  # bash splits `-type=te` into `-type`, `=` and `te`: join them again.
  local words=() word i joined=0
  for ((i = 1; i <= COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((${#words[@]})) && [[ ${words[-1]} == -* ]] &&
       { [[ $word == = && ${words[-1]} != *=* ]] || ((joined)); }; then
      words[-1]+=$word
      [[ $word == = ]] && joined=1 || joined=0
    else
      words+=("$word")
      joined=0
    fi
  done
  local current=${words[-1]-} flag= prefix=
  COMPREPLY=()
  # The words before the current one, as the program parses them.
  for ((i = 0; i < ${#words[@]} - 1; i++)); do
    word=${words[i]}
    case $word in
      - | --) return ;;
      -h | -help | --h | --help | -*=*) ;;
      -*) ((i + 2 == ${#words[@]})) && flag=$word
          ((i++)) ;;
      *) return ;;
    esac
  done
  if [[ -z $flag && $current == -*=* ]]; then
    flag=${current%%=*}
    # Replies replace the current word: all of it where bash did not split
    # at the `=`, else only what follows it.
    [[ ${COMP_WORDS[COMP_CWORD]} == "$current" ]] && prefix=$flag=
    current=${current#*=}
  fi
  case ${flag#-} in
    type | -type)
      COMPREPLY=($(compgen -P "$prefix" -W 'text link markdown' -- "$current")) ;;
    conf | -conf)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -P "$prefix" -f -- "$current")) ;;
    '') [[ -z $current || $current == -* ]] &&
          COMPREPLY=($(compgen -W "$flags" -- "$current")) ;;
  esac
}
complete -F _robopost robopost
