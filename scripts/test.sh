#!/usr/bin/env bash
# Builds the project twice (a normal build and one with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite in both.
#
#   scripts/test.sh        the normal and the AddressSanitizer builds (CI)
#   scripts/test.sh tsan   one ThreadSanitizer build (build-tsan) and the
#                          whole suite in it; the first report fails the run
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

mode="${1:-}"
case "$mode" in
  ""|tsan) ;;
  *) echo "usage: scripts/test.sh [tsan]" >&2; exit 2 ;;
esac

"$here/scripts/deps.sh"

jobs="$(nproc)"
# The compiler cache keys on paths below the clone and on the build folder:
# with these, the main job's own build and a later clone's builds reuse what
# the builds here compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp"

# The builds and the suite run with a temporary folder only its owner may
# write (mode 0755, as a service's private one or a root session's is): the
# engine makes its own temporary files in its data folder, and a test that
# hands a second account a folder makes one that account can use.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/backup-ci.XXXXXX")"
chmod 0755 "$scratch"
trap 'rm -rf --one-file-system "$scratch"' EXIT
export TMPDIR="$scratch"

build() {
  local dir="$1"; shift
  cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {
  local dir="$1" timeout="${2:-300}"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout "$timeout")
}

if [ "$mode" = tsan ]; then
  echo "== thread-sanitizer build"
  build "$here/build-tsan" -DBACKUP_SANITIZE=thread -DBACKUP_BUILD_BENCH=OFF
  # ThreadSanitizer slows the code it watches several times over.
  run_tests "$here/build-tsan" 900
  echo "== all tests passed under ThreadSanitizer"
  exit 0
fi

echo "== normal build"
build "$here/build"
run_tests "$here/build"

echo "== sanitizer build"
build "$here/build-asan" -DBACKUP_SANITIZE=ON -DBACKUP_BUILD_BENCH=OFF
run_tests "$here/build-asan"

echo "== the README's main command"
"$here/scripts/run.sh" >/dev/null

echo "== all tests passed in both builds"
