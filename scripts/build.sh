#!/usr/bin/env bash
# Builds one flavour of the tree: scripts/build.sh <dir> [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
cmake -S . -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" -- --no-print-directory >"$dir.build.log" 2>&1 || {
  cat "$dir.build.log"
  exit 1
}
grep -E "warning:" "$dir.build.log" || true
