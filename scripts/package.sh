#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package of robopost (the default, lean build) with
# dpkg-deb, and checks it with lintian.
#
# The program is built with Debian's hardening flags (dpkg-buildflags),
# installed by `cmake --install` into a staging tree under /usr, stripped,
# and packed with: the computed Depends (dpkg-shlibdeps) and adduser, the
# configuration template /etc/robopost/config.yaml as a conffile (mode
# 0640; postinst gives it the system group robopost through
# dpkg-statoverride, postrm takes the override back on purge), the links
# /usr/bin/robopost and /usr/lib/robopost/config.yaml, the manual page,
# copyright, changelog and README.Debian. Lintian's remaining tags are
# explained in packaging/lintian-overrides.
#
# With --arch arm64 it builds the same package for 64-bit ARM: the program
# cross-built (cmake/aarch64-linux-gnu.cmake) against Debian's arm64 OpenSSL
# in a sysroot (scripts/aarch64-sysroot.sh), its Depends computed from that
# sysroot's package database.
#
# usage: package.sh [--arch arm64] [OUTPUT_DIRECTORY]   (default
#        build-package); prints the path of the .deb on its last line
set -euo pipefail
usage="usage: package.sh [--arch arm64] [OUTPUT_DIRECTORY]"
source "$(dirname "$0")/lib.sh"
architecture=$(dpkg --print-architecture)
if [ "${1:-}" = --arch ]; then
  [ $# -ge 2 ] || usage_error "--arch needs an architecture"
  architecture=$2
  shift 2
fi
one_operand_at_most "$@"
out=$(realpath -m "${1:-build-package}")

BOOTSTRAP_EXTRA="lintian ${BOOTSTRAP_EXTRA:-}" bash scripts/bootstrap.sh

version=$(project_version)
changelog_version=$(sed -n '1s/^robopost (\([^)]*\)).*/\1/p' packaging/changelog)
[ "$version" = "$changelog_version" ] ||
  fail "CMakeLists.txt says $version, packaging/changelog $changelog_version"
cross=()
strip=strip
shlibdeps=()
case $architecture in
  "$(dpkg --print-architecture)") ;;
  arm64)
    sysroot=$(bash scripts/aarch64-sysroot.sh)
    cross=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/aarch64-linux-gnu.cmake"
           -DROBOPOST_AARCH64_SYSROOT="$sysroot")
    strip=aarch64-linux-gnu-strip
    shlibdeps=(--admindir="$sysroot/var/lib/dpkg"
               -l"$sysroot/usr/lib/aarch64-linux-gnu"
               -l"$sysroot/lib/aarch64-linux-gnu")
    # dpkg-buildflags and dpkg-shlibdeps: for the arm64 host.
    export DEB_HOST_ARCH=arm64
    ;;
  *) log "no build for the architecture '$architecture' (arm64 or this machine's)"
     exit 2 ;;
esac
# File times and the archive's from the changelog's last entry: the same
# sources give the same package.
SOURCE_DATE_EPOCH=$(source_date_epoch)
export SOURCE_DATE_EPOCH

build=$out/build
stage=$out/stage
rm -rf "$stage"
mkdir -p "$build" "$stage"
# Debian's flags for a package: -O2, stack protector, fortified calls,
# format checks, full RELRO. dpkg-buildflags maps the source directory away.
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS) -Wl,-z,now"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_INSTALL_PREFIX=/usr -DROBOPOST_TESTS=OFF -DROBOPOST_WERROR=ON \
      "${cross[@]}" >/dev/null
cmake --build "$build" -j"$jobs" --target robopost >/dev/null
DESTDIR=$stage cmake --install "$build" >/dev/null

doc=$stage/usr/share/doc/robopost
"$strip" --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$stage/usr/lib/robopost/robopost"
gzip -9n "$stage/usr/share/man/man1/robopost.1" "$doc/README.md"
install -m 0644 packaging/copyright packaging/README.Debian "$doc/"
gzip -9nc packaging/changelog > "$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
mkdir -p "$stage/usr/share/lintian/overrides"
install -m 0644 packaging/lintian-overrides \
  "$stage/usr/share/lintian/overrides/robopost"

# dpkg-shlibdeps reads the package's name from a debian/control.
mkdir -p "$out/shlibs/debian"
printf 'Source: robopost\n\nPackage: robopost\nArchitecture: any\n' \
  > "$out/shlibs/debian/control"
depends=$(cd "$out/shlibs" &&
          dpkg-shlibdeps "${shlibdeps[@]}" -O \
            -e"$stage/usr/lib/robopost/robopost" 2>/dev/null |
          sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
  log "dpkg-shlibdeps found no dependencies"
  exit 1
fi

mkdir -p "$stage/DEBIAN"
cat > "$stage/DEBIAN/control" <<EOF
Package: robopost
Version: $version
Architecture: $architecture
Maintainer: robopost developers <robopost@example.org>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends, adduser
Section: net
Priority: optional
Description: post one message to a group-chat robot's webhook
 robopost takes a message (text, link card or markdown) from flags or
 from piped standard input, signs the request with the robot's secret
 (a timestamp and an HMAC-SHA256 signature) and posts it as JSON in one
 HTTP request, over http or https (HTTP/2), through proxies from the
 environment. It prints the signed address and the service's reply.
 .
 The webhook and the secret are read from /etc/robopost/config.yaml.
EOF
printf '/etc/robopost/config.yaml\n' > "$stage/DEBIAN/conffiles"
install -m 0755 packaging/postinst packaging/postrm "$stage/DEBIAN/"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' |
   LC_ALL=C sort | xargs md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" \
  "$stage/DEBIAN/md5sums"
find "$stage" -exec touch --no-dereference -d "@$SOURCE_DATE_EPOCH" {} +

deb=$out/robopost_${version}_$architecture.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
log "built $deb; its files:"
dpkg-deb --contents "$deb" >&2

# Lintian as the archive would run it; any error or warning fails.
log "lintian:"
lintian --info --display-info --fail-on error,warning "$deb" >&2
printf '%s\n' "$deb"
