#!/usr/bin/env bash
# Installs the Debian packages that building, running, testing and packaging
# korvane need, on Debian 12 or 13.  Quick when everything is already there:
# apt runs only for what is missing, and then shows what it does.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libdv4-dev libncurses-dev
  libiec61883-dev libraw1394-dev
  googletest libgtest-dev
  clang
  ffmpeg tmux python3
  man-db groff-base
  systemd rsyslog logrotate
  libsystemd-dev python3-prometheus-client python3-numpy
  libavformat-dev libavcodec-dev libavfilter-dev libswscale-dev libswresample-dev libavutil-dev
  libebur128-dev
  dpkg-dev debhelper lintian debootstrap
)

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
updated=0

installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true) == "install ok installed" ]]
}

install_missing() {
  local missing=() p
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "setup: installing ${missing[*]}"
  if ((!updated)); then
    $sudo apt-get update
    updated=1
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

install_missing "${packages[@]}"

# clang's sanitizer and fuzzer runtimes come in a package named for clang's
# major version (libclang-rt-14-dev on Debian 12, libclang-rt-19-dev on 13):
# take the one of the clang that is installed.
clang_major=$(clang -dumpversion | cut -d. -f1)
install_missing "libclang-rt-${clang_major}-dev"
