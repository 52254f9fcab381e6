#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian package with dpkg -i and uses it as its users would,
# each as a real account made here (and deleted after): root posts with the
# configuration in /etc/robopost (no -conf: found through
# /usr/lib/robopost/config.yaml); a member of the system group robopost
# posts the same way, the signature valid and the secret never printed; an
# account outside the group is refused (exit 2, nothing sent). Then, on
# real installs: `dpkg -i` of the package again keeps the edited conffile,
# its owner, mode and an admin's own statoverride; `dpkg -r` keeps the
# group, the file and the override; `dpkg --purge` removes the file and the
# package's override, and keeps the group and an admin's override. Checks
# that `man robopost` renders and that the completions are in place.
# Needs root; refuses to touch a robopost that is installed already.
#
# With --root TARBALL (a Debian root of the package's architecture, as
# scripts/aarch64-root.sh packs it for arm64) the same test runs inside a
# fresh copy of that root instead of on this machine, its programs under
# qemu-aarch64-static through a private binfmt_misc
# (scripts/aarch64-namespace.py); the receiver stays here, on the loopback
# both share. That root has no man, so there the page is only checked to
# be in place (this machine's run renders the same file).
#
# usage: package-test.sh [--root TARBALL] DEB
set -euo pipefail
log() { printf 'package-test: %s\n' "$*" >&2; }
fail() { log "$*"; exit 1; }
expect() {  # what, found, expected
  [ "$2" = "$3" ] || fail "$1: '$2', not '$3'"
}
root_tarball=
if [ "${1:-}" = --root ] && [ $# -ge 2 ]; then
  root_tarball=$(realpath "$2")
  shift 2
fi
if [ $# -ne 1 ] || [[ $1 == -* ]]; then
  echo "usage: package-test.sh [--root TARBALL] DEB" >&2
  exit 2
fi
deb=$(realpath "$1")
cd "$(dirname "$0")/.."
# Set inside the root: the directory the receiver outside it writes to.
outside_work=${ROBOPOST_PACKAGE_TEST_WORK:-}

config=/etc/robopost/config.yaml
member=robopost-test-member
outsider=robopost-test-outsider
[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg -i, useradd)"
receiver_pid=
start_receiver() {  # the secret in $work/secret, its port in $work/port
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' | sed 's/^/SEC/' \
    > "$work/secret"
  python3 tests/e2e/receiver.py serve "$work/secret" "$work/port" \
    > "$work/received" 2>&1 &
  receiver_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  [ -s "$work/port" ] || fail "the receiver did not start"
}

# The package as built, read with dpkg-deb (once, outside any root): its
# Depends, conffile and links, and a program for its architecture that
# links Debian's shared OpenSSL.
if [ -z "$outside_work" ]; then
  architecture=$(dpkg-deb -f "$deb" Architecture)
  depends=$(dpkg-deb -f "$deb" Depends)
  for wanted in 'libc6 \(>= 2\.[0-9]+\)' 'libssl3 \(>= 3\.[0-9.]+\)' adduser; do
    grep -Eq "(^|, )$wanted(,|\$)" <<< "$depends" ||
      fail "Depends ($depends) names no ${wanted//\\/}"
  done
  expect "the conffiles" "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" \
    "$config"
  contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6, $7, $8}')
  for entry in "lrwxrwxrwx root/root ./usr/bin/robopost -> ../lib/robopost/robopost" \
               "lrwxrwxrwx root/root ./usr/lib/robopost/config.yaml -> $config" \
               "-rw-r----- root/root .$config  " \
               "-rwxr-xr-x root/root ./usr/lib/robopost/robopost  "; do
    grep -qxF -- "$entry" <<< "$contents" || fail "the package holds no '$entry'"
  done
  declare -A machine=([amd64]="Advanced Micro Devices X86-64" [arm64]=AArch64)
  program=$(mktemp)
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/robopost/robopost > "$program"
  headers=$(readelf --file-header --dynamic "$program" 2>&1)
  rm -f "$program"
  grep -q "Machine: *${machine[$architecture]:-?}\$" <<< "$headers" ||
    fail "the program is not one for $architecture: $(grep Machine: <<< "$headers")"
  grep -q 'Shared library: \[libssl\.so\.3\]' <<< "$headers" ||
    fail "the program does not link Debian's libssl.so.3"
fi

if [ -n "$root_tarball" ]; then
  # This script again, in a fresh copy of the root, with the receiver here.
  work=$(mktemp -d)
  chmod 0755 "$work"
  trap '[ -z "$receiver_pid" ] || kill "$receiver_pid"; rm -rf "$work"' EXIT
  root=$work/root
  mkdir "$root"
  zstd -dc "$root_tarball" | tar --numeric-owner -xf - -C "$root"
  mkdir -p "$root$work" "$root/robopost-src"
  cp "$deb" "$root/robopost.deb"
  start_receiver
  enter='mount --rbind /proc "$0/proc" && mount --bind "$1" "$0$1" &&
         mount --bind "$2" "$0/robopost-src" && exec chroot "$0" env -i \
         PATH=/usr/sbin:/usr/bin:/sbin:/bin ROBOPOST_PACKAGE_TEST_WORK="$1" \
         bash /robopost-src/scripts/package-test.sh /robopost.deb'
  python3 scripts/aarch64-namespace.py sh -c "$enter" "$root" "$work" "$PWD"
  exit
fi

if dpkg-query -W -f='${Status}' robopost 2>/dev/null | grep -q installed ||
   [ -e /etc/robopost ] || [ -e /usr/bin/robopost ] ||
   dpkg-statoverride --list "$config" >/dev/null; then
  fail "robopost is installed on this machine already; remove it first"
fi
for account in "$member" "$outsider"; do
  ! getent passwd "$account" >/dev/null ||
    fail "the account $account exists already"
done
# The group is the package's to make; one left by an earlier run of this
# test is removed again at the end, one of the machine's stays.
group_was_here=0
getent group robopost >/dev/null && group_was_here=1

if [ -n "$outside_work" ]; then
  work=$outside_work
else
  work=$(mktemp -d)
  chmod 0755 "$work"
fi
cleanup() {
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null &&
    wait "$receiver_pid" 2>/dev/null
  dpkg --purge robopost >/dev/null 2>&1 || true
  dpkg-statoverride --remove "$config" >/dev/null 2>&1 || true
  for account in "$member" "$outsider"; do
    userdel "$account" >/dev/null 2>&1 || true
  done
  [ "$group_was_here" -eq 1 ] || groupdel robopost >/dev/null 2>&1 || true
  [ -n "$outside_work" ] || rm -rf "$work"
}
trap cleanup EXIT

override() { dpkg-statoverride --list "$config" || true; }
# Runs the installed robopost as ACCOUNT (root: as root) from /, with an
# environment of its own; its streams in $work/NAME.out and .err, its exit
# status in $status.
run_as() {  # account, name, robopost's arguments
  local account=$1 name=$2
  shift 2
  local start=(env -i PATH=/usr/bin:/bin)
  [ "$account" = root ] || start=(runuser -u "$account" -- "${start[@]}")
  status=0
  (cd / && "${start[@]}" robopost "$@") \
    > "$work/$name.out" 2> "$work/$name.err" < /dev/null || status=$?
}
requests() { grep -c '^received:' "$work/received" || true; }
# A delivery the receiver has seen signed with the secret, whose echo line
# was printed, and whose output holds no secret.
expect_delivered() {  # name, requests expected by now
  expect "$1: exit status" "$status" 0
  grep -q '^传参: http://127.0.0.1:.*&timestamp=[0-9]*&sign=' "$work/$1.out" ||
    fail "$1: no echo line: $(cat "$work/$1.out" "$work/$1.err")"
  for _ in $(seq 50); do
    [ "$(grep -c 'signature:' "$work/received" || true)" -ge "$2" ] && break
    sleep 0.1
  done
  expect "$1: requests received" "$(requests)" "$2"
  expect "$1: signatures" "$(grep 'signature:' "$work/received" | sort -u)" \
    "  signature: valid"
  if grep -qF "$(cat "$work/secret")" "$work/$1.out" "$work/$1.err"; then
    fail "$1: the secret was printed"
  fi
}

# --- A first install --------------------------------------------------------
dpkg -i "$deb" >/dev/null
[ "$(readlink /usr/bin/robopost)" = ../lib/robopost/robopost ] ||
  fail "/usr/bin/robopost is not the relative link to the program"
[ "$(readlink /usr/lib/robopost/config.yaml)" = "$config" ] ||
  fail "/usr/lib/robopost/config.yaml is not a link to /etc/robopost"
dpkg-query -W -f='${Conffiles}\n' robopost | grep -q "^ $config " ||
  fail "$config is not a conffile"
dpkg-query -W -f='${Depends}\n' robopost | grep -qw adduser ||
  fail "the package does not depend on adduser"
getent group robopost >/dev/null || fail "no group robopost after installing"
expect "the override" "$(override)" "root robopost 640 $config"
expect "$config" "$(stat -c '%a %U %G' "$config")" "640 root robopost"
for file in /usr/share/bash-completion/completions/robopost \
            /usr/share/zsh/vendor-completions/_robopost \
            /usr/share/fish/vendor_completions.d/robopost.fish \
            /usr/share/doc/robopost/README.Debian; do
  [ -f "$file" ] || fail "no $file"
done

# The template as shipped: no webhook, so the delivery fails at once.
run_as root template -content hi
[ "$status" -eq 1 ] && grep -q 'unsupported protocol scheme ""' "$work/template.out" ||
  fail "the template run: status $status, $(cat "$work/template.out")"

# --- Posting: root, a member of the group, an outsider ---------------------
[ -n "$outside_work" ] || start_receiver
# The admin's edit: the webhook and the secret.
printf 'webhook: "http://127.0.0.1:%s/robot/send?access_token=pkg"\nsecret: "%s"\n' \
  "$(cat "$work/port")" "$(cat "$work/secret")" > "$config"
cp "$config" "$work/edited"

status=0
printf '# Installed\n\n- from the package\n' |
  env -i PATH=/usr/bin:/bin robopost -type markdown -title Installed \
  > "$work/root.out" 2> "$work/root.err" || status=$?
expect_delivered root 1
grep -q '"title":"Installed"' "$work/received" ||
  fail "the receiver got: $(cat "$work/received")"

useradd --no-create-home --shell /usr/sbin/nologin "$member"
useradd --no-create-home --shell /usr/sbin/nologin "$outsider"
adduser --quiet "$member" robopost
run_as "$member" member -content "from a member of robopost"
expect_delivered member 2
grep -q '"content":"from a member of robopost"' "$work/received" ||
  fail "the member's message did not arrive: $(cat "$work/received")"
log "what the member saw (exit $status):"
cat "$work/member.out" "$work/member.err" >&2

run_as "$outsider" outsider -content "from outside"
expect "the outsider" "$status|$(cat "$work/outsider.out")|$(cat "$work/outsider.err")" \
  "2||open /usr/lib/robopost/config.yaml: Permission denied"
sleep 0.5
expect "requests after the outsider's try" "$(requests)" 2

# The manual page, as a user reads it.
if [ -n "$outside_work" ]; then
  zcat /usr/share/man/man1/robopost.1.gz | grep -q '^\.SH EXIT STATUS' ||
    fail "no manual page in place"
else
  MANWIDTH=80 man robopost 2> "$work/man-err" > "$work/man" ||
    fail "man robopost: $(cat "$work/man-err")"
  grep -q 'robopost - post one message' "$work/man" &&
    grep -q '^EXIT STATUS' "$work/man" || fail "man robopost rendered: $(head "$work/man")"
  [ ! -s "$work/man-err" ] || fail "man robopost: $(cat "$work/man-err")"
fi

# --- Installing again, with the package's override, then an admin's --------
installed() {  # the configuration's bytes, owner, mode and override
  cmp -s "$config" "$work/edited" || fail "$1: the edited configuration changed"
  expect "$1: $config" "$(stat -c '%a %U %G' "$config")" "$2"
  expect "$1: the override" "$(override)" "$3"
}
dpkg -i "$deb" < /dev/null >/dev/null
installed "installed again" "640 root robopost" "root robopost 640 $config"
# An admin's own choice: readable by the group adm only.
dpkg-statoverride --remove "$config"
dpkg-statoverride --update --add root adm 0440 "$config"
dpkg -i "$deb" < /dev/null >/dev/null
installed "installed again over an admin's override" "440 root adm" \
  "root adm 440 $config"

# --- Removing and purging, with the admin's override -----------------------
dpkg -r robopost >/dev/null
[ ! -e /usr/bin/robopost ] && [ ! -e /usr/lib/robopost ] ||
  fail "dpkg -r left the program"
installed "removed" "440 root adm" "root adm 440 $config"
getent group robopost >/dev/null || fail "dpkg -r took the group"
dpkg --purge robopost >/dev/null
[ ! -e /etc/robopost ] || fail "dpkg --purge left /etc/robopost"
expect "purged: the admin's override" "$(override)" "root adm 440 $config"
getent group robopost >/dev/null || fail "dpkg --purge took the group"

# --- Again with the package's own override: purging takes it ---------------
dpkg-statoverride --remove "$config"
dpkg -i "$deb" >/dev/null
expect "installed with the group there" "$(override)" "root robopost 640 $config"
dpkg -r robopost >/dev/null
expect "removed: the override" "$(override)" "root robopost 640 $config"
[ -f "$config" ] || fail "dpkg -r took the configuration"
dpkg --purge robopost >/dev/null
[ ! -e /etc/robopost ] || fail "dpkg --purge left /etc/robopost"
expect "purged: the package's override" "$(override)" ""
getent group robopost >/dev/null || fail "dpkg --purge took the group"
log "installed; root and a member of robopost posted, an outsider was refused;"
log "installed again, removed and purged, keeping what they should"
