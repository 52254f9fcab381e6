# SPDX-License-Identifier: Apache-2.0
# Sourced, after scripts/lib.sh, by the scripts that build robopost's
# dependencies from source (linux-deps.sh, windows-deps.sh): reads the pins
# (scripts/pins), fetches Debian source packages at those versions through
# a private apt configuration made from the machine's own archive entries
# (the system's apt sources and packages are never touched), names the
# prefix of a set by what builds it, and the small helpers those builds
# share.
#
# The caller sets, before sourcing:
#   cache         its cache directory; sources land in $cache/sources, the
#                 private apt state in $cache/apt
# and then calls, in this order:
#   read_pins SET        the pins of the set (bundled, static, windows...)
#   fetch_sources        fills versions[name] with the version each is
#                        built at: the pin, or when a security update has
#                        taken it out of the archive the newest of its
#                        family (the log says so)
#   set_prefix NAME TOOLCHAIN FILE...   prefix=$cache/NAME-KEY, where KEY
#                        hashes the set's pins (package, pin and family;
#                        which sets use a line only decides whether it is
#                        among them), the versions built,
#                        the TOOLCHAIN text (compilers, system libraries
#                        built against) and every FILE (the recipe scripts
#                        and patches); this file and lib.sh are always
#                        among them. A change to any rebuilds; nothing is
#                        numbered by hand.
#   start_build PREFIX_ONLY TOOL...   prints the prefix and exits when
#                        PREFIX_ONLY is 1 or the prefix is complete; else
#                        needs the tools and unpacks every source into
#                        $work, a directory removed on exit; cmake_static
#                        holds the CMake options every library is
#                        configured with (static, release, the prefix),
#                        for cmake_library NAME OPTION...
#   finish_build         marks the prefix complete and prints it

declare -a pin_lines=() dependencies=()
declare -A versions=()
sources=$cache/sources

