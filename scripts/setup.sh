#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing korvane
# need.  Quick when everything is already there: apt runs only for what is
# missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libdv4-dev libncurses-dev
  libiec61883-dev libraw1394-dev
  googletest libgtest-dev
  clang libclang-rt-14-dev
  ffmpeg tmux python3
  man-db groff-base
  systemd rsyslog
  libsystemd-dev python3-prometheus-client
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
