#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes the release files into DIST (default dist/):
#   robopost-VERSION-linux-x86_64.tar.gz   the fully static program
#       (ROBOPOST_CURL=static, stripped), its manual page, a commented
#       config.yaml template, README.md, LICENSE and COPYING, and the
#       bash, zsh and fish completions in complete/, in one directory
#   robopost-VERSION-linux-aarch64.tar.gz  the same for 64-bit ARM: the
#       static program cross-built (cmake/aarch64-linux-gnu.cmake) with
#       Debian's arm64 C library of the same version
#       (scripts/aarch64-sysroot.sh)
#   robopost-VERSION-windows-x86_64.zip    robopost.exe as given (the one
#       the wine leg tested), the template and README.txt with CR LF line
#       ends, LICENSE.txt and COPYING.txt
#   robopost_VERSION_ARCH.deb              the Debian package (as given, or
#       built by scripts/package.sh)
#   robopost_VERSION_arm64.deb             the same package for arm64
#       (scripts/package.sh --arch arm64)
#   glibc_V.dsc and the files it names     the source of the C library the
#       static program holds (libc6-dev's version), as Debian publishes it
#   NOTES                                  what the static program is built
#       from (its pins and the C library) and, when it lags a security
#       release, which and the reason given
#   robopost-VERSION.spdx.json             the SBOM of the files above
#       (scripts/sbom.py)
#   SHA256SUMS                             over all of them
#   SHA256SUMS.minisig                     its minisign signature, when a
#       key is given
# scripts/release-files lists the files and what is built into each.
# It refuses to publish a static program one of whose pins (or whose C
# library, libc6-dev here) lags a security release in the archive
# (scripts/pin-check.sh) unless --lag-reason says why.
# Reproducible: every time is SOURCE_DATE_EPOCH (the changelog's last
# entry), members are sorted, owners are 0/0 and modes fixed, so the same
# sources and inputs give the same bytes wherever they are built
# (scripts/release-test.sh checks it).
#
# usage: release.sh [--exe ROBOPOST_EXE] [--deb DEB] [--deb-arm64 DEB]
#                   [--build DIR] [--lag-reason TEXT] [--sign-key KEY] [DIST]
#   --exe         a Windows program built and tested already (default:
#                 scripts/windows.sh builds it and runs its tests under
#                 wine)
#   --deb         a package built already (default: scripts/package.sh
#                 builds one)
#   --deb-arm64   the same for the arm64 package
#   --build       where the static program is built (default build-release;
#                 the aarch64 one in the same name with -aarch64)
#   --lag-reason  why the static program may be published while it lags a
#                 security release (written into NOTES)
#   --sign-key    a minisign secret key (default: ROBOPOST_SIGNING_KEY, else
#                 no signature); one with a password asks for it
set -euo pipefail
usage="usage: release.sh [--exe ROBOPOST_EXE] [--deb DEB] [--deb-arm64 DEB] [--build DIR] [--lag-reason TEXT] [--sign-key KEY] [DIST]"
log_tag=release
source "$(dirname "$0")/lib.sh"

exe=
deb=
deb_arm64=
build=build-release
lag_reason=
sign_key=${ROBOPOST_SIGNING_KEY:-}
dist=
while [ $# -gt 0 ]; do
  case $1 in
    --exe | --deb | --deb-arm64 | --build | --lag-reason | --sign-key)
      [ $# -ge 2 ] || usage_error "$1 needs a value" ;;&
    --exe) exe=$2; shift 2 ;;
    --deb) deb=$2; shift 2 ;;
    --deb-arm64) deb_arm64=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --lag-reason) lag_reason=$2; shift 2 ;;
    --sign-key) sign_key=$2; shift 2 ;;
    -*) usage_error "unknown option $1" ;;
    *) [ -z "$dist" ] || usage_error "one DIST at most"; dist=$1; shift ;;
  esac
done
dist=$(realpath -m "${dist:-dist}")
build=$(realpath -m "$build")
if [ -n "$sign_key" ]; then
  [ -f "$sign_key" ] || fail "no signing key at $sign_key"
  command -v minisign >/dev/null 2>&1 ||
    fail "minisign is needed to sign (apt-get install minisign)"
