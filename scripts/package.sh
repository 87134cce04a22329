#!/usr/bin/env bash
# Builds the Debian package korvane_<version>_<arch>.deb with
# dpkg-buildpackage and checks it with lintian (any error fails the build).
#
#   bash scripts/package.sh [OUTDIR]      (default: the top of the tree)
#
# The package is built from a copy of the tree (the files git knows, and the
# new ones it does not ignore) in a scratch directory, because
# dpkg-buildpackage writes its results beside the source directory.  Then:
#   sudo apt install ./korvane_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$(realpath "${1:-$top}")

bash scripts/setup.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/korvane"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$work/korvane"
else
  tar --exclude='./build*' --exclude=./demo -cf - . | tar -xf - -C "$work/korvane"
fi

echo "package: building in $work"
(cd "$work/korvane" &&
  DEB_BUILD_OPTIONS="parallel=${KV_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 || {
  tail -60 "$work/build.log"
  echo "package: dpkg-buildpackage failed"
  exit 1
}

changes=$(ls "$work"/korvane_*.changes)
echo "package: lintian"
lintian --fail-on error --info "$changes"

mkdir -p "$out"
cp "$work"/korvane_*.deb "$out"/
ls -l "$out"/korvane_*.deb
