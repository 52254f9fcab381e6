#!/usr/bin/env bash
# Builds the lean libcurl that robopost links by default on Linux
# (ROBOPOST_CURL=bundled), and prints the prefix that holds it.
#
# curl, nghttp2, zlib and libyaml come as Debian source packages at the
# versions pinned below (fetched by scripts/dependencies.sh, the machinery
# the Windows leg uses too) and are built as static libraries: curl for
# http and https only, with the system's shared OpenSSL (so its security
# updates reach the program), nghttp2 and zlib; every other protocol, IDN,
# PSL, brotli, zstd, GSS-API, SSH, RTMP, LDAP and NTLM are left out. The
# threaded resolver stays. Its default trust is Debian's: the bundle
# /etc/ssl/certs/ca-certificates.crt and the directory /etc/ssl/certs.
#
# The result lands once per pinned set and recipe in a versioned prefix of
# the cache (ROBOPOST_LINUX_CACHE, default ~/.cache/robopost-linux); a later
# run only prints it. The build is reproducible: two caches in different
# directories hold identical libraries.
#
# With --static it builds the set for the fully static program
# (ROBOPOST_CURL=static) into a prefix of its own: OpenSSL too, from its
# pinned Debian source package, as static libraries, and curl with no
# default trust at all (the program finds the system's roots itself where
# it runs; OpenSSL's compiled-in directories are the build host's). The
# default set and its prefix are the same with or without this set beside
# it.
#
# With --target aarch64 it cross-builds either set for 64-bit ARM Linux
# (cmake/aarch64-linux-gnu.cmake's compiler), into prefixes whose names say
# the target. The default set needs --sysroot DIR, a tree of Debian's arm64
# OpenSSL (scripts/aarch64-sysroot.sh), whose headers curl is built against.
#
# usage: linux-deps.sh [--static] [--target aarch64 [--sysroot DIR]]
#        the prefix on standard output, the log on standard error
set -euo pipefail
usage="usage: linux-deps.sh [--static] [--target aarch64 [--sysroot DIR]]"
static=0
target=
sysroot=
while [ $# -gt 0 ]; do
  case $1 in
    --static) static=1; shift ;;
    --target) [ "${2:-}" = aarch64 ] || { echo "$usage" >&2; exit 2; }
              target=$2; shift 2 ;;
    --sysroot) [ -n "${2:-}" ] || { echo "$usage" >&2; exit 2; }
               sysroot=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if [ -n "$target" ] && [ "$static" -eq 0 ] && [ -z "$sysroot" ]; then
  echo "linux-deps: --target $target needs --sysroot or --static" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
source_dir=$PWD
jobs=${ROBOPOST_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -le 8 ] || jobs=8
cache=${ROBOPOST_LINUX_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/robopost-linux}

# zlib stays at bookworm's release: its one update (+deb12u1) fixes minizip,
# which is not part of the library.
dependencies=(
  "curl 7.88.1-10+deb12u15 7.88.1-10+deb12u"
  "nghttp2 1.52.0-1+deb12u3 1.52.0-1+deb12u"
  "zlib 1:1.2.13.dfsg-1 1:1.2.13.dfsg-1"
  "libyaml 0.2.5-1 0.2.5-1"
)
# OpenSSL for the static set only: the default build links the system's.
# Debian's stable release takes OpenSSL's 3.0 (long-term) updates whole, so
# its family is the 3.0 series.
if [ "$static" -eq 1 ]; then
  dependencies+=("openssl 3.0.20-1~deb12u2 3.0.")
fi
# Bump when the way the dependencies are built changes (static_recipe: the
# static set's).
recipe=1
static_recipe=3

log_tag=linux-deps
source "$source_dir/scripts/dependencies.sh"

cross=()
tools=(dpkg-source cc cmake make)
if [ "$target" = aarch64 ]; then
  cross=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/aarch64-linux-gnu.cmake"
         -DCMAKE_CROSSCOMPILING_EMULATOR=)
  tools+=(aarch64-linux-gnu-gcc)
fi
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    log "$tool is needed (scripts/bootstrap.sh installs it)"
    exit 1
  fi
done
if [ -n "$sysroot" ] && [ ! -f "$sysroot/usr/include/openssl/ssl.h" ]; then
  log "$sysroot holds no OpenSSL headers (scripts/aarch64-sysroot.sh)"
  exit 1
fi
if [ "$static" -eq 0 ] && [ -z "$target" ] && [ ! -f /usr/include/openssl/ssl.h ]; then
  log "OpenSSL's headers are needed (libssl-dev; scripts/bootstrap.sh)"
  exit 1
fi

mkdir -p "$cache"
fetch_sources
name_of() { local v=${versions[$1]}; printf '%s-%s' "$1" "${v#*:}"; }
prefix=$cache/prefix${target:+-$target}-$recipe-$(name_of curl)-$(name_of nghttp2)-$(name_of zlib)-$(name_of libyaml)
if [ "$static" -eq 1 ]; then
  prefix=$cache/static${target:+-$target}-$static_recipe-$(name_of openssl)-$(name_of curl)-$(name_of nghttp2)-$(name_of zlib)-$(name_of libyaml)
fi

