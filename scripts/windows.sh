#!/usr/bin/env bash
# The Windows leg: cross-builds robopost.exe for 64-bit Windows with
# mingw-w64 and runs the unit and end-to-end tests under wine.
#
# 1. Installs mingw-w64 (posix threads), wine and the mingw zlib.
# 2. Fetches curl, nghttp2 and libyaml as Debian source packages at pinned
#    versions, through a private apt configuration that reuses the machine's
#    archive entries (the system's apt sources are never touched; the
#    machinery is scripts/dependencies.sh, shared with the Linux build).
# 3. Cross-builds them statically into a prefix kept in the cache.
# 4. Cross-builds robopost.exe (-static) and the unit tests, strips the
#    program, checks that it imports only Windows system DLLs, and runs
#    CTest under wine.
#
# The cache (ROBOPOST_WINDOWS_CACHE, default ~/.cache/robopost-windows) only
# saves time: removing it costs a rebuild of the dependencies, nothing else.
# Exits 77 when this host cannot run the leg at all (no root to install).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
cache=${ROBOPOST_WINDOWS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/robopost-windows}
build=${ROBOPOST_WINDOWS_BUILD:-$source_dir/build-windows}
host=x86_64-w64-mingw32

# The dependency sources, as the Debian archive has them: name, pinned
# version, and the family it belongs to (see scripts/dependencies.sh).
dependencies=(
  "curl 7.88.1-10+deb12u15 7.88.1-10+deb12u"
  "nghttp2 1.52.0-1+deb12u3 1.52.0-1+deb12u"
  "libyaml 0.2.5-1 0.2.5-1"
)
# Bump when the way the dependencies are built changes.
recipe=5

log_tag=windows
source "$source_dir/scripts/dependencies.sh"

# --- 1. Tools ----------------------------------------------------------------
if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1 &&
   ! command -v "$host-g++-posix" >/dev/null 2>&1; then
  log "no root to install mingw-w64 and wine; skipped"
  exit 77
fi
BOOTSTRAP_EXTRA="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 dpkg-dev patch" \
  bash scripts/bootstrap.sh
elapsed "tools installed"

# --- 2. Sources --------------------------------------------------------------
fetch_sources
curl_version=${versions[curl]}
nghttp2_version=${versions[nghttp2]}
libyaml_version=${versions[libyaml]}