fi
# Security releases reach the static program, or the notes say why not;
# told before anything is built.
lags=$(bash scripts/pin-check.sh --set static --fail-on-security) || {
  [ -n "$lags" ] || fail "scripts/pin-check.sh failed"
  [ -n "$lag_reason" ] ||
    fail "the static program lags a security release (give --lag-reason):" $'\n'"$lags"
  log "publishing a static program that lags a security release: $lag_reason"
}

if [ -z "$exe" ]; then
  # The Windows program, built and tested under wine (and stripped before
  # the tests, so the zip holds the bytes they ran).
  status=0
  bash scripts/windows.sh || status=$?
  [ "$status" -ne 77 ] ||
    fail "cannot build the Windows program: no root to install mingw-w64 and wine"
  [ "$status" -eq 0 ] ||
    fail "the Windows program did not build or pass its tests (scripts/windows.sh, above)"
  exe=build-windows/robopost.exe
fi
[ -f "$exe" ] || fail "no Windows program at $exe"
exe=$(realpath "$exe")
[ "$(head -c 2 "$exe")" = MZ ] || fail "$exe is no Windows program"

version=$(project_version)
SOURCE_DATE_EPOCH=$(source_date_epoch)
export SOURCE_DATE_EPOCH
stamp=@$SOURCE_DATE_EPOCH

# The fully static programs, for x86-64 and aarch64. Fully static: read
# from the file (ldd calls any program for another processor static), no
# interpreter to load it and no library it needs.
fully_static() {
  local headers
  headers=$(readelf --program-headers --dynamic "$1")
  ! grep -q 'INTERP\|(NEEDED)' <<< "$headers" ||
    fail "$1 is not fully static: $(grep 'INTERP\|(NEEDED)' <<< "$headers")"
}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOPOST_CURL=static \
      -DROBOPOST_TESTS=OFF -DROBOPOST_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs" --target robopost >/dev/null
fully_static "$build/robopost"
cmake -S . -B "$build-aarch64" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/aarch64-linux-gnu.cmake" \
      -DROBOPOST_AARCH64_SYSROOT="$(bash scripts/aarch64-sysroot.sh)" \
      -DROBOPOST_CURL=static -DROBOPOST_TESTS=OFF -DROBOPOST_WERROR=ON >/dev/null
cmake --build "$build-aarch64" -j"$jobs" --target robopost >/dev/null
fully_static "$build-aarch64/robopost"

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
linux_tarball() {  # processor, program, its strip
  local linux=robopost-$version-linux-$1
  mkdir "$work/$linux"
  "$3" --remove-section=.comment --remove-section=.note --strip-unneeded \
    -o "$work/$linux/robopost" "$2"
  install -m 0644 doc/robopost.1 README.md LICENSE "$work/$linux/"
  install -d -m 0755 "$work/$linux/complete"
  install -m 0644 completions/robopost.bash completions/_robopost \
    completions/robopost.fish "$work/$linux/complete/"
  install -m 0644 "$licence" "$work/$linux/COPYING"
  install -m 0600 packaging/config-portable.yaml "$work/$linux/config.yaml"
  chmod 0755 "$work/$linux" "$work/$linux/robopost"
  tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
      --mtime="$stamp" -C "$work" -cf - "$linux" |
    gzip -9n > "$dist/$linux.tar.gz"
}
linux_tarball x86_64 "$build/robopost" strip
linux_tarball aarch64 "$build-aarch64/robopost" aarch64-linux-gnu-strip

# --- Windows ----------------------------------------------------------------
windows=robopost-$version-windows-x86_64
crlf() { sed 's/\r$//; s/$/\r/' "$1"; }
mkdir "$work/$windows"
cp "$exe" "$work/$windows/robopost.exe"
crlf README.md > "$work/$windows/README.txt"
crlf packaging/config-portable.yaml > "$work/$windows/config.yaml"
crlf "$licence" > "$work/$windows/COPYING.txt"
crlf LICENSE > "$work/$windows/LICENSE.txt"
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
  deb=$(bash scripts/package.sh "$build/package" | tail -n 1) ||
    fail "cannot build the Debian package (scripts/package.sh, above)"
