#!/usr/bin/env bash
# Installs the Debian packages named as arguments that are not installed yet
# (as root); without root it names the missing ones and fails. With
# UPDATE_SOURCES=1 the package lists are read again even when nothing is
# missing (after a change to the source lists).
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  [[ ${UPDATE_SOURCES:-0} == 1 && $(id -u) -eq 0 ]] && apt-get update -qq
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]} (run this script as root to install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
