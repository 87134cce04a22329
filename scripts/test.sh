#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds every flavour of the tree and runs
# the whole test suite:
#   build       end-to-end tests that drive the built programs
#   build-asan  unit tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   build-tsan  threaded tests under ThreadSanitizer
#   build-fuzz  libFuzzer targets, each for a bounded time
# The end-to-end tests play in real time and mostly wait, so they run while
# the other trees build beside them at the lowest priority (the tests are
# made to pass with a busy processor beside them).  No two suites of tests
# run at once: the unit tests start when the end-to-end tests are over,
# while the last trees may still be building.  Each report is printed whole
# when its part is over.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1
bash scripts/build.sh build -DKV_SANITIZE=none || exit 1

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
failed=0
run_tree() {
  local dir=$1 jobs=$2
  echo "== tests in $dir"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}
build_tree() {
  nice -n 19 bash scripts/build.sh "$@"
}

run_tree build 3 >"$logs/e2e" 2>&1 &
e2e=$!

built=1
build_tree build-asan -DKV_SANITIZE=address || built=0
if ((built)); then
  { build_tree build-tsan -DKV_SANITIZE=thread &&
    CC=clang CXX=clang++ build_tree build-fuzz -DKV_FUZZ=ON; } >"$logs/builds" 2>&1 &
  builds=$!
fi

wait "$e2e" || failed=1
cat "$logs/e2e"

if ((built)); then
  run_tree build-asan 2 || failed=1
  wait "$builds" || built=0
  cat "$logs/builds"
fi
if ((built)); then
  run_tree build-tsan 2 || failed=1
  run_tree build-fuzz 2 || failed=1
else
  echo "korvane: a build FAILED"
  failed=1
fi

if ((failed)); then
  echo "korvane: some tests FAILED"
  exit 1
fi
echo "korvane: all tests passed"
