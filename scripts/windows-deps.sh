#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds the static libraries robopost.exe links, for 64-bit Windows
# with mingw-w64, and prints the prefix that holds them: curl, nghttp2 and
# libyaml as Debian source packages at the versions pinned in scripts/pins
# (the `windows` set; fetched by scripts/dependencies.sh, the machinery the
# Linux builds use too), zlib from mingw-w64's package. curl speaks http
# and https only, over Schannel, with every other protocol and NTLM left
# out (Kerberos and SPNEGO stay: this curl has no switch for them apart
# from Schannel's SSPI), and is checked after the build as the Linux one is.
#
# The result lands in a prefix of the cache (ROBOPOST_WINDOWS_CACHE,
# default ~/.cache/robopost-windows) named for what builds it: the pins,
# this script and what it sources, the patches, the CMake toolchain file
# and the mingw-w64 compiler and zlib. The cache only saves time: removing
# it costs a rebuild of the dependencies, nothing else.
#
# Never installs anything: a missing tool is named (scripts/windows.sh has
# scripts/bootstrap.sh install them).
#
# usage: windows-deps.sh [--prefix-only]
#   the prefix on standard output, the log on standard error;
#   --prefix-only  fetches the sources but builds nothing
set -euo pipefail
usage="usage: windows-deps.sh [--prefix-only]"
log_tag=windows-deps
source "$(dirname "$0")/lib.sh"
prefix_only=0
for argument; do
  case $argument in
    --prefix-only) prefix_only=1 ;;
    *) usage_error "unknown option $argument" ;;
  esac
done
cache=${ROBOPOST_WINDOWS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/robopost-windows}
host=x86_64-w64-mingw32
source scripts/dependencies.sh
read_pins windows

mkdir -p "$cache"
fetch_sources
toolchain="$("$host-gcc-posix" --version 2>/dev/null | head -n 1 || echo "$host-gcc-posix none")
$(cmake --version | head -n 1)
libz-mingw-w64-dev $(package_version libz-mingw-w64-dev)"
set_prefix windows "$toolchain" scripts/windows-deps.sh \
  scripts/windows-curl-alpn.patch scripts/windows-curl-ip-names.patch \
  cmake/mingw-w64-x86_64.cmake
[ "$prefix_only" -eq 1 ] || [ -f "/usr/$host/lib/libz.a" ] ||
  fail "mingw-w64's static zlib is needed (libz-mingw-w64-dev)"
start_build "$prefix_only" patch cmake make "$host-gcc-posix" "$host-g++-posix"

# curl enables ALPN over Schannel only for MSVC builds, and switches it
# off under wine; mingw-w64's headers have what it needs, and wine's
# Schannel negotiates ALPN. Without it HTTP/2 is never offered.
patch -d "$work/curl" -p1 --quiet \
  < "$source_dir/scripts/windows-curl-alpn.patch"
# Its Schannel check of a certificate against a CA file matches DNS names
# only: an address in the webhook would always be refused.
patch -d "$work/curl" -p1 --quiet \
  < "$source_dir/scripts/windows-curl-ip-names.patch"

cross=("${cmake_static[@]}"
       -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake"
       -DROBOPOST_WINDOWS_PREFIX="$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR=)
cmake_library libyaml "${cross[@]}"

# nghttp2 1.52 leaves its clock undefined when it finds both
# clock_gettime (winpthreads has one) and GetTickCount64; the system's
# own GetTickCount64 is the one meant for Windows.
cmake_library nghttp2 "${cross[@]}" \
  "${nghttp2_library_only[@]}" -DHAVE_CLOCK_GETTIME=0

# The static zlib, not its import library, or the program needs zlib1.dll.
# Unicode: curl then takes file names (a CA file from SSL_CERT_FILE) as
# UTF-8, like the rest of the program, not in the ANSI code page.
cmake_library curl "${cross[@]}" \
  -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB" \
  -DCURL_USE_SCHANNEL=ON -DCURL_WINDOWS_SSPI=ON \
  -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
  -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
  -DCURL_ZLIB=ON -DZLIB_LIBRARY=/usr/$host/lib/libz.a \
  -DZLIB_INCLUDE_DIR=/usr/$host/include -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF \
  -DUSE_WIN32_IDN=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_DOH=ON \
  -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none \
  -DCURL_CA_PATH=none -DCURL_STATIC_CRT=OFF -DENABLE_UNICODE=ON

# Static libraries for Windows must be declared so to their users, or
# their headers ask for DLL imports.
mkdir -p "$prefix/lib/pkgconfig"
cat > "$prefix/lib/pkgconfig/yaml-0.1.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: LibYAML
Description: Library to parse and emit YAML
Version: ${versions[libyaml]%-*}
Cflags: -I\${includedir} -DYAML_DECLARE_STATIC
Libs: -L\${libdir} -lyaml
EOF
# curl's own file names the libraries by path, the toolchain's among
# them, and CMake's pkg-config module keeps only the -l names: zlib got
# lost. The dependencies by name, found in the prefix and in mingw's.
sed -i -e '/^Cflags:/s/$/ -DCURL_STATICLIB/' \
       -e 's|^Libs:.*$|Libs: -L${libdir} -lcurl|' \
       -e 's|^Libs.private:.*$|Libs.private: -lnghttp2 -lz -lws2_32 -lwinmm -ladvapi32 -lcrypt32 -lbcrypt|' \
    "$prefix/lib/pkgconfig/libcurl.pc"
sed -i '/^Cflags:/s/$/ -DNGHTTP2_STATICLIB/' \
    "$prefix/lib/pkgconfig/libnghttp2.pc"
check_curl_features "$prefix" "SSL HTTP2 libz AsynchDNS IPv6 HTTPS-proxy SSPI unicode" \
  "IDN PSL brotli zstd GSS-API NTLM NTLM_WB HTTP3 TLS-SRP"
finish_build
