# Sourced by the scripts that build robopost's dependencies from source
# (windows.sh, linux-deps.sh): fetches Debian source packages at pinned
# versions through a private apt configuration made from the machine's own
# archive entries (the system's apt sources are never touched), and the
# small helpers those builds share.
#
# The caller sets, before sourcing:
#   log_tag       the word its log lines start with ("windows", "linux")
#   cache         its cache directory; sources land in $cache/sources, the
#                 private apt state in $cache/apt
#   dependencies  "name pin family" lines: the source package, the pinned
#                 version, and the family it belongs to. When a security
#                 update has taken the pinned revision out of the archive,
#                 the newest revision of the same family (the same upstream
#                 release in the same Debian release) is built instead, and
#                 the log says so.
# and then calls fetch_sources, which fills versions[name] with the version
# each dependency is built at.

log() { printf '%s: %s\n' "$log_tag" "$*" >&2; }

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

sources=$cache/sources
declare -A versions=()

# The .dsc of a source package; file names carry no epoch.
dsc() { printf '%s/%s_%s.dsc' "$sources" "$1" "${2#*:}"; }
newest_of_family() {  # family, then versions on standard input
  awk -v family="$1" 'index($0, family) == 1' | sort -V | tail -n 1
}
# The version of a dependency to build: the pinned one when its source is
# here, else the newest of its family that is here, else nothing.
fetched_version() {
  local name=$1 pin=$2 family=$3 epoch=
  if [ -f "$(dsc "$name" "$pin")" ]; then
    echo "$pin"
    return
  fi
  case $family in *:*) epoch=${family%%:*}: ;; esac
  find "$sources" -maxdepth 1 -name "${name}_*.dsc" -printf '%f\n' |
    sed "s/^${name}_/$epoch/; s/\.dsc\$//" | newest_of_family "$family"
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
    local apt_dir=$cache/apt found=0 entries
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" \
             "$apt_dir/cache/archives/partial"
    # The same archives and suites as the machine's own entries, for sources.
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
    if [ "$found" -eq 0 ]; then
      log "no apt archive entries on this machine to fetch sources from"
      exit 1
    fi
    [ -f "$apt_dir/sources.list" ] || : > "$apt_dir/sources.list"
    local apt_options=(
      -o "Dir::Etc::SourceList=$apt_dir/sources.list"
      -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
      -o "Dir::State::Lists=$apt_dir/lists"
      -o "Dir::Cache=$apt_dir/cache"
      -o "APT::Sandbox::User=root"
    )
    apt-get "${apt_options[@]}" -qq update
    local wanted=() available version
    for dependency in "${missing[@]}"; do
      read -r name pin family <<< "$dependency"
      available=$(apt-cache "${apt_options[@]}" showsrc "$name" |
                  sed -n 's/^Version: //p' | sort -u)
      if grep -qxF -- "$pin" <<< "$available"; then
        version=$pin
      else
        version=$(newest_of_family "$family" <<< "$available")
        if [ -z "$version" ]; then
          log "the archive has no source of $name $family*; it has:" $available
          exit 1
        fi
        log "$name $pin is no longer in the archive; building $version"
      fi
      wanted+=("$name=$version")
    done
    (cd "$sources" &&
     apt-get "${apt_options[@]}" -qq source --download-only "${wanted[@]}")
    elapsed "sources fetched"
  fi
  for dependency in "${dependencies[@]}"; do
    read -r name pin family <<< "$dependency"
    versions[$name]=$(fetched_version "$name" "$pin" "$family")
  done
}

# Unpacks a fetched source package into DIRECTORY. dpkg-source checks the
# checksums against the .dsc and applies Debian's patches, the security
# fixes among them.
unpack_source() {  # name, directory
  quietly "unpack-$1" dpkg-source -x "$(dsc "$1" "${versions[$1]}")" "$2"
}
