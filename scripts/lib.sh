# SPDX-License-Identifier: Apache-2.0
# Sourced by robopost's scripts: what they share. Sourcing it moves to the
# top of the source tree and sets:
#   source_dir  that directory
#   jobs        build jobs: ROBOPOST_JOBS, else the processors
#   log_tag     the word log lines start with (the script's name unless the
#               script set it)
#   pins_file   scripts/pins
# and gives log, fail, usage_error, need_tools, project_version,
# one_operand_at_most, source_date_epoch, copy_tree, pins_of,
# package_version and content_key. A script sets `usage` (its usage line)
# before calling usage_error.

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$source_dir"
jobs=${ROBOPOST_JOBS:-$(nproc 2>/dev/null || echo 2)}
pins_file=$source_dir/scripts/pins
: "${log_tag:=$(basename "$0" .sh)}"

log() { printf '%s: %s\n' "$log_tag" "$*" >&2; }
fail() { log "$*"; exit 1; }
# An option or argument the script does not take: its usage, exit 2.
usage_error() {
  [ $# -eq 0 ] || log "$*"
  printf '%s\n' "$usage" >&2
  exit 2
}
# Fails naming the first tool missing from PATH; installing is bootstrap's
# job, never a build's.
need_tools() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null 2>&1 ||
      fail "$tool is needed (scripts/bootstrap.sh installs it)"
  done
}
# For a script that takes one operand at most and no option.
one_operand_at_most() {
  case $#:${1:-} in
    0: | 1:[!-]*) ;;
    1:*) usage_error "unknown option $1" ;;
    *) usage_error "one operand at most" ;;
  esac
}
# robopost's version, as CMakeLists.txt's project() has it.
project_version() {
  sed -n 's/^project(robopost VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}
# The time of packaging/changelog's last entry, in seconds: every file time
# in a package or release, so that the same sources give the same bytes.
source_date_epoch() {
  date -d "$(sed -n 's/^ -- .*>  //p' packaging/changelog | head -n 1)" +%s
}
# Copies the working tree as it is, uncommitted changes included (what git
# tracks and what it does not ignore), into DIRECTORY.
copy_tree() {
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard |
    tar -cf - --null -T - | tar -xf - -C "$1"
}
# The lines of scripts/pins whose used-by names SET, as written.
pins_of() {
  awk -v set="$1" '!/^[[:space:]]*(#|$)/ {
      n = split($4, sets, ",")
      for (i = 1; i <= n; i++) if (sets[i] == set) { print; next }
    }' "$pins_file"
}
# The version of an installed Debian package, or "none".
package_version() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none
}
# The name of a cached thing by what makes it: 16 hex digits of SHA-256
# over the text on standard input (versions, tools) and each FILE of the
# source tree (the scripts that make it), so that a change to any makes
# another; nothing is numbered by hand.
content_key() {  # file...
  {
    cat
    local file
    for file; do
      printf '%s %s\n' "$(sha256sum < "$source_dir/$file" | cut -c1-64)" "$file"
    done
  } | sha256sum | cut -c1-16
}