if [ ! -f "$prefix/.complete" ]; then
  rm -rf "$prefix"
  work=$(mktemp -d "$cache/work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  names=(curl nghttp2 zlib libyaml)
  [ "$static" -eq 0 ] || names+=(openssl)
  for name in "${names[@]}"; do
    unpack_source "$name" "$work/$name"
  done

  # Where the sources and the prefix were must not show in the libraries
  # (reproducible builds). Position-independent, for a PIE program, and
  # hardened as Debian builds its own packages.
  flags="-O2 -fPIC -fstack-protector-strong -D_FORTIFY_SOURCE=2 \
-ffile-prefix-map=$work=/robopost-deps -ffile-prefix-map=$prefix=/robopost-deps/prefix"
  common=(
    -G "Unix Makefiles"
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_FLAGS_RELEASE="$flags -DNDEBUG"
    -DCMAKE_INSTALL_PREFIX="$prefix"
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_PREFIX_PATH="$prefix"
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_TESTING=OFF
    "${cross[@]}"
  )

  # zlib's own script, static only: libz.a, its headers and zlib.pc.
  # Its script takes the cross tools from CHOST.
  (cd "$work/zlib" &&
   quietly zlib-configure env CFLAGS="$flags" ${target:+CHOST=$target-linux-gnu} \
     ./configure --static \
     --prefix="$prefix" --libdir="$prefix/lib" &&
   quietly zlib-build make -j"$jobs" libz.a &&
   quietly zlib-install make install)

  quietly libyaml-configure \
    cmake -S "$work/libyaml" -B "$work/libyaml-build" "${common[@]}"
  quietly libyaml-build \
    cmake --build "$work/libyaml-build" -j"$jobs" --target install

  quietly nghttp2-configure \
    cmake -S "$work/nghttp2" -B "$work/nghttp2-build" "${common[@]}" \
        "${nghttp2_library_only[@]}"
  quietly nghttp2-build \
    cmake --build "$work/nghttp2-build" -j"$jobs" --target install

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
  # is no error. Its build information (compiler flags, date) is fixed so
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
  if [ "$static" -eq 1 ]; then
    # OpenSSL builds in its own tree from relative names, so its flags need
    # no directory maps (they would show: it keeps its flags as text). It
    # keeps its prefix too (the directories of engines and modules, which
    # this build has none of), so it is configured for a fixed one and
    # installed into the real one.
    openssl_epoch=$(cd "$work/openssl" && dpkg-parsechangelog -STimestamp)
    openssl_target=(linux-x86_64)
    if [ "$target" = aarch64 ]; then
      openssl_target=(linux-aarch64 --cross-compile-prefix=aarch64-linux-gnu-)
    fi
    # Its start-up hashed the library names and common reasons in again
    # with every table of error strings, thousands of inserts that change
    # nothing; the patch does it once. The strings are all there as before.
    patch -d "$work/openssl" -p1 --quiet \
      < "$source_dir/scripts/static-openssl-error-strings.patch"
    (cd "$work/openssl" &&
     quietly openssl-configure ./Configure "${openssl_target[@]}" no-shared no-module \
       no-dso no-engine no-tests no-legacy no-idea no-seed no-rc2 no-rc4 \
       no-rc5 no-md4 no-mdc2 no-whirlpool no-bf no-cast no-camellia \
       no-aria no-sm2 no-sm3 no-sm4 no-rmd160 no-siphash no-siv no-ocb \
       no-scrypt no-gost no-srp no-ct no-ocsp no-cms no-ts no-cmp no-comp \
       no-dsa no-ec2m no-dtls no-srtp no-nextprotoneg no-psk no-async \
       no-ui-console -O2 -fPIC -fstack-protector-strong \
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

  quietly curl-configure \
    cmake -S "$work/curl" -B "$work/curl-build" "${common[@]}" \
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
  quietly curl-build \
    cmake --build "$work/curl-build" -j"$jobs" --target install

  # What was asked for is what was built: http and https only, and none of
  # the features left out.
  protocols=$("$prefix/bin/curl-config" --protocols | tr '\n' ' ')
  features=" $("$prefix/bin/curl-config" --features | tr '\n' ' ')"
  if [ "$protocols" != "HTTP HTTPS " ]; then
    log "curl was built with the protocols $protocols"
    exit 1
  fi
  for wanted in SSL HTTP2 libz AsynchDNS IPv6 HTTPS-proxy; do
    [[ $features == *" $wanted "* ]] ||
      { log "curl was built without $wanted:$features"; exit 1; }
  done
  for unwanted in IDN PSL brotli zstd GSS-API Kerberos SPNEGO NTLM NTLM_WB \
                  HTTP3 TLS-SRP; do
    [[ $features != *" $unwanted "* ]] ||
      { log "curl was built with $unwanted:$features"; exit 1; }
  done

  # Static libraries only, and a curl with no default trust.
  if [ "$static" -eq 1 ]; then
    if compgen -G "$prefix/lib/*.so*" >/dev/null; then
      log "the static set holds shared libraries:" "$prefix"/lib/*.so*
      exit 1
    fi
    if grep -rlF -e "$work" -e "$prefix" "$prefix/lib"/*.a; then
      log "the libraries above hold the build's directories"
      exit 1
    fi
    if grep -q '^#define CURL_CA_\(BUNDLE\|PATH\) ' "$work/curl-build/lib/curl_config.h"; then
      log "curl was built with a default trust:" \
        "$(grep 'CURL_CA_' "$work/curl-build/lib/curl_config.h")"
      exit 1
    fi
  fi

  touch "$prefix/.complete"
  rm -rf "$work"
  trap - EXIT
  elapsed "dependencies built in $prefix"
fi
printf '%s\n' "$prefix"