fi
cp "$deb" "$dist/"
if [ -z "$deb_arm64" ]; then
  deb_arm64=$(bash scripts/package.sh --arch arm64 "$build/package-arm64" | tail -n 1) ||
    fail "cannot build the arm64 package (scripts/package.sh --arch arm64, above)"
fi
cp "$deb_arm64" "$dist/"

# --- Notes ------------------------------------------------------------------
{
  printf 'robopost %s\n\nThe static Linux programs (x86-64 and aarch64) are built from (scripts/pins):\n' "$version"
  pins_of static | awk '{ printf "  %s %s\n", $1, $2 }'
  printf '  glibc %s (libc6-dev; libc6-dev:arm64 at the same version)\n' \
    "$(package_version libc6-dev)"
  if [ -n "$lags" ]; then
    printf '\nIt lags a security release:\n'
    sed 's/^/  /' <<< "$lags"
    printf 'Why it is published so: %s\n' "$lag_reason"
  fi
} > "$dist/NOTES"

# --- Sources shipped beside the programs -------------------------------------
# A library whose licence asks that its source go with the program (glibc,
# LGPL-2.1 section 6): the Debian source package that built the machine's
# package, at the version installed, fetched from the archive.
shipped=$(awk '!/^[[:space:]]*#/ && $1 ~ /^source:/ { sub(/^source:/, "", $1); print $1 }' \
            scripts/release-files)
if [ -n "$shipped" ]; then
  log_tag=release
  cache=${ROBOPOST_RELEASE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/robopost-release}
  source scripts/dependencies.sh
  dependencies=()
  for binary in $shipped; do
    read -r name source_version < <(dpkg-query -W \
      -f='${source:Package} ${source:Version}\n' "$binary") ||
      fail "$binary is not installed: its source cannot be shipped"
    dependencies+=("$name $source_version $source_version")
  done
  mkdir -p "$cache"
  fetch_sources
  for dependency in "${dependencies[@]}"; do
    read -r name source_version _ <<< "$dependency"
    [ "${versions[$name]}" = "$source_version" ] ||
      fail "the archive has no source of $name $source_version, the version built in"
    dsc_file=$(dsc "$name" "$source_version")
    cp "$dsc_file" "$dist/"
    for file in $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* //p' "$dsc_file"); do
      cp "$sources/$file" "$dist/"
    done
  done
  chmod 0644 "$dist"/*
fi

# --- The SBOM, the checksums and their signature -----------------------------
# A lag the release was given a reason for is said in the SBOM too.
lag_note=()
[ -z "$lags" ] || lag_note=("The static program lags a security release:
$lags
Why it is published so: $lag_reason")
python3 scripts/sbom.py "$dist" "$version" "$SOURCE_DATE_EPOCH" "${lag_note[@]}" \
  > "$work/robopost-$version.spdx.json"
mv "$work/robopost-$version.spdx.json" "$dist/"
(cd "$dist" && LC_ALL=C sha256sum -- $(LC_ALL=C ls) > SHA256SUMS)
if [ -n "$sign_key" ]; then
  # A key without a password (its KDF "\0\0") signs unattended; one with a
  # password asks for it. The comments are fixed, so the same key signs
  # the same sums with the same bytes (Ed25519 is deterministic).
  no_password=()
  [ "$(sed -n 2p "$sign_key" | base64 -d 2>/dev/null | head -c 4 | tail -c 2 |
       od -An -tx1 | tr -d ' ')" = 0000 ] && no_password=(-W)
  minisign -S -s "$sign_key" "${no_password[@]}" -m "$dist/SHA256SUMS" \
    -c "robopost $version release files" -t "robopost $version SHA256SUMS" \
    >/dev/null || fail "minisign could not sign SHA256SUMS"
  log "signed SHA256SUMS: SHA256SUMS.minisig"
else
  log "did not sign SHA256SUMS: no key (--sign-key KEY or ROBOPOST_SIGNING_KEY)"
fi
touch -d "$stamp" "$dist"/*
log "wrote $dist:"
(cd "$dist" && ls -l) >&2
