#!/bin/sh
# A long run of the model test: random seeds on each destination, one
# worker per destination side by side, for MODEL_SECONDS (default an hour).
# Each worker's log is kept under the log folder; the last line says how
# many seeds ran and which broke the promise, with the command that replays
# each.
#
#   scripts/model-soak.sh [BUILD_DIR] [LOG_DIR]
#   MODEL_SECONDS=600 MODEL_DESTINATION=local,exfat scripts/model-soak.sh
set -eu

build="${1:-build}"
logs="${2:-${TMPDIR:-/tmp}/model-soak.$$}"
seconds="${MODEL_SECONDS:-3600}"
destinations="${MODEL_DESTINATION:-local,fat,exfat,dropbox,google,onedrive}"
test="$build/tests/model/test_model"
[ -x "$test" ] || { echo "model-soak: no $test; build first" >&2; exit 2; }
mkdir -p "$logs"

# Seeds of one soak start at a random point; each worker takes its own range.
first="${MODEL_FIRST_SEED:-$(( $(od -An -N3 -tu4 /dev/urandom) + 1000 ))}"
n=0
pids=""
for d in $(echo "$destinations" | tr ',' ' '); do
    MODEL_SECONDS="$seconds" MODEL_DESTINATION="$d" MODEL_FIRST_SEED=$((first + n * 1000000)) \
        nice "$test" --gtest_filter='ModelSoak.*' >"$logs/$d.log" 2>&1 &
    pids="$pids $!"
    n=$((n + 1))
done
status=0
for p in $pids; do wait "$p" || status=1; done

seeds=0
broke=0
lines=""
for d in $(echo "$destinations" | tr ',' ' '); do
    last="$(grep '^model soak: ' "$logs/$d.log" | tail -n 1 || true)"
    if [ -z "$last" ]; then
        lines="$lines $d: no result (see $logs/$d.log);"
        status=1
        continue
    fi
    s="$(echo "$last" | sed -n 's/^model soak: \([0-9]*\) seeds.*/\1/p')"
    b="$(echo "$last" | sed -n 's/.*: \([0-9]*\) broke the promise.*/\1/p')"
    k="$(echo "$last" | sed -n 's/.*, \([0-9]*\) skipped.*/\1/p')"
    seeds=$((seeds + s))
    broke=$((broke + b))
    lines="$lines $d $s seeds, $b broke, $k skipped;"
    for r in $(echo "$last" | sed -n 's/.*DESTINATION:\(.*\)$/\1/p'); do
        lines="$lines replay: MODEL_SEED=${r#*:} MODEL_DESTINATION=${r%%:*} $test --gtest_filter='ModelSoak.*';"
    done
done
echo "model soak: $seeds seeds in ${seconds} s per destination, $broke broke the promise:$lines logs in $logs"
exit $status
