#!/usr/bin/env bash
# Writes the release files into DIST (default dist/):
#   robopost-VERSION-linux-x86_64.tar.gz   the fully static program
#       (ROBOPOST_CURL=static, stripped), its manual page, a commented
#       config.yaml template, README.md and COPYING, in one directory
#   robopost-VERSION-windows-x86_64.zip    robopost.exe as given (the one
#       the wine leg tested), the template and README.txt with CR LF line
#       ends, and COPYING.txt
#   robopost_VERSION_ARCH.deb              the Debian package (as given, or
#       built by scripts/package.sh)
#   NOTES                                  what the static program is built
#       from (its pins and the C library) and, when it lags a security
#       release, which and the reason given
#   SHA256SUMS                             over the others
# It refuses to publish a static program one of whose pins (or whose C
# library, libc6-dev here) lags a security release in the archive
# (scripts/pin-check.sh) unless --lag-reason says why.
# Reproducible: every time is SOURCE_DATE_EPOCH (the changelog's last
# entry), members are sorted, owners are 0/0 and modes fixed, so the same
# sources and inputs give the same bytes wherever they are built
# (scripts/release-test.sh checks it).
#
# usage: release.sh [--exe ROBOPOST_EXE] [--deb DEB] [--build DIR]
#                   [--lag-reason TEXT] [DIST]
#   --exe         the Windows program (default build-windows/robopost.exe,
#                 as scripts/windows.sh left it)
#   --deb         a package built already (default: scripts/package.sh
#                 builds one)
#   --build       where the static program is built (default build-release)
#   --lag-reason  why the static program may be published while it lags a
#                 security release (written into NOTES)
set -euo pipefail
usage="usage: release.sh [--exe ROBOPOST_EXE] [--deb DEB] [--build DIR] [--lag-reason TEXT] [DIST]"
log_tag=release
source "$(dirname "$0")/lib.sh"

exe=build-windows/robopost.exe
deb=
build=build-release
lag_reason=
dist=
while [ $# -gt 0 ]; do
  case $1 in
    --exe | --deb | --build | --lag-reason)
      [ $# -ge 2 ] || usage_error "$1 needs a value" ;;&
    --exe) exe=$2; shift 2 ;;
    --deb) deb=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --lag-reason) lag_reason=$2; shift 2 ;;
    -*) usage_error "unknown option $1" ;;
    *) [ -z "$dist" ] || usage_error "one DIST at most"; dist=$1; shift ;;
  esac
done
dist=$(realpath -m "${dist:-dist}")
build=$(realpath -m "$build")
[ -f "$exe" ] || fail "no Windows program at $exe (scripts/windows.sh builds and tests it)"
exe=$(realpath "$exe")
[ "$(head -c 2 "$exe")" = MZ ] || fail "$exe is no Windows program"

# Security releases reach the static program, or the notes say why not.
lags=$(bash scripts/pin-check.sh --set static --fail-on-security) || {
  [ -n "$lags" ] || fail "scripts/pin-check.sh failed"
  [ -n "$lag_reason" ] ||
    fail "the static program lags a security release (give --lag-reason):" $'\n'"$lags"
  log "publishing a static program that lags a security release: $lag_reason"
}

version=$(project_version)
SOURCE_DATE_EPOCH=$(source_date_epoch)
export SOURCE_DATE_EPOCH
stamp=@$SOURCE_DATE_EPOCH

# The fully static program.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOPOST_CURL=static \
      -DROBOPOST_TESTS=OFF -DROBOPOST_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs" --target robopost >/dev/null
said=$(ldd "$build/robopost" 2>&1 || true)
[[ $said == *'not a dynamic executable'* ]] ||
  fail "$build/robopost is not fully static: $said"

rm -rf "$dist"
mkdir -p "$dist"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The licence file: COPYING, then the full texts it refers to.
licence=$work/COPYING
{
  cat COPYING
  for text in Apache-2.0 LGPL-2.1; do
    printf '\n\n%s\n%s\n\n' "$text" "$(printf '%*s' ${#text} '' | tr ' ' '-')"
    cat "/usr/share/common-licenses/$text"
  done
} > "$licence"

# --- Linux ------------------------------------------------------------------
linux=robopost-$version-linux-x86_64
mkdir "$work/$linux"
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  -o "$work/$linux/robopost" "$build/robopost"
install -m 0644 doc/robopost.1 README.md "$work/$linux/"
install -m 0644 "$licence" "$work/$linux/COPYING"
install -m 0600 packaging/config-portable.yaml "$work/$linux/config.yaml"
chmod 0755 "$work/$linux" "$work/$linux/robopost"
tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="$stamp" -C "$work" -cf - "$linux" |
  gzip -9n > "$dist/$linux.tar.gz"

# --- Windows ----------------------------------------------------------------
windows=robopost-$version-windows-x86_64
crlf() { sed 's/\r$//; s/$/\r/' "$1"; }
mkdir "$work/$windows"
cp "$exe" "$work/$windows/robopost.exe"
crlf README.md > "$work/$windows/README.txt"
crlf packaging/config-portable.yaml > "$work/$windows/config.yaml"
crlf "$licence" > "$work/$windows/COPYING.txt"
python3 - "$work" "$windows" "$dist/$windows.zip" "$SOURCE_DATE_EPOCH" <<'PY'
import os
import sys
import time
import zipfile

root, top, out, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
when = time.gmtime(max(epoch, 315532800))[:6]  # zip times start in 1980
with zipfile.ZipFile(out, "w") as archive:
    entry = zipfile.ZipInfo(top + "/", when)
    entry.create_system = 3
    entry.external_attr = (0o40755 << 16) | 0x10
    archive.writestr(entry, b"")
    for name in sorted(os.listdir(os.path.join(root, top))):
        with open(os.path.join(root, top, name), "rb") as file:
            data = file.read()
        entry = zipfile.ZipInfo(f"{top}/{name}", when)
        entry.create_system = 3
        entry.external_attr = (0o100755 if name.endswith(".exe")
                               else 0o100644) << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(entry, data, compresslevel=9)
PY

# --- Debian -----------------------------------------------------------------
if [ -z "$deb" ]; then
  deb=$(bash scripts/package.sh "$build/package" | tail -n 1)
fi
cp "$deb" "$dist/"

# --- Notes ------------------------------------------------------------------
{
  printf 'robopost %s\n\nThe static Linux program is built from (scripts/pins):\n' "$version"
  pins_of static | awk '{ printf "  %s %s\n", $1, $2 }'
  printf '  glibc %s (libc6-dev)\n' "$(package_version libc6-dev)"
  if [ -n "$lags" ]; then
    printf '\nIt lags a security release:\n'
    sed 's/^/  /' <<< "$lags"
    printf 'Why it is published so: %s\n' "$lag_reason"
  fi
} > "$dist/NOTES"

(cd "$dist" && LC_ALL=C sha256sum -- $(LC_ALL=C ls) > SHA256SUMS)
touch -d "$stamp" "$dist"/*
log "wrote $dist:"
(cd "$dist" && ls -l) >&2
