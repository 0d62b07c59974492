#!/usr/bin/env bash
# Follows the README on a fresh Debian machine: makes a minimal root of a Debian release with
# debootstrap (from the archive apt uses here), copies a clean checkout of HEAD into it (with a
# copy of ../shared beside it, where there is one) and runs there what the README tells a new user
# to run: scripts/demo.sh, then scripts/install-deps.sh and
# scripts/test.sh dev attach browser consumers arm64. The root trusts what this machine trusts (its CA
# bundle, and the file NODE_EXTRA_CA_CERTS names). Needs root (chroot, mounts; through sudo
# otherwise) and debootstrap (scripts/install-deps.sh installs it).
#
#   scripts/fresh-debian.sh [--release NAME] [FOLDER]
#
# NAME is the release's code name: trixie (Debian 13, the default: what a new machine gets) or
# bookworm (Debian 12). FOLDER (default build/fresh-debian) is emptied first, the root removed
# after. The root's apt sources are those of this machine's release, with NAME for its name.
#
# The root's mounts (proc, sys, dev, dev/pts, dev/shm) are made in a mount namespace of this
# script's own, so nothing outside ever sees them, and are unmounted when it ends, also on failure;
# then the folder is removed.
set -euo pipefail

# Inside the namespace: the root and every step in it. $1 is the folder, $2 the archive, $3 the
# release.
inside() {
  local folder="$1" mirror="$2" release="$3"
  # Global: the exit trap reads them after this function has returned.
  root="$1/root"
  mounted=()
  cleanup() {
    # Whatever the run left behind in the root (a daemon of a failed test) goes first, so that
    # nothing keeps a mount busy.
    local link pid
    for link in /proc/[0-9]*/root; do
      pid="${link#/proc/}"
      pid="${pid%/root}"
      if [ "$(readlink "$link" 2>/dev/null)" = "$root" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    done
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      umount "${mounted[i]}" 2>/dev/null || umount --lazy "${mounted[i]}"
    done
  }
  trap cleanup EXIT

  echo "=== fresh Debian ($release): debootstrap --variant=minbase $release from $mirror"
  debootstrap --variant=minbase "$release" "$root" "$mirror" >"$folder/debootstrap.log" 2>&1 ||
    { tail -n 30 "$folder/debootstrap.log"; return 1; }

  # What a Debian installer leaves that minbase does not: the sources apt uses here (the suites
  # of this machine's release in its archives, renamed for the root's), names for the loopback
  # addresses.
  sources | awk -v here="$here_release" -v release="$release" '
    $2 ~ ("^" here "(-updates|-security)?$") { sub("^" here, release, $2); print "deb " $1 " " $2 " main" }' \
    >"$root/etc/apt/sources.list"
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  # The CA bundle, where openssl looks and where update-ca-certificates takes local authorities
  # from (it rebuilds the bundle when the ca-certificates package is installed).
  local bundle=/etc/ssl/certs/ca-certificates.crt env=()
  if [ -f "$bundle" ]; then
    install -D -m 644 "$bundle" "$root$bundle"
    install -D -m 644 "$bundle" "$root/usr/local/share/ca-certificates/host-trust.crt"
  fi
  if [ -n "${NODE_EXTRA_CA_CERTS:-}" ]; then
    [ -f "$root$NODE_EXTRA_CA_CERTS" ] || install -D -m 644 "$NODE_EXTRA_CA_CERTS" "$root$NODE_EXTRA_CA_CERTS"
    env+=("NODE_EXTRA_CA_CERTS=$NODE_EXTRA_CA_CERTS")
  fi
  if [ -n "${JOBS:-}" ]; then env+=("JOBS=$JOBS"); fi

  mkdir -p "$root/root/blocksupport"
  git -C "$repo" archive --format=tar HEAD | tar -x -C "$root/root/blocksupport"
  # The project's shared documents beside the checkout, as beside a clone.
  if [ -d "$repo/../shared" ]; then cp -r "$repo/../shared" "$root/root/shared"; fi

  # mount ARGUMENT... MOUNT_POINT, remembered for the cleanup.
  mount_in() {
    mount "$@"
    mounted+=("${*: -1}")
  }
  mount_in -t proc proc "$root/proc"
  mount_in --bind /sys "$root/sys"
  mount_in --bind /dev "$root/dev"
  mount_in --bind /dev/pts "$root/dev/pts"
  # Chromium's shared memory, one of the root's own.
  mount_in -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"

  local step began
  for step in "scripts/demo.sh" "scripts/install-deps.sh" \
              "scripts/test.sh dev attach browser consumers arm64"; do
    echo "=== fresh Debian ($release): $step"
    began=$SECONDS
    # A login's environment, nothing of this one's but the trust and the jobs.
    chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${env[@]}" \
      /bin/sh -c "cd /root/blocksupport && exec $step" </dev/null
    echo "=== fresh Debian ($release): $step passed in $((SECONDS - began)) s"
  done
}

# Prints "URI SUITE" for every enabled deb source of apt here with the component main, from the
# one-line (*.list) and the deb822 (*.sources) formats.
sources() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk '$1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      for (c = i + 2; c <= NF; c++) if ($c == "main") { print $i, $(i + 1); break }
    }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
    {
      delete field
      for (n = 1; n <= NF; n++) {
        if ($n ~ /^#/) continue
        if ($n ~ /^[ \t]/) { field[key] = field[key] " " $n; continue }
        key = tolower(substr($n, 1, index($n, ":") - 1))
        field[key] = substr($n, index($n, ":") + 1)
      }
      if (tolower(field["enabled"]) ~ /no/ || (" " field["types"] " ") !~ /[ \t]deb[ \t]/) next
      if ((" " field["components"] " ") !~ /[ \t]main[ \t]/) next
      nu = split(field["uris"], uris, /[ \t]+/); ns = split(field["suites"], suites, /[ \t]+/)
      for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++)
        if (uris[u] != "" && suites[s] != "") print uris[u], suites[s]
    }' "$file"
  done
}

repo="$(cd "$(dirname "$0")/.." && pwd)"
# This machine's release, whose apt sources the root's are made from.
here_release="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
if [ "${1:-}" = --inside ]; then
  inside "$2" "$3" "$4"
  exit
fi
release=trixie
if [ "${1:-}" = --release ]; then
  release="${2:?--release needs a code name: trixie or bookworm}"
  shift 2
fi
case "$release" in
  bookworm|trixie) ;;
  *) echo "fresh-debian: release '$release' is not one the project builds on (bookworm, trixie)" >&2
     exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=NODE_EXTRA_CA_CERTS,JOBS "$0" --release "$release" "$@"
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  echo "fresh-debian: debootstrap is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mirror="$(sources | awk -v here="$here_release" '$2 == here { print $1; exit }')"
if [ -z "$mirror" ]; then
  echo "fresh-debian: apt here has no source of this machine's release (${here_release:-unknown})" \
       "with main, to take the archive from" >&2
  exit 1
fi
folder="$(mkdir -p "${1:-$repo/build/fresh-debian}" && cd "${1:-$repo/build/fresh-debian}" && pwd)"
# A folder of an earlier run holds no mounts (they lived in that run's namespace).
rm -rf --one-file-system "${folder:?}"/*
trap 'rm -rf --one-file-system "${folder:?}"/root' EXIT
unshare --mount --propagation private -- "$0" --inside "$folder" "$mirror" "$release"
