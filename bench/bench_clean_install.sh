#!/usr/bin/env bash
# The README's install section on a clean Debian, as a new user follows it:
# debootstrap a minimal system from Debian's mirror, `apt install
# ./korvane_*.deb` in it, check the user and its groups, the installed
# paths, `systemd-analyze verify` and `security` of the unit and the program
# itself, then purge the package and check that the system is as it was.
# Prints how long each step took.  Run by hand, as root (it takes minutes,
# most of them debootstrap's download):
#
#   bash bench/bench_clean_install.sh [SUITE] [DEB]
#
# SUITE is bookworm (Debian 12, the default) or trixie (Debian 13); DEB is a
# package already built (default: build one with scripts/package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
suite=${1:-bookworm}
mirror=${KV_MIRROR:-http://deb.debian.org/debian}

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-clean.XXXXXX")
root=$work/root
cleanup() {
  for m in proc sys dev/pts dev; do umount "$root/$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

step_start=0
step() {
  step_start=$(date +%s%N)
  echo "== $*"
}
took() {
  local now
  now=$(date +%s%N)
  echo "took $(((now - step_start) / 1000000)) ms"
}
fail() {
  echo "FAILED: $*"
  exit 1
}

if [[ -n ${2:-} ]]; then
  deb=$(realpath "$2")
else
  step "building the package"
  bash scripts/package.sh "$work/out" >"$work/package.log" 2>&1 || { tail -40 "$work/package.log"; exit 1; }
  deb=$(ls "$work"/out/korvane_*.deb)
  took
fi

step "debootstrap --variant=minbase $suite"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log"; fail "debootstrap"; }
took

mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
# No service starts inside the chroot.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"; }

# What a clean system holds before the package: with systemd, man-db and
# the logging the package recommends, as a station's server has them.
step "apt-get install systemd man-db rsyslog logrotate (the base a station has)"
in_root apt-get update -q >/dev/null
in_root apt-get install -y -q systemd man-db rsyslog logrotate >"$work/base.log" 2>&1 ||
  { tail -20 "$work/base.log"; fail "base install"; }
took
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./var/lib/dpkg -o \
    -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log/apt -o -path ./tmp -o -path ./run \) -prune -o \
    ! -name '*-' ! -name dpkg.log ! -name .pwd.lock -printf '%p %M %u %g\n' | sort)
  in_root sh -c 'cat /etc/passwd /etc/group /etc/shadow /etc/gshadow' | sort
}
snapshot >"$work/before"

cp "$deb" "$root/tmp/"
step "apt install ./$(basename "$deb")  (the README's first line)"
in_root sh -c "cd /tmp && apt install -y ./$(basename "$deb")" >"$work/install.log" 2>&1 ||
  { tail -30 "$work/install.log"; fail "apt install"; }
took

step "checks"
in_root id korvane
in_root id -nG korvane | tr ' ' '\n' | grep -qx video || fail "korvane is not in video"
in_root id -nG korvane | tr ' ' '\n' | grep -qx dialout || fail "korvane is not in dialout"
for p in /usr/bin/korvane /usr/bin/korvane-check /usr/lib/systemd/system/korvane@.service \
  /usr/lib/sysusers.d/korvane.conf /usr/lib/tmpfiles.d/korvane.conf /etc/rsyslog.d/30-korvane.conf \
  /etc/logrotate.d/korvane /usr/share/doc/korvane/examples/korvane.env.example /var/log/korvane /etc/korvane; do
  [[ -e $root$p ]] || fail "$p missing"
done
in_root man -w korvane >/dev/null || fail "man korvane"
in_root systemd-analyze verify korvane@1.service || fail "systemd-analyze verify"
in_root systemd-analyze security --offline=yes korvane@1.service | tail -1
in_root korvane --help >/dev/null || [[ $? -eq 1 ]] || fail "korvane --help"
refusal=$(in_root korvane --instance-no=1 stray 2>&1 || true)
grep -q '^ERROR: ' <<<"$refusal" || fail "no ERROR: for a stray argument: $refusal"
took

step "apt purge --autoremove korvane (the libraries apt pulled in with it go too)"
in_root apt-get purge -y --autoremove korvane >"$work/purge.log" 2>&1 || { tail -20 "$work/purge.log"; fail "purge"; }
took
snapshot >"$work/after"
if ! diff -u "$work/before" "$work/after"; then
  fail "the purge left the system changed (above)"
fi
echo "clean install and purge on $suite: passed"
