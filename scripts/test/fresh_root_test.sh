#!/usr/bin/env bash
# Runs the README's commands as a fresh Debian 12 machine would: debootstraps
# a minimal root into FOLDER (or reuses one made earlier), installs only what
# the README says a fresh machine needs first (git, ca-certificates), clones
# this checkout's HEAD into it and runs scripts/run_sample.sh,
# scripts/view_sample.sh and scripts/test.sh there, timing each. As root.
# Usage: scripts/test/fresh_root_test.sh FOLDER [MIRROR]; CPUS (e.g. 0,1) pins
# the run to those cores; KEEP=1 leaves the root's mounts in place.
set -euo pipefail
root=$(realpath -m "${1:?usage: scripts/test/fresh_root_test.sh FOLDER [MIRROR]}")
mirror=${2:-http://deb.debian.org/debian}
checkout=$(cd "$(dirname "$0")/../.." && pwd)
[[ $(id -u) -eq 0 ]] || { echo "fresh_root_test: run as root" >&2; exit 1; }
command -v debootstrap >/dev/null || scripts/setup/install_packages.sh debootstrap
[[ -x $root/bin/bash ]] || debootstrap --variant=minbase bookworm "$root" "$mirror"

mounts=(proc sys dev)
cleanup() {
  [[ ${KEEP:-0} == 1 ]] && return
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    mountpoint -q "$root/${mounts[i]}" && umount -l "$root/${mounts[i]}"
  done
  return 0
}
trap cleanup EXIT
mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
mountpoint -q "$root/sys" || mount --rbind /sys "$root/sys"
mountpoint -q "$root/dev" || mount --rbind /dev "$root/dev"
# Cloned from outside: a worktree's .git points outside the root.
rm -rf "$root/root/tolvaran"
git clone -q --no-local "$checkout" "$root/root/tolvaran"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

pin=()
[[ -n ${CPUS:-} ]] && pin=(taskset -c "$CPUS")
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb "${pin[@]}" /bin/bash -euo pipefail -c '
  export DEBIAN_FRONTEND=noninteractive
  step() { local t=$SECONDS; echo "== fresh root: $*"; "$@"; echo "== fresh root: $* took $((SECONDS - t)) s"; }
  step apt-get update -qq
  step apt-get install -y -qq --no-install-recommends git ca-certificates >/dev/null
  cd /root/tolvaran
  git log --oneline -1
  nproc
  step scripts/run_sample.sh
  step scripts/view_sample.sh
  step scripts/test.sh
  du -sh /root/tolvaran /var/cache/apt /root/.cache 2>/dev/null || true
'
