#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds korvane and runs it.  Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DKV_SANITIZE=none
mkdir -p demo
exec ./build/korvane --video-path=demo --blocks-file=demo/korvane.schedule \
  --blocks-file-aux=demo/korvane.schedule.aux --dv-dev-name=file:demo/out.dv \
  --switcher-dev-name=/nonexistent --extcmd-dev-name=/nonexistent