read_pins() {
  mapfile -t pin_lines < <(pins_of "$1")
  [ ${#pin_lines[@]} -gt 0 ] || fail "scripts/pins has no pins for $1"
  local line name pin family
  for line in "${pin_lines[@]}"; do
    read -r name pin family _ <<< "$line"
    dependencies+=("$name $pin $family")
  done
}

# nghttp2 as curl needs it, on every target: the static library alone.
nghttp2_library_only=(
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
  -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF
  -DWITH_JEMALLOC=OFF
)
start=$SECONDS
elapsed() { log "$1 ($((SECONDS - start)) s so far)"; }
# Runs a step with its chatter kept in $work/NAME.log, shown only when it
# fails.
quietly() {
  local name=$1
  shift
  if ! "$@" > "$work/$name.log" 2>&1; then
    log "$name failed:"
    tail -n 60 "$work/$name.log" >&2
    exit 1
  fi
}

# The .dsc of a source package; file names carry no epoch.
dsc() { printf '%s/%s_%s.dsc' "$sources" "$1" "${2#*:}"; }
# Where the archive has a revision's upstream tarball but not Debian's
# packaging of it, this file says so: the tarball it is built from, checked
# against the SHA-256 of the archive's signed index.
upstream_only() { printf '%s/%s_%s.upstream' "$sources" "$1" "${2#*:}"; }
newest_of_family() {  # family, then versions on standard input
  awk -v family="$1" 'index($0, family) == 1' | sort -V | tail -n 1
}
# The version of a dependency to build: the pinned one when its source is
# here, else the newest of its family that is here and newer than the pin
# (one fetched when the pin had left the archive), else nothing.
fetched_version() {
  local name=$1 pin=$2 family=$3 epoch= newest
  if [ -f "$(dsc "$name" "$pin")" ] || [ -f "$(upstream_only "$name" "$pin")" ]; then
    echo "$pin"
    return
  fi
  case $family in *:*) epoch=${family%%:*}: ;; esac
  newest=$(find "$sources" -maxdepth 1 \( -name "${name}_*.dsc" -o -name "${name}_*.upstream" \) \
             -printf '%f\n' |
           sed "s/^${name}_/$epoch/; s/\.\(dsc\|upstream\)\$//" | newest_of_family "$family")
  if [ -n "$newest" ] && dpkg --compare-versions "$newest" gt "$pin"; then
    echo "$newest"
  fi
}

# A private apt configuration in DIRECTORY for the machine's archives and
# suites, for sources (deb-src), brought up to date: apt checks the
# archive's signatures of the indices it keeps. Sets apt_options.
private_apt() {
  local apt_dir=$1 found=0 entries
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" \
           "$apt_dir/cache/archives/partial"
  for entries in /etc/apt/sources.list.d/*.sources; do
    [ -f "$entries" ] || continue
    sed 's/^Types:.*$/Types: deb-src/' "$entries" \
      > "$apt_dir/sources.list.d/$(basename "$entries")"
    found=1
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list \
      > "$apt_dir/sources.list"
    [ -s "$apt_dir/sources.list" ] && found=1
  fi
  [ "$found" -eq 1 ] ||
    fail "no apt archive entries on this machine to fetch sources from"
  [ -f "$apt_dir/sources.list" ] || : > "$apt_dir/sources.list"
  apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root"
  )
  apt-get "${apt_options[@]}" -qq update
}
# Every version of source package NAME the archive lists.
archive_versions() {
  apt-cache "${apt_options[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -u
}

# Fetches NAME=VERSION into $sources: Debian's source package, or where
# the archive serves the upstream tarball but not Debian's packaging of it,
# that tarball, checked against the SHA-256 the archive's signed Sources
# index lists for it.
fetch_source() {
  local name=$1 version=$2 uri file size sum tarballs=0
  (cd "$sources" &&
   apt-get "${apt_options[@]}" -qq source --download-only "$name=$version" \
     >/dev/null 2>&1) && return
  # A .dsc fetched without all its files would pass for the whole package.
  rm -f "$(dsc "$name" "$version")"
  while read -r uri file size sum; do
    case $file in *.orig.tar.*.asc | *.orig-*) continue ;; *.orig.tar.*) ;; *) continue ;; esac
    uri=${uri//\'/}
    /usr/lib/apt/apt-helper "${apt_options[@]}" -qq download-file "$uri" \
      "$sources/$file" "$sum" >/dev/null ||
      fail "$name $version: neither Debian's packaging nor $file could be fetched"
    printf '%s %s\n' "$file" "${sum#SHA256:}" > "$(upstream_only "$name" "$version")"
    tarballs=1
  done < <(apt-get "${apt_options[@]}" -qq source --print-uris "$name=$version" |
           grep "SHA256:")
  [ "$tarballs" -eq 1 ] ||
    fail "$name $version: the archive lists no upstream tarball of it"
  log "$name $version: the archive serves no Debian packaging of it;" \
      "building its upstream tarball $(cat "$(upstream_only "$name" "$version")")" \
      "(SHA-256 from the archive's signed index), without Debian's patches"
}

fetch_sources() {
  mkdir -p "$sources"
  local dependency name pin family missing=()
  for dependency in "${dependencies[@]}"; do
    read -r name pin family <<< "$dependency"
    [ -n "$(fetched_version "$name" "$pin" "$family")" ] ||
      missing+=("$dependency")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    private_apt "$cache/apt"
    local available version
    for dependency in "${missing[@]}"; do
      read -r name pin family <<< "$dependency"
      available=$(archive_versions "$name")
      if grep -qxF -- "$pin" <<< "$available"; then
        version=$pin
      else
        version=$(newest_of_family "$family" <<< "$available")
        [ -n "$version" ] ||
          fail "the archive has no source of $name $family*; it has:" $available
        log "$name $pin is no longer in the archive; building $version"
      fi
      fetch_source "$name" "$version"
    done
    elapsed "sources fetched"
  fi
  for dependency in "${dependencies[@]}"; do
    read -r name pin family <<< "$dependency"
    versions[$name]=$(fetched_version "$name" "$pin" "$family")
  done
}

set_prefix() {  # name, toolchain, files
  local name=$1 toolchain=$2 file key
  shift 2
  key_text=$({
    printf '%s\n' "${dependencies[@]}"
    for file in "${!versions[@]}"; do printf 'built %s %s\n' "$file" "${versions[$file]}"; done | sort
    printf '%s\n' "$toolchain"
    for file in scripts/lib.sh scripts/dependencies.sh "$@"; do
      printf '%s %s\n' "$(sha256sum < "$source_dir/$file" | cut -c1-64)" "$file"
    done
  })
  key=$(content_key <<< "$key_text")
  prefix=$cache/$name-$key
}
start_build() {
  local prefix_only=$1 name
  shift
  if [ "$prefix_only" -eq 1 ] || [ -f "$prefix/.complete" ]; then
    printf '%s\n' "$prefix"
    exit 0
  fi
  need_tools dpkg-source "$@"
  rm -rf "$prefix"
  work=$(mktemp -d "$cache/work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  for name in "${!versions[@]}"; do
    unpack_source "$name" "$work/$name"
  done
  cmake_static=(-G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release
                -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix"
                -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)
}
# Configures, builds and installs the CMake project $work/NAME into the
# prefix, with the options given.
cmake_library() {  # name, options
  local name=$1
  shift
  quietly "$name-configure" cmake -S "$work/$name" -B "$work/$name-build" "$@"
  quietly "$name-build" cmake --build "$work/$name-build" -j"$jobs" --target install
}
# What the prefix's name hashes is kept beside it.
finish_build() {
  printf '%s\n' "$key_text" > "$prefix/.key"
  touch "$prefix/.complete"
  rm -rf "$work"
  trap - EXIT
  elapsed "dependencies built in $prefix"
  printf '%s\n' "$prefix"
}

# Unpacks a fetched source package into DIRECTORY: dpkg-source checks the
# checksums against the .dsc and applies Debian's patches, the security
# fixes among them. An upstream tarball (see fetch_source) is checked
# against its recorded SHA-256 again and unpacked as it is.
unpack_source() {  # name, directory
  local name=$1 version=${versions[$1]} file sum marker
  marker=$(upstream_only "$name" "$version")
  if [ ! -f "$marker" ]; then
    quietly "unpack-$name" dpkg-source -x "$(dsc "$name" "$version")" "$2"
    return
  fi
  read -r file sum < "$marker"
  [ "$(sha256sum < "$sources/$file" | cut -c1-64)" = "$sum" ] ||
    fail "$sources/$file does not match the SHA-256 of the archive's index"
  mkdir -p "$2"
  quietly "unpack-$name" tar -xf "$sources/$file" -C "$2" --strip-components=1
}
# The time a source tree was released, for SOURCE_DATE_EPOCH: its Debian
# changelog's last entry, or for an upstream tarball its newest file.
source_epoch() {  # directory
  if [ -f "$1/debian/changelog" ]; then
    (cd "$1" && dpkg-parsechangelog -STimestamp)
  else
    find "$1" -type f -printf '%T@\n' | sort -n | tail -n 1 | cut -d. -f1
  fi
}

# What was asked for is what was built: curl-config in PREFIX lists http and
# https as the only protocols, every feature of WANTED and none of UNWANTED
# (space-separated lists).
check_curl_features() {  # prefix, wanted, unwanted
  local protocols features feature
  protocols=$(sh "$1/bin/curl-config" --protocols | tr '\n' ' ')
  features=" $(sh "$1/bin/curl-config" --features | tr '\n' ' ')"
  [ "$protocols" = "HTTP HTTPS " ] ||
    fail "curl was built with the protocols $protocols"
  for feature in $2; do
    [[ $features == *" $feature "* ]] ||
      fail "curl was built without $feature:$features"
  done
  for feature in $3; do
    [[ $features != *" $feature "* ]] ||
      fail "curl was built with $feature:$features"
  done
}
