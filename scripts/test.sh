#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds every flavour of the tree and runs
# the whole test suite:
#   build       end-to-end tests that drive the built programs
#   build-asan  unit tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   build-tsan  threaded tests under ThreadSanitizer
#   build-fuzz  libFuzzer targets, each for a bounded time
# The end-to-end tests play in real time and mostly wait, so they run while
# the other trees build beside them at the lowest priority (they are made to
# pass with a busy processor beside them); the unit tests and the fuzzers,
# which want the processors, run after both.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1
bash scripts/build.sh build -DKV_SANITIZE=none || exit 1

failed=0
run_tree() {
  local dir=$1 jobs=$2
  echo "== tests in $dir"
  (cd "$dir" && ctest --output-on-failure -j"$jobs") || failed=1
}

e2e_log=$(mktemp)
trap 'rm -f "$e2e_log"' EXIT
(echo "== tests in build" && cd build && ctest --output-on-failure -j3) >"$e2e_log" 2>&1 &
e2e=$!

built=1
nice -n 19 bash scripts/build.sh build-asan -DKV_SANITIZE=address || built=0
((built)) && { nice -n 19 bash scripts/build.sh build-tsan -DKV_SANITIZE=thread || built=0; }
((built)) && { CC=clang CXX=clang++ nice -n 19 bash scripts/build.sh build-fuzz -DKV_FUZZ=ON || built=0; }

wait "$e2e" || failed=1
cat "$e2e_log"
((built)) || { echo "korvane: a build FAILED"; exit 1; }

run_tree build-asan 2
run_tree build-tsan 2
run_tree build-fuzz 2

if ((failed)); then
  echo "korvane: some tests FAILED"
  exit 1
fi
echo "korvane: all tests passed"
