#!/usr/bin/env bash
# Makes the folder that the ARM64 cross-build takes the live view's libwebsockets from.
#
#   scripts/arm64-sysroot.sh FOLDER
#
# Debian's libwebsockets-dev:arm64 cannot be installed next to the native libwebsockets-dev (both
# ship /usr/include/lws_config.h, which differs between the two), so the arm64 packages are
# unpacked into FOLDER instead of installed:
#
#   FOLDER/usr/...                        the packages' files (headers, libraries)
#   FOLDER/pkgconfig/libwebsockets.pc     their libwebsockets.pc, pointed at FOLDER
#   FOLDER/debs/                          the downloaded packages, kept for the next run
#
# Configure the cross-build with -DBLOCKSUPPORT_ARM64_SYSROOT=FOLDER (the arm64 preset does, with
# build/arm64-sysroot, which scripts/install-deps.sh makes). The script is installed next to the
# toolchain file, so that a block author can make the folder for a cross-build of a block. A
# package already in FOLDER/debs or in apt's own cache is not downloaded again, so a made folder
# can be remade offline. Does nothing when FOLDER is already made from the same package versions.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 FOLDER" >&2
  exit 2
fi
folder="$(realpath -m "$1")"
libdir=usr/lib/aarch64-linux-gnu

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "arm64 sysroot: dpkg does not take arm64 packages here (run dpkg --add-architecture arm64" \
       "and apt-get update, as scripts/install-deps.sh does)" >&2
  exit 1
fi
# The runtime package that a -dev package of arm64 depends on for its library's SONAME: its name
# follows the SONAME and the release (libwebsockets17 on Debian 12, libwebsockets19t64 on 13;
# libssl3, libssl3t64), so it is asked of apt.
runtime_of() {
  local dev="$1" pattern="$2" name
  name="$(apt-cache depends "$dev:arm64" 2>/dev/null |
          awk '$1 == "Depends:" { sub(/:arm64$/, "", $2); print $2 }' | grep -m1 -x "$pattern" || true)"
  if [ -z "$name" ]; then
    echo "arm64 sysroot: apt knows no $dev:arm64 depending on a package $pattern (its library's" \
         "runtime); is apt-get update run since arm64 was added?" >&2
    exit 1
  fi
  echo "$name"
}
packages=(libwebsockets-dev "$(runtime_of libwebsockets-dev 'libwebsockets[0-9]*\(t64\)\?')"
          libssl-dev "$(runtime_of libssl-dev 'libssl[0-9.]*\(t64\)\?')" zlib1g)

# The version apt would install of each package, or nothing where apt's package lists do not
# know it (one apt-cache call: each takes about a second).
declare -A candidates=()
while read -r key value; do
  case "$key" in
    *:arm64:) package="${key%:arm64:}" ;;
    Candidate:) if [ "$value" != "(none)" ]; then candidates[$package]="$value"; fi ;;
  esac
done < <(apt-cache policy "${packages[@]/%/:arm64}" 2>/dev/null)
candidate() {
  echo "${candidates[$1]:-}"
}

# Prints the path of a downloaded NAME (of VERSION, when given) in FOLDER/debs or apt's cache.
cached_deb() {
  local name="$1" version="$2" file
  # Package file names spell an epoch's colon as %3a.
  local pattern="${name}_${version:+${version//:/%3a}}*_arm64.deb"
  for file in "$folder"/debs/$pattern /var/cache/apt/archives/$pattern; do
    if [ -f "$file" ]; then
      echo "$file"
      return 0
    fi
  done
  return 1
}

# The folder is emptied and refilled: only one that this script made, or an empty one, is used.
if [ -d "$folder" ] && [ ! -f "$folder/.arm64-sysroot" ] && [ -n "$(ls -A "$folder")" ]; then
  echo "arm64 sysroot: $folder is not empty and was not made by $0; give a new folder" >&2
  exit 1
fi
mkdir -p "$folder/debs"
touch "$folder/.arm64-sysroot"
stamp=""
for name in "${packages[@]}"; do
  stamp+="$name=$(candidate "$name");"
done
if [ -f "$folder/.made" ] && [ "$(cat "$folder/.made")" = "$stamp" ]; then
  exit 0
fi

debs=()
for name in "${packages[@]}"; do
  version="$(candidate "$name")"
  if ! deb="$(cached_deb "$name" "$version")"; then
    echo "arm64 sysroot: downloading $name:arm64 ${version}"
    # apt-get download writes into the current folder (as root it may warn that the download is
    # not sandboxed, which is harmless here).
    if [ -z "$version" ]; then
      echo "arm64 sysroot: apt has no version of $name:arm64 to download (not in its package" \
           "lists: run apt-get update)" >&2
      exit 1
    fi
    if ! (cd "$folder/debs" && apt-get download -q "$name:arm64"); then
      echo "arm64 sysroot: apt-get download $name:arm64 failed (see apt's message above)" >&2
    fi
    if ! deb="$(cached_deb "$name" "$version")"; then
      echo "arm64 sysroot: $name:arm64 $version is not in $folder/debs after the download" >&2
      exit 1
    fi
  fi
  debs+=("$deb")
done

# Unpacked afresh, so that nothing of another version stays behind.
rm -rf "${folder:?}/usr" "${folder:?}/lib" "${folder:?}/pkgconfig" "${folder:?}/.made"
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$folder"
done

# The package's libwebsockets.pc names /usr as its prefix; its Requires line names libcap, whose
# .pc file (libcap-dev) is not there and is not needed (libwebsockets links it itself), and would
# fail every pkg-config query; lws_config.h and OpenSSL's configuration headers of arm64 are in
# the multiarch include folder. The file ends without a newline.
mkdir -p "$folder/pkgconfig"
sed -e "s|^prefix=.*|prefix=$folder/usr|" \
    -e '/^Requires\(\.private\)\?:.*libcap/d' \
    -e 's|^Cflags:\(.*\)$|Cflags:\1 -I${includedir}/aarch64-linux-gnu|' \
    "$folder/$libdir/pkgconfig/libwebsockets.pc" >"$folder/pkgconfig/libwebsockets.pc"

echo "$stamp" >"$folder/.made"
echo "arm64 sysroot: $folder (libwebsockets $(candidate libwebsockets-dev))"
