#!/usr/bin/env bash
# Checks scripts/release.sh: the release files built twice, from copies of
# the sources in two different directories into different build
# directories, are identical byte for byte; each archive holds exactly the
# files it should, with fixed owners, modes and times; the zip holds the
# Windows program given, unchanged, and text with CR LF line ends; the
# static program in the tarball runs and reads the config.yaml beside it;
# SHA256SUMS checks. The first build's files are left in dist/; they are
# built to be compared, so where the static program lags a security
# release their NOTES say that they were not meant to be published.
#
# usage: release-test.sh [--exe ROBOPOST_EXE] [--deb DEB]
#   (as release.sh; without --deb each build makes its own package)
set -euo pipefail
usage="usage: release-test.sh [--exe ROBOPOST_EXE] [--deb DEB]"
source "$(dirname "$0")/lib.sh"

exe=build-windows/robopost.exe
deb_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --exe) [ $# -ge 2 ] || usage_error "--exe needs a program"
           exe=$2; shift 2 ;;
    --deb) [ $# -ge 2 ] || usage_error "--deb needs a package"
           deb_args=(--deb "$(realpath "$2")"); shift 2 ;;
    *) usage_error "unknown option $1" ;;
  esac
done
[ -f "$exe" ] || fail "no Windows program at $exe (scripts/windows.sh builds and tests it)"
exe=$(realpath "$exe")
version=$(project_version)
epoch=$(source_date_epoch)
stamp=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M')

work=$(mktemp -d /tmp/robopost-release.XXXXXX)
trap 'rm -rf "$work"' EXIT
roots=("$work/a" "$work/second/release-root")
start=$SECONDS
for root in "${roots[@]}"; do
  copy_tree "$root/src"
  bash "$root/src/scripts/release.sh" --exe "$exe" "${deb_args[@]}" \
    --build "$root/build" "$root/dist" \
    --lag-reason "built by scripts/release-test.sh to be compared, not published"
done
log "released twice ($((SECONDS - start)) s)"

a=${roots[0]}/dist
b=${roots[1]}/dist
linux=robopost-$version-linux-x86_64
windows=robopost-$version-windows-x86_64
deb=$(cd "$a" && ls robopost_*.deb)
[ "$(cd "$a" && ls)" = "$(printf '%s\n' NOTES SHA256SUMS "$deb" "$linux.tar.gz" "$windows.zip" | LC_ALL=C sort)" ] ||
  fail "dist holds: $(cd "$a" && ls | tr '\n' ' ')"
for file in "$a"/*; do
  cmp -s "$file" "$b/$(basename "$file")" ||
    fail "DIFFERENT: $(basename "$file") from the two builds"
  log "identical: $(basename "$file") ($(stat -c %s "$file") bytes)"
done
(cd "$a" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not check"
[ "$(cut -c67- "$a/SHA256SUMS")" = "$(printf '%s\n' NOTES "$deb" "$linux.tar.gz" "$windows.zip" | LC_ALL=C sort)" ] ||
  fail "SHA256SUMS covers: $(cut -c67- "$a/SHA256SUMS" | tr '\n' ' ')"

# The tarball's listing, exactly.
listing=$(tar -tvzf "$a/$linux.tar.gz" | awk '{print $1, $2, $4, $5, $6}')
expected="drwxr-xr-x 0/0 $stamp $linux/
-rw-r--r-- 0/0 $stamp $linux/COPYING
-rw-r--r-- 0/0 $stamp $linux/README.md
-rw------- 0/0 $stamp $linux/config.yaml
-rwxr-xr-x 0/0 $stamp $linux/robopost
-rw-r--r-- 0/0 $stamp $linux/robopost.1"
[ "$listing" = "$expected" ] ||
  fail "the tarball holds:"$'\n'"$listing"$'\n'"not:"$'\n'"$expected"

# The zip's, exactly, and what it holds.
python3 - "$a/$windows.zip" "$windows" "$exe" "$epoch" <<'PY' || fail "the zip (above)"
import sys
import time
import zipfile

path, top, exe, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
when = time.gmtime(epoch)[:6]
with zipfile.ZipFile(path) as archive:
    listing = [(i.filename, oct(i.external_attr >> 16), i.date_time)
               for i in archive.infolist()]
    expected = [(f"{top}/", "0o40755", when)] + [
        (f"{top}/{name}", mode, when) for name, mode in (
            ("COPYING.txt", "0o100644"), ("README.txt", "0o100644"),
            ("config.yaml", "0o100644"), ("robopost.exe", "0o100755"))]
    problems = []
    if listing != expected:
        problems.append(f"listing {listing}, not {expected}")
    with open(exe, "rb") as file:
        if archive.read(f"{top}/robopost.exe") != file.read():
            problems.append("robopost.exe is not the program given")
    for name in ("README.txt", "config.yaml", "COPYING.txt"):
        text = archive.read(f"{top}/{name}")
        lines = text.split(b"\n")
        if lines[-1] != b"" or any(not l.endswith(b"\r") for l in lines[:-1]):
            problems.append(f"{name} does not end every line with CR LF")
        if b"\r\r" in text:
            problems.append(f"{name} has a doubled CR")
for problem in problems:
    print(f"release-test: {problem}", file=sys.stderr)
sys.exit(1 if problems else 0)
PY

# The static program from the tarball: no shared library; it reads the
# template beside it (no webhook yet, so the delivery fails at once).
mkdir "$work/unpacked"
tar -xzf "$a/$linux.tar.gz" -C "$work/unpacked"
program=$work/unpacked/$linux/robopost
said=$(ldd "$program" 2>&1 || true)
[[ $said == *'not a dynamic executable'* ]] ||
  fail "the program in the tarball: $said"
status=0
out=$(env -i "$program" -content hi 2>&1) || status=$?
[ "$status" -eq 1 ] && [[ $out == *'unsupported protocol scheme ""'* ]] ||
  fail "the program with its template: status $status, $out"

rm -rf "$source_dir/dist"
cp -a "$a" "$source_dir/dist"
log "the release files are identical from both builds; in dist/:"
(cd "$source_dir/dist" && ls -l) >&2
