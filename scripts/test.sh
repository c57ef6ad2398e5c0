#!/usr/bin/env bash
# Builds the project twice (a normal build and one with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite in both.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
"$here/scripts/deps.sh"

jobs="$(nproc)"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

build() {
  local dir="$1"; shift
  cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {
  local dir="$1"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300)
}

echo "== normal build"
build "$here/build"
run_tests "$here/build"

echo "== sanitizer build"
build "$here/build-asan" -DBACKUP_SANITIZE=ON -DBACKUP_BUILD_BENCH=OFF
run_tests "$here/build-asan"

echo "== the README's main command"
"$here/scripts/run.sh" >/dev/null

echo "== all tests passed in both builds"
