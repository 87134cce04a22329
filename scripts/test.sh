#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds every flavour of the tree and runs
# the whole test suite:
#   build-asan  unit tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   build-tsan  threaded tests under ThreadSanitizer
#   build       end-to-end tests that drive the built programs
#   build-fuzz  libFuzzer targets, each for a bounded time
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

bash scripts/build.sh build -DKV_SANITIZE=none || exit 1
bash scripts/build.sh build-asan -DKV_SANITIZE=address || exit 1
bash scripts/build.sh build-tsan -DKV_SANITIZE=thread || exit 1
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DKV_FUZZ=ON || exit 1

failed=0
run_tree() {
  local dir=$1 jobs=$2
  echo "== tests in $dir"
  (cd "$dir" && ctest --output-on-failure -j"$jobs") || failed=1
}
run_tree build-asan 2
run_tree build-tsan 2
run_tree build 3
run_tree build-fuzz 2

if ((failed)); then
  echo "korvane: some tests FAILED"
  exit 1
fi
echo "korvane: all tests passed"
