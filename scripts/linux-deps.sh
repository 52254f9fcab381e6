#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the lean libcurl that robopost links by default on Linux
# (ROBOPOST_CURL=bundled), and prints the prefix that holds it.
#
# curl, nghttp2, zlib and libyaml come as Debian source packages at the
# versions pinned in scripts/pins (the `bundled` set; fetched by
# scripts/dependencies.sh, the machinery the Windows build uses too) and
# are built as static libraries: curl for http and https only, with the
# system's shared OpenSSL (so its security updates reach the program),
# nghttp2 and zlib; every other protocol, IDN,
# PSL, brotli, zstd, GSS-API, SSH, RTMP, LDAP and NTLM are left out. The
# threaded resolver stays. Its default trust is Debian's: the bundle
# /etc/ssl/certs/ca-certificates.crt and the directory /etc/ssl/certs.
#
# The result lands in a prefix of the cache (ROBOPOST_LINUX_CACHE, default
# ~/.cache/robopost-linux) named for what builds it: the pins, this script
# and what it sources, and the toolchain (the compiler, the libssl-dev it
# is built against; for the static set libc6-dev). A later run only prints
# it. The build is reproducible: two caches in different directories hold
# identical libraries.
#
# With --static it builds the `static` set, for the fully static program
# (ROBOPOST_CURL=static), into a prefix of its own: OpenSSL too, as static
# libraries at security level 2 (the level Debian's configuration sets; no
# openssl.cnf is read by default), and curl with no default trust at all
# (the program finds the system's roots itself where it runs; OpenSSL's
# compiled-in directories are the build host's). The default set and its
# prefix are the same with or without this set beside it.
#
# With --target aarch64 it cross-builds either set for 64-bit ARM Linux
# (cmake/aarch64-linux-gnu.cmake's compiler), into prefixes whose names say
# the target, from the same pins. The default set needs --sysroot DIR, a
# tree of Debian's arm64 OpenSSL, whose headers curl is built against.
#
# Never installs anything: a missing tool is named (scripts/bootstrap.sh
# installs them). Paths are the source tree's.
#
# usage: linux-deps.sh [--static] [--target aarch64 [--sysroot DIR]]
#                      [--prefix-only]
#   the prefix on standard output, the log on standard error;
#   --prefix-only  fetches the sources but builds nothing (the prefix's name
#                  is all it prints)
set -euo pipefail
usage="usage: linux-deps.sh [--static] [--target aarch64 [--sysroot DIR]] [--prefix-only]"
log_tag=linux-deps
source "$(dirname "$0")/lib.sh"
set_name=bundled
prefix_only=0
target=
sysroot=
while [ $# -gt 0 ]; do
  case $1 in
    --static) set_name=static; shift ;;
    --prefix-only) prefix_only=1; shift ;;
    --target) [ "${2:-}" = aarch64 ] || usage_error "--target takes aarch64"
              target=$2; shift 2 ;;
    --sysroot) [ -n "${2:-}" ] || usage_error "--sysroot needs a directory"
               sysroot=$2; shift 2 ;;
    *) usage_error "unknown option $1" ;;
  esac
done
[ -z "$target" ] || [ "$set_name" = static ] || [ -n "$sysroot" ] ||
  usage_error "--target $target needs --sysroot or --static"
cache=${ROBOPOST_LINUX_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/robopost-linux}
source scripts/dependencies.sh
read_pins "$set_name"

compiler=cc
cross=()
recipe=(scripts/linux-deps.sh)
if [ "$target" = aarch64 ]; then
  compiler=aarch64-linux-gnu-gcc
  cross=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/aarch64-linux-gnu.cmake"
         -DCMAKE_CROSSCOMPILING_EMULATOR=)
  recipe+=(cmake/aarch64-linux-gnu.cmake)
fi
need_tools "$compiler" cmake
if [ -n "$sysroot" ]; then
  [ -f "$sysroot/usr/include/openssl/ssl.h" ] ||
    fail "$sysroot holds no OpenSSL headers"
