#!/usr/bin/env bash
# Fresh-machine proof of the README's set-up: bootstraps a minimal Debian 12 (bookworm) root file
# system with debootstrap, copies a clean clone of this repository into it (the committed state
# of HEAD, nothing of the working tree), and runs `make run` and `make test` inside it, as root,
# in a chroot. The chroot gets only what a new minimal Debian system has, plus `make` (the one
# program the two commands presuppose); everything else must come from the Makefile's own
# package installation.
#
#   tests/fresh_machine.sh [WORK_DIR]
#
# Needs root, debootstrap and the Debian mirror (DEBIAN_MIRROR, default the one apt uses here).
# Exit status 77 (skipped) without root or debootstrap. KEEP_ROOT=1 keeps the bootstrapped tree
# for a look afterwards; JOBS (default 6) is passed to make. The mounts made for the chroot
# (/proc, /sys, /dev, /dev/pts) are undone on every exit, and the tree is removed only when no
# mount is left inside it.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
jobs=${JOBS:-6}

if [[ $(id -u) -ne 0 ]]; then
  echo "fresh_machine: needs root (debootstrap and chroot); skipped"
  exit 77
fi
if ! command -v debootstrap > /dev/null 2>&1; then
  echo "fresh_machine: debootstrap is not installed; skipped"
  exit 77
fi

work=${1:-}
if [[ -z $work ]]; then
  work=$(mktemp -d /var/tmp/upperlim-fresh-machine-XXXXXX)
else
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
fi
root=$work/root
log() { echo "fresh_machine [$(date -u +%H:%M:%S)] $*"; }

mounts_inside() { awk -v r="$root/" 'index($2 "/", r) == 1 { print $2 }' /proc/mounts | sort -r; }

cleanup() {
  local status=$?
  set +e
  for m in $(mounts_inside); do
    umount "$m" 2> /dev/null || umount -l "$m"
  done
  if [[ -n $(mounts_inside) ]]; then
    log "mounts are still left inside $root; the tree is kept: $(mounts_inside | tr '\n' ' ')"
  elif [[ ${KEEP_ROOT:-0} == 1 ]]; then
    log "tree kept in $root"
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start=$(date +%s)
log "bootstrapping Debian 12 (bookworm, minbase) from $mirror into $root"
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" > "$work/debootstrap.log" 2>&1; then
  log "debootstrap failed; the last lines of its log:"
  tail -n 20 "$work/debootstrap.log"
  if grep -qiE 'Failed getting release file|Could not resolve|Connection refused|unable to connect|Temporary failure' \
      "$work/debootstrap.log"; then
    log "the Debian mirror $mirror could not be reached"
  fi
  exit 1
fi
log "bootstrapped in $(($(date +%s) - start)) s"

# The mirror and the name service the host uses; no service may start inside the chroot (no init
# runs there), as usual for package installation in a chroot.
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"

mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"

log "copying a clean clone of $(git -C "$src" rev-parse --short HEAD) into /root/upperlim"
git clone --quiet --no-hardlinks "$src" "$root/root/upperlim"
git -C "$root/root/upperlim" log --oneline -1 | cat

in_chroot() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}

t0=$(date +%s)
log "installing make (the one program the README's commands presuppose)"
in_chroot 'export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && apt-get install -y -qq --no-install-recommends make > /dev/null'

t1=$(date +%s)
log "make run"
in_chroot "cd /root/upperlim && make run JOBS=$jobs"
t2=$(date +%s)
log "make run passed in $((t2 - t1)) s"

log "make test"
in_chroot "cd /root/upperlim && make test JOBS=$jobs"
t3=$(date +%s)
log "make test passed in $((t3 - t2)) s"
log "fresh machine: both commands passed; total $((t3 - start)) s (bootstrap $((t0 - start)) s, make run $((t2 - t1)) s, make test $((t3 - t2)) s)"