# --- 3. Dependencies ---------------------------------------------------------
prefix=$cache/prefix-$recipe-curl-$curl_version-nghttp2-$nghttp2_version-yaml-$libyaml_version
if [ ! -f "$prefix/.complete" ]; then
  rm -rf "$prefix"
  work=$(mktemp -d "$cache/work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  for name in curl nghttp2 libyaml; do
    unpack_source "$name" "$work/$name"
  done
  # curl enables ALPN over Schannel only for MSVC builds, and switches it
  # off under wine; mingw-w64's headers have what it needs, and wine's
  # Schannel negotiates ALPN. Without it HTTP/2 is never offered.
  patch -d "$work/curl" -p1 --quiet \
    < "$source_dir/scripts/windows-curl-alpn.patch"
  # Its Schannel check of a certificate against a CA file matches DNS names
  # only: an address in the webhook would always be refused.
  patch -d "$work/curl" -p1 --quiet \
    < "$source_dir/scripts/windows-curl-ip-names.patch"

  cross=(
    -G "Unix Makefiles"
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake"
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$prefix"
    -DCMAKE_PREFIX_PATH="$prefix"
    -DROBOPOST_WINDOWS_PREFIX="$prefix"
    -DCMAKE_CROSSCOMPILING_EMULATOR=
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_TESTING=OFF
  )
  quietly libyaml-configure \
    cmake -S "$work/libyaml" -B "$work/libyaml-build" "${cross[@]}"
  quietly libyaml-build \
    cmake --build "$work/libyaml-build" -j"$jobs" --target install

  # nghttp2 1.52 leaves its clock undefined when it finds both
  # clock_gettime (winpthreads has one) and GetTickCount64; the system's
  # own GetTickCount64 is the one meant for Windows.
  quietly nghttp2-configure \
    cmake -S "$work/nghttp2" -B "$work/nghttp2-build" "${cross[@]}" \
        "${nghttp2_library_only[@]}" -DHAVE_CLOCK_GETTIME=0
  quietly nghttp2-build \
    cmake --build "$work/nghttp2-build" -j"$jobs" --target install

  # The static zlib, not its import library, or the program needs zlib1.dll.
  # Unicode: curl then takes file names (a CA file from SSL_CERT_FILE) as
  # UTF-8, like the rest of the program, not in the ANSI code page.
  quietly curl-configure \
    cmake -S "$work/curl" -B "$work/curl-build" "${cross[@]}" \
        -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB" \
        -DCURL_USE_SCHANNEL=ON -DCURL_WINDOWS_SSPI=ON \
        -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
        -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
        -DCURL_ZLIB=ON -DZLIB_LIBRARY=/usr/$host/lib/libz.a \
        -DZLIB_INCLUDE_DIR=/usr/$host/include -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF \
        -DUSE_WIN32_IDN=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
        -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none \
        -DCURL_CA_PATH=none -DCURL_STATIC_CRT=OFF -DENABLE_UNICODE=ON
  quietly curl-build \
    cmake --build "$work/curl-build" -j"$jobs" --target install

  # Static libraries for Windows must be declared so to their users, or
  # their headers ask for DLL imports.
  mkdir -p "$prefix/lib/pkgconfig"
  cat > "$prefix/lib/pkgconfig/yaml-0.1.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: LibYAML
Description: Library to parse and emit YAML
Version: ${libyaml_version%-*}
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
  touch "$prefix/.complete"
  rm -rf "$work"
  trap - EXIT
  elapsed "dependencies built"
fi

# pkg-config for the cross prefix only, static flags included.
tools=$cache/bin
mkdir -p "$tools"
cat > "$tools/$host-pkg-config" <<EOF
#!/bin/sh
PKG_CONFIG_LIBDIR='$prefix/lib/pkgconfig' exec pkg-config --static "\$@"
EOF
chmod +x "$tools/$host-pkg-config"

# --- 4. robopost.exe and its tests -------------------------------------------
# A build configured against another prefix holds stale cached paths.
if [ "$(cat "$build/.prefix" 2>/dev/null)" != "$prefix" ]; then
  rm -rf "$build"
  mkdir -p "$build"
  printf '%s\n' "$prefix" > "$build/.prefix"
fi
cmake -S . -B "$build" \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
      -DROBOPOST_WINDOWS_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
      -DPKG_CONFIG_EXECUTABLE="$tools/$host-pkg-config" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOPOST_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
# The program ships without its debug sections (1.4 MB instead of 9.5), so
# it is stripped before the tests: the zip holds the bytes they ran. strip
# stamps the PE header with SOURCE_DATE_EPOCH, the release's time.
SOURCE_DATE_EPOCH=$(date -d "$(sed -n 's/^ -- .*>  //p' packaging/changelog |
                               head -n 1)" +%s) \
  "$host-strip" "$build/robopost.exe"
elapsed "robopost.exe built and stripped ($(stat -c %s "$build/robopost.exe") bytes)"

# Only DLLs that every Windows has; anything else would have to be shipped.
allowed='^(kernel32|user32|advapi32|shell32|ws2_32|crypt32|bcrypt|secur32|winmm|
normaliz|wldap32|iphlpapi|ntdll|msvcrt|ucrtbase)\.dll$'
allowed=${allowed//$'\n'/}
for program in "$build/robopost.exe" "$build/tests/robopost_unit.exe"; do
  imports=$("$host-objdump" -p "$program" |
            sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  if [ -z "$imports" ]; then
    log "$program: no imports found"
    exit 1
  fi
  unexpected=$(grep -Ev "$allowed" <<< "$imports" || true)
  if [ -n "$unexpected" ]; then
    log "$program imports DLLs that Windows does not ship:" $unexpected
    exit 1
  fi
  log "$(basename "$program") imports only" $imports
done

# One wine prefix per build, started once: every test then skips the
# seconds of wine's start-up, and CTest does not wait on a wineserver that
# lingers after the last test. wine's own services inherit the standard
# streams of whoever starts them first, so they get /dev/null here, or a
# test reading the program's output would wait for them to exit.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
export WINEPREFIX=$build/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true  # until it has gone
}
mkdir -p "$WINEPREFIX"
stop_wine  # one left over from an interrupted run
trap stop_wine EXIT
# wine's server opens files for the program. Run as root it would read any
# file, so it runs without that power, and the test of an unreadable
# configuration file can be refused as anyone's would be.
server_start=()
if [ "$(id -u)" -eq 0 ]; then
  server_start=(setpriv --inh-caps=-all
                --bounding-set=-dac_override,-dac_read_search --)
  export ROBOPOST_WINESERVER_WITHOUT_FILE_OVERRIDE=1
fi
if ! "${server_start[@]}" "$wineserver" -p < /dev/null > /dev/null 2>&1; then
  log "wineserver would not start for $WINEPREFIX"
  exit 1
fi
"$wine" wineboot -i < /dev/null > /dev/null 2>&1
# A new prefix says Windows 7, where curl offers no ALPN (it needs 8.1);
# the program is meant for Windows 10 and later.
"$wine" winecfg -v win10 < /dev/null > /dev/null 2>&1
elapsed "wine ready"

# Fails when a suite did not run, as in the Linux legs. A suite that fails
# runs once more, here only, and says so in the log: wine's loader now and
# then fails to start the program at all (a system DLL's initialisation
# fails before any code of the program runs; nothing on either stream),
# about once in 400 runs under load (README, "What wine cannot show"). A
# fault of the program's fails both times; the first run's output stays in
# the log above the second's. A run in which a suite did not run is never
# retried: the retry would not see it.
first_run=$build/ctest-first-run.log
status=0
bash "$source_dir/scripts/ctest.sh" "$build" --output-on-failure -j"$jobs" \
  2>&1 | tee "$first_run" || status=$?
if [ "$status" -ne 0 ]; then
  failed=$build/Testing/Temporary/LastTestsFailed.log
  if grep -q '^ctest: did not run:' "$first_run" || [ ! -s "$failed" ]; then
    exit "$status"
  fi
  while IFS=: read -r _ name; do
    log "RETRIED: $name failed under wine and runs once more"
  done < "$failed"
  bash "$source_dir/scripts/ctest.sh" "$build" --output-on-failure \
    --rerun-failed
fi
elapsed "tests passed"