elif [ "$set_name" = bundled ]; then
  [ -f /usr/include/openssl/ssl.h ] ||
    fail "OpenSSL's headers are needed (libssl-dev; scripts/bootstrap.sh)"
fi

mkdir -p "$cache"
fetch_sources
toolchain="$("$compiler" --version | head -n 1)
$(cmake --version | head -n 1)"
if [ "$set_name" = static ] && [ -n "$target" ]; then
  toolchain+=$'\n'"libc6-dev-arm64-cross $(package_version libc6-dev-arm64-cross)"
elif [ "$set_name" = static ]; then
  toolchain+=$'\n'"libc6-dev $(package_version libc6-dev)"
elif [ -n "$sysroot" ]; then
  # The sysroot's own package database says which libssl-dev it holds.
  toolchain+=$'\n'"libssl-dev:arm64 $(dpkg-query --admindir="$sysroot/var/lib/dpkg" \
    -W -f='${Version}' libssl-dev)"
else
  toolchain+=$'\n'"libssl-dev $(package_version libssl-dev)"
fi
set_prefix "$set_name${target:+-$target}" "$toolchain" "${recipe[@]}"
start_build "$prefix_only" dpkg-parsechangelog make

# Where the sources and the prefix were must not show in the libraries
# (reproducible builds). Position-independent, for a PIE program, and
# hardened as Debian builds its own packages.
flags="-O2 -fPIC -fstack-protector-strong -D_FORTIFY_SOURCE=2 \
-ffile-prefix-map=$work=/robopost-deps -ffile-prefix-map=$prefix=/robopost-deps/prefix"
common=("${cmake_static[@]}" -DCMAKE_C_FLAGS_RELEASE="$flags -DNDEBUG"
        -DCMAKE_INSTALL_LIBDIR=lib "${cross[@]}")

# zlib's own script, static only: libz.a, its headers and zlib.pc.
# Its script takes the cross tools from CHOST.
(cd "$work/zlib" &&
 quietly zlib-configure env CFLAGS="$flags" ${target:+CHOST=$target-linux-gnu} \
   ./configure --static \
   --prefix="$prefix" --libdir="$prefix/lib" &&
 quietly zlib-build make -j"$jobs" libz.a &&
 quietly zlib-install make install)

cmake_library libyaml "${common[@]}"

cmake_library nghttp2 "${common[@]}" \
  "${nghttp2_library_only[@]}"

# The system's OpenSSL, or for the static set one built here: static
# libraries only, no loadable modules or engines (nothing to load from
# the build host's directories), and none of what an https client never
# uses: the legacy provider and its algorithms, SRP, certificate
# transparency, OCSP, CMS, time stamps, CMP, compression, DSA, binary
# curves, DTLS, external PSKs, NPN, async jobs, the console UI. Each is
# code, names and error strings set up at every start; TLS 1.2 and 1.3
# with the usual suites (AES-GCM, AES-CBC, ChaCha20-Poly1305, ECDHE and
# DHE, RSA and ECDSA) stay. Its configuration file is looked for as
# /etc/ssl/openssl.cnf, where most distributions keep it; a missing one
# is no error. Its default security level is 2, as Debian's configuration
# sets it (no RSA or DH keys under 2048 bits, no SHA-1 signatures), where
# none is read. Its build information (compiler flags, date) is fixed so
# that builds in other directories are identical.
openssl=(-DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
         -DCURL_CA_PATH=/etc/ssl/certs)
curl_flags=-DNGHTTP2_STATICLIB
if [ -n "$sysroot" ]; then
  # The sysroot's OpenSSL, as the arm64 system will have it (its flags
  # from the toolchain give way to curl's own, so they are repeated).
  openssl+=(-DROBOPOST_AARCH64_SYSROOT="$sysroot")
  curl_flags+=" -idirafter $sysroot/usr/include/aarch64-linux-gnu"
