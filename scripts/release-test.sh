#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks scripts/release.sh: the release files built twice, from copies of
# the sources in two different directories into different build
# directories, are identical byte for byte; each archive holds exactly the
# files it should, with fixed owners, modes and times; the zip holds the
# Windows program given, unchanged, and text with CR LF line ends; the
# static program in each tarball (x86-64, and aarch64 under
# qemu-aarch64-static) runs and reads the config.yaml beside it;
# the glibc source package is whole; SHA256SUMS checks, and its signature
# (made with a throwaway key) verifies, a changed byte failing it; without
# a key release.sh says that it did not sign; the SBOM reads back right
# against the pins, the release files table and dpkg-query, and each of a
# set of planted mismatches fails that check. The first build's files are
# left in dist/; they are built to be compared, so where the static program
# lags a security release their NOTES say that they were not meant to be
# published.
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

BOOTSTRAP_EXTRA="minisign python3-license-expression" bash scripts/bootstrap.sh
work=$(mktemp -d /tmp/robopost-release.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A throwaway signing key, made for this test only.
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
roots=("$work/a" "$work/second/release-root")
start=$SECONDS
for root in "${roots[@]}"; do
  copy_tree "$root/src"
  bash "$root/src/scripts/release.sh" --exe "$exe" "${deb_args[@]}" \
    --build "$root/build" --sign-key "$work/key.sec" "$root/dist" \
    --lag-reason "built by scripts/release-test.sh to be compared, not published"
done
log "released twice ($((SECONDS - start)) s)"

a=${roots[0]}/dist
b=${roots[1]}/dist
linux_tarballs=(robopost-$version-linux-x86_64 robopost-$version-linux-aarch64)
windows=robopost-$version-windows-x86_64
deb=robopost_${version}_$(dpkg --print-architecture).deb
deb_arm64=robopost_${version}_arm64.deb
sbom=robopost-$version.spdx.json
read -r glibc glibc_version < <(dpkg-query -W \
  -f='${source:Package} ${source:Version}\n' libc6-dev)
dsc=${glibc}_${glibc_version#*:}.dsc
glibc_files=$(sed -n '/^Checksums-Sha256:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* //p' "$a/$dsc")
released=$(printf '%s\n' NOTES "$deb" "$deb_arm64" "${linux_tarballs[@]/%/.tar.gz}" \
             "$windows.zip" "$sbom" "$dsc" \
             $glibc_files | LC_ALL=C sort)
[ "$(cd "$a" && ls)" = "$(printf '%s\n' $released SHA256SUMS SHA256SUMS.minisig | LC_ALL=C sort)" ] ||
  fail "dist holds: $(cd "$a" && ls | tr '\n' ' ')"
(cd "$a" && sed -n '/^Checksums-Sha256:/,/^[^ ]/s/^ \([0-9a-f]*\) [0-9]* /\1  /p' "$dsc" |
   sha256sum --quiet -c) || fail "the glibc source package is not whole"
# Every file compared, so that a difference names each file it is in.
different=()
for file in "$a"/*; do
  if cmp -s "$file" "$b/$(basename "$file")"; then
    log "identical: $(basename "$file") ($(stat -c %s "$file") bytes)"
  else
    different+=("$(basename "$file")")
  fi
done
[ ${#different[@]} -eq 0 ] || fail "DIFFERENT from the two builds:" "${different[@]}"
(cd "$a" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not check"
# A lag NOTES tells, with its reason, the SBOM tells too.
reason=$(grep '^Why it is published so: ' "$a/NOTES" || true)
if [ -n "$reason" ]; then
  python3 -c 'import json, sys
sys.exit(sys.argv[2] not in json.load(open(sys.argv[1])).get("comment", ""))' \
    "$a/$sbom" "$reason" || fail "the SBOM does not tell the lag NOTES tells"
fi
[ "$(cut -c67- "$a/SHA256SUMS")" = "$released" ] ||
  fail "SHA256SUMS covers: $(cut -c67- "$a/SHA256SUMS" | tr '\n' ' ')"

# The signature: it verifies with the public key, and fails for sums with
# one byte changed.
minisign -V -q -p "$work/key.pub" -m "$a/SHA256SUMS" ||
  fail "the signature of SHA256SUMS does not verify"
mkdir "$work/tampered"
first=$(head -c 1 "$a/SHA256SUMS")
{ [ "$first" = 0 ] && printf 1 || printf 0; tail -c +2 "$a/SHA256SUMS"; } \
  > "$work/tampered/SHA256SUMS"
cmp -s "$a/SHA256SUMS" "$work/tampered/SHA256SUMS" && fail "the tampering changed nothing"
cp "$a/SHA256SUMS.minisig" "$work/tampered/"
if minisign -V -q -p "$work/key.pub" -m "$work/tampered/SHA256SUMS" 2>/dev/null; then
  fail "the signature verifies SHA256SUMS with a changed byte"
fi
# Without a key: no signature, and a line that says so.
ROBOPOST_SIGNING_KEY= bash "${roots[0]}/src/scripts/release.sh" --exe "$exe" \
  --deb "$a/$deb" --deb-arm64 "$a/$deb_arm64" --build "${roots[0]}/build" \
  "$work/unsigned" \
  --lag-reason "built by scripts/release-test.sh to be compared, not published" \
  2> "$work/unsigned.log" ||
  fail "release.sh without a key: $(cat "$work/unsigned.log")"
grep -q '^release: did not sign SHA256SUMS' "$work/unsigned.log" &&
  [ ! -e "$work/unsigned/SHA256SUMS.minisig" ] ||
  fail "release.sh without a key: $(cat "$work/unsigned.log")"

# The SBOM, read back; then planted mismatches, each of which must fail.
# Debian's python3, which python3-license-expression installs for.
/usr/bin/python3 scripts/sbom_check.py "$a/$sbom" "$a" scripts/pins scripts/release-files \
  "$version" "$epoch" || fail "the SBOM does not read back right (above)"
/usr/bin/python3 - "$a" "$sbom" "$version" "$epoch" "$work/planted" <<'PY' || fail "planted mismatches (above)"
import hashlib
import json
import os
import sys

sys.path.insert(0, "scripts")
import sbom_check

dist, name, version, epoch, planted = sys.argv[1:4] + [int(sys.argv[4]),
                                                       sys.argv[5]]
with open(os.path.join(dist, name), encoding="utf-8") as file:
    original = json.load(file)


def component(doc, name):
    return next(p for p in doc["packages"]
                if p["name"] == name and "packageFileName" not in p)


def new_version(doc):
    component(doc, "curl")["versionInfo"] += "+1"


def bad_licence(doc):
    component(doc, "nghttp2")["licenseDeclared"] = "MIT-ish"


def dropped(doc):
    zip_id = next(p["SPDXID"] for p in doc["packages"]
                  if p.get("packageFileName", "").endswith(".zip"))
    libyaml = component(doc, "libyaml")["SPDXID"]
    doc["relationships"] = [r for r in doc["relationships"] if not (
        r["spdxElementId"] == zip_id and r["relatedSpdxElement"] == libyaml)]


def checksum(doc):
    doc["packages"][0]["checksums"][0]["checksumValue"] = "0" * 64


def glibc_version(doc):
    component(doc, "glibc")["versionInfo"] = "2.36-9"


def purl(doc):
    component(doc, "zlib")["externalRefs"][0]["referenceLocator"] = \
        "pkg:deb/debian/zlib@1.2.13?arch=source"


def pins(lines):
    return [line.replace("7.88.1-10+deb12u15", "7.88.1-10+deb12u14")
            for line in lines]


problems = []
os.makedirs(planted)
for plant in (new_version, bad_licence, dropped, checksum, glibc_version,
              purl, pins):
    doc = json.loads(json.dumps(original))
    pins_file = "scripts/pins"
    if plant is pins:
        pins_file = os.path.join(planted, "pins")
        with open("scripts/pins", encoding="utf-8") as file:
            lines = file.readlines()
        with open(pins_file, "w", encoding="utf-8") as file:
            file.writelines(pins(lines))
    else:
        plant(doc)
        # A namespace that fits the planted content: only the plant differs.
        doc.pop("documentNamespace")
        doc["documentNamespace"] = original["documentNamespace"].rsplit(
            "-", 1)[0] + "-" + hashlib.sha256((json.dumps(
                doc, indent=2, ensure_ascii=False) + "\n").encode()).hexdigest()
    path = os.path.join(planted, name)
    with open(path, "w", encoding="utf-8") as file:
        json.dump(doc, file, indent=2, ensure_ascii=False)
        file.write("\n")
    found = sbom_check.check(path, dist, pins_file, "scripts/release-files",
                             version, epoch)
    if not found:
        problems.append(f"the check passed with {plant.__name__} planted")
    print(f"release-test: planted {plant.__name__}: {len(found)} "
          f"mismatches found, the first: {found[0] if found else 'NONE'}",
          file=sys.stderr)
for problem in problems:
    print(f"release-test: {problem}", file=sys.stderr)
sys.exit(1 if problems else 0)
PY

# Each tarball's listing, exactly.
for linux in "${linux_tarballs[@]}"; do
listing=$(tar -tvzf "$a/$linux.tar.gz" | awk '{print $1, $2, $4, $5, $6}')
expected="drwxr-xr-x 0/0 $stamp $linux/
-rw-r--r-- 0/0 $stamp $linux/COPYING
-rw-r--r-- 0/0 $stamp $linux/LICENSE
-rw-r--r-- 0/0 $stamp $linux/README.md
drwxr-xr-x 0/0 $stamp $linux/complete/
-rw-r--r-- 0/0 $stamp $linux/complete/_robopost
-rw-r--r-- 0/0 $stamp $linux/complete/robopost.bash
-rw-r--r-- 0/0 $stamp $linux/complete/robopost.fish
-rw------- 0/0 $stamp $linux/config.yaml
-rwxr-xr-x 0/0 $stamp $linux/robopost
-rw-r--r-- 0/0 $stamp $linux/robopost.1"
[ "$listing" = "$expected" ] ||
  fail "$linux.tar.gz holds:"$'\n'"$listing"$'\n'"not:"$'\n'"$expected"
done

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
            ("COPYING.txt", "0o100644"), ("LICENSE.txt", "0o100644"),
            ("README.txt", "0o100644"),
            ("config.yaml", "0o100644"), ("robopost.exe", "0o100755"))]
    problems = []
    if listing != expected:
        problems.append(f"listing {listing}, not {expected}")
    with open(exe, "rb") as file:
        if archive.read(f"{top}/robopost.exe") != file.read():
            problems.append("robopost.exe is not the program given")
    for name in ("README.txt", "config.yaml", "COPYING.txt", "LICENSE.txt"):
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

# The static program from each tarball: for its processor, with no
# interpreter and no shared library; it reads the template beside it (no
# webhook yet, so the delivery fails at once), the aarch64 one under qemu.
mkdir "$work/unpacked"
for linux in "${linux_tarballs[@]}"; do
  tar -xzf "$a/$linux.tar.gz" -C "$work/unpacked"
  program=$work/unpacked/$linux/robopost
  case $linux in
    *-x86_64) machine="Advanced Micro Devices X86-64" emulator=() ;;
    *-aarch64) machine=AArch64 emulator=("$(command -v qemu-aarch64-static)") ;;
  esac
  headers=$(readelf --file-header --program-headers --dynamic "$program")
  grep -q "Machine: *$machine\$" <<< "$headers" ||
    fail "the program in $linux.tar.gz: $(grep Machine: <<< "$headers")"
  ! grep -q 'INTERP\|(NEEDED)' <<< "$headers" ||
    fail "the program in $linux.tar.gz is not fully static"
  status=0
  out=$(env -i "${emulator[@]}" "$program" -content hi 2>&1) || status=$?
  [ "$status" -eq 1 ] && [[ $out == *'unsupported protocol scheme ""'* ]] ||
    fail "the program in $linux.tar.gz with its template: status $status, $out"
done

rm -rf "$source_dir/dist"
cp -a "$a" "$source_dir/dist"
log "the release files are identical from both builds; in dist/:"
(cd "$source_dir/dist" && ls -l) >&2
