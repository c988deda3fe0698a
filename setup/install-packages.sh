#!/usr/bin/env bash
# Installs the Debian packages of debian-packages.txt that are not installed yet (apt-get, through
# sudo when not run as root). Prints nothing when every package is there. Exit status 1, with a
# message saying what to do, when apt is missing, sudo is needed but missing, or apt-get fails.
#
#   setup/install-packages.sh [LIST]     (LIST defaults to debian-packages.txt at the tree's root)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
list=${1:-$root/debian-packages.txt}
if [[ ! -r $list ]]; then
  echo "install-packages: cannot read the package list $list" >&2
  exit 1
fi

mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$')
((${#packages[@]})) || exit 0

if ! command -v dpkg-query > /dev/null 2>&1 || ! command -v apt-get > /dev/null 2>&1; then
  {
    echo "install-packages: this machine has no Debian package tools (dpkg-query, apt-get)."
    echo "  The build needs the packages listed in $list"
    echo "  (Debian 12 names): install their equivalents with this system's package manager,"
    echo "  then run make again with SKIP_PACKAGES=1."
  } >&2
  exit 1
fi

missing=()
while read -r name status; do
  [[ $status == installed ]] || missing+=("$name")
done < <(for p in "${packages[@]}"; do
  s=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2> /dev/null) || s=absent
  echo "$p ${s:-absent}"
done)
((${#missing[@]})) || exit 0

echo "install-packages: installing ${#missing[@]} missing Debian package(s): ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo > /dev/null 2>&1; then
    {
      echo "install-packages: these packages are missing and installing them needs root, but sudo"
      echo "  is not installed. As root, run:"
      echo "    apt-get update && apt-get install --no-install-recommends ${missing[*]}"
      echo "  then run make again."
    } >&2
    exit 1
  fi
  sudo=(sudo)
fi

# apt's own output goes to a log, shown when something fails.
log=$(mktemp "${TMPDIR:-/tmp}/install-packages-XXXXXX.log")
trap 'rm -f "$log"' EXIT
apt_env=(env DEBIAN_FRONTEND=noninteractive)
if ! "${sudo[@]}" "${apt_env[@]}" apt-get update -q > "$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "install-packages: 'apt-get update' failed (above): the package lists could not be" >&2
  echo "  refreshed, so the missing packages cannot be installed: ${missing[*]}" >&2
  exit 1
fi
echo "install-packages: downloading and installing (a few minutes on a new machine) ..."
if ! "${sudo[@]}" "${apt_env[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" > "$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "install-packages: 'apt-get install' failed (above) for: ${missing[*]}" >&2
  exit 1
fi
echo "install-packages: done"
