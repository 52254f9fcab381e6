#!/usr/bin/env bash
# Installs the Debian package with dpkg -i, runs the installed robopost
# against the local receiver with its configuration in /etc/robopost (no
# -conf: found through /usr/lib/robopost/config.yaml), checks that
# `man robopost` renders, then removes and purges the package again.
# Needs root; refuses to touch a robopost that is installed already.
#
# usage: package-test.sh DEB
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(realpath "$1")
fail() { printf 'package-test: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg -i)"
if dpkg-query -W -f='${Status}' robopost 2>/dev/null | grep -q installed ||
   [ -e /etc/robopost ] || [ -e /usr/bin/robopost ]; then
  fail "robopost is installed on this machine already; remove it first"
fi

work=$(mktemp -d)
receiver_pid=
cleanup() {
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null &&
    wait "$receiver_pid" 2>/dev/null
  dpkg --purge robopost >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

dpkg -i "$deb" >/dev/null
[ "$(readlink /usr/bin/robopost)" = ../lib/robopost/robopost ] ||
  fail "/usr/bin/robopost is not the relative link to the program"
[ "$(readlink /usr/lib/robopost/config.yaml)" = /etc/robopost/config.yaml ] ||
  fail "/usr/lib/robopost/config.yaml is not a link to /etc/robopost"
[ "$(stat -c '%a %U %G' /etc/robopost/config.yaml)" = "640 root root" ] ||
  fail "/etc/robopost/config.yaml: $(stat -c '%a %U %G' /etc/robopost/config.yaml)"
dpkg-query -W -f='${Conffiles}\n' robopost |
  grep -q '^ /etc/robopost/config.yaml ' ||
  fail "/etc/robopost/config.yaml is not a conffile"

# The template as shipped: no webhook, so the delivery fails at once.
status=0
env -i PATH=/usr/bin:/bin robopost -content hi > "$work/out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q 'unsupported protocol scheme ""' "$work/out" ||
  fail "the template run: status $status, $(cat "$work/out")"

# A delivery with the configuration in /etc and none on the command line.
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' | sed 's/^/SEC/' \
  > "$work/secret"
python3 tests/e2e/receiver.py serve "$work/secret" "$work/port" \
  > "$work/received" 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || fail "the receiver did not start"
printf 'webhook: "http://127.0.0.1:%s/robot/send?access_token=pkg"\nsecret: "%s"\n' \
  "$(cat "$work/port")" "$(cat "$work/secret")" > /etc/robopost/config.yaml
status=0
printf '# Installed\n\n- from the package\n' |
  env -i PATH=/usr/bin:/bin robopost -type markdown -title Installed \
  > "$work/out" 2> "$work/err" || status=$?
[ "$status" -eq 0 ] || fail "the delivery: status $status, $(cat "$work/out" "$work/err")"
grep -q '^传参: http://127.0.0.1:.*&timestamp=[0-9]*&sign=' "$work/out" ||
  fail "no echo line: $(cat "$work/out")"
for _ in $(seq 50); do grep -q 'signature:' "$work/received" && break; sleep 0.1; done
grep -q 'signature: valid' "$work/received" &&
  grep -q '"title":"Installed"' "$work/received" ||
  fail "the receiver got: $(cat "$work/received")"
if grep -qF "$(cat "$work/secret")" "$work/out" "$work/err"; then
  fail "the secret was printed"
fi

# The manual page, as a user reads it.
MANWIDTH=80 man robopost 2> "$work/man-err" > "$work/man" ||
  fail "man robopost: $(cat "$work/man-err")"
grep -q 'robopost - post one message' "$work/man" &&
  grep -q '^EXIT STATUS' "$work/man" || fail "man robopost rendered: $(head "$work/man")"
[ ! -s "$work/man-err" ] || fail "man robopost: $(cat "$work/man-err")"

# Removal keeps the edited configuration; purging takes it too.
dpkg -r robopost >/dev/null
[ ! -e /usr/bin/robopost ] && [ ! -e /usr/lib/robopost ] ||
  fail "dpkg -r left the program"
[ -f /etc/robopost/config.yaml ] || fail "dpkg -r took the edited configuration"
dpkg --purge robopost >/dev/null
[ ! -e /etc/robopost ] || fail "dpkg --purge left /etc/robopost"
echo "package-test: installed, delivered, man page shown, removed and purged"