fi
if [ "$set_name" = static ]; then
  # OpenSSL builds in its own tree from relative names, so its flags need
  # no directory maps (they would show: it keeps its flags as text). It
  # keeps its prefix too (the directories of engines and modules, which
  # this build has none of), so it is configured for a fixed one and
  # installed into the real one.
  openssl_epoch=$(source_epoch "$work/openssl")
  openssl_target=(linux-x86_64)
  if [ "$target" = aarch64 ]; then
    openssl_target=(linux-aarch64 --cross-compile-prefix=aarch64-linux-gnu-)
  fi
  (cd "$work/openssl" &&
   quietly openssl-configure ./Configure "${openssl_target[@]}" no-shared no-module \
     no-dso no-engine no-tests no-legacy no-idea no-seed no-rc2 no-rc4 \
     no-rc5 no-md4 no-mdc2 no-whirlpool no-bf no-cast no-camellia \
     no-aria no-sm2 no-sm3 no-sm4 no-rmd160 no-siphash no-siv no-ocb \
     no-scrypt no-gost no-srp no-ct no-ocsp no-cms no-ts no-cmp no-comp \
     no-dsa no-ec2m no-dtls no-srtp no-nextprotoneg no-psk no-async \
     no-ui-console -DOPENSSL_TLS_SECURITY_LEVEL=2 \
     -O2 -fPIC -fstack-protector-strong \
     -D_FORTIFY_SOURCE=2 -DNDEBUG \
     --prefix=/robopost-deps/prefix --libdir=lib --openssldir=/etc/ssl &&
   quietly openssl-build env SOURCE_DATE_EPOCH="$openssl_epoch" \
     make -j"$jobs" build_libs &&
   quietly openssl-install make install_dev DESTDIR="$work/openssl-stage")
  cp -r "$work/openssl-stage/robopost-deps/prefix/." "$prefix/"
  sed -i "s|^prefix=.*|prefix=$prefix|" "$prefix"/lib/pkgconfig/{libcrypto,libssl,openssl}.pc
  # Named whole: a cross build searches its own root only.
  openssl=(-DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=TRUE
           -DOPENSSL_INCLUDE_DIR="$prefix/include"
           -DOPENSSL_SSL_LIBRARY="$prefix/lib/libssl.a"
           -DOPENSSL_CRYPTO_LIBRARY="$prefix/lib/libcrypto.a"
           -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none)
fi

cmake_library curl "${common[@]}" \
  -DCMAKE_C_FLAGS="$curl_flags" \
  -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON \
  -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
  -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
  -DCURL_ZLIB=ON -DZLIB_LIBRARY="$prefix/lib/libz.a" \
  -DZLIB_INCLUDE_DIR="$prefix/include" \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_DOH=ON \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_LIBPSL=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF -DUSE_LIBRTMP=OFF -DENABLE_ARES=OFF \
  -DENABLE_THREADED_RESOLVER=ON -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
  "${openssl[@]}" -DCURL_CA_FALLBACK=OFF \
  -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF

check_curl_features "$prefix" "SSL HTTP2 libz AsynchDNS IPv6 HTTPS-proxy" \
  "IDN PSL brotli zstd GSS-API Kerberos SPNEGO NTLM NTLM_WB HTTP3 TLS-SRP"

# Static libraries only, and a curl with no default trust.
if [ "$set_name" = static ]; then
  ! compgen -G "$prefix/lib/*.so*" >/dev/null ||
    fail "the static set holds shared libraries:" "$prefix"/lib/*.so*
  ! grep -rlF -e "$work" -e "$prefix" "$prefix/lib"/*.a ||
    fail "the libraries above hold the build's directories"
  ! grep -q '^#define CURL_CA_\(BUNDLE\|PATH\) ' "$work/curl-build/lib/curl_config.h" ||
    fail "curl was built with a default trust:" \
      "$(grep 'CURL_CA_' "$work/curl-build/lib/curl_config.h")"
  # The OpenSSL that was fetched is the one built.
  upstream=${versions[openssl]%-*}
  grep -q "^# *define OPENSSL_VERSION_TEXT \"OpenSSL ${upstream//./\\.} " \
       "$prefix/include/openssl/opensslv.h" ||
    fail "the static set's OpenSSL is not $upstream:" \
      "$(grep 'define OPENSSL_VERSION_TEXT' "$prefix/include/openssl/opensslv.h")"
fi

finish_build
