#!/bin/sh
# Runs the fuzz targets of a KEELSTONE_FUZZ build: each over its seed corpus,
# then on for a bounded time, PARALLEL targets at once. Any crash, hang, leak
# or sanitizer report fails the run and keeps the input in
# BUILD_DIR/fuzz-run/artifacts/. New inputs go to a scratch folder; the
# committed corpus changes only when a case is copied in by hand.
#   fuzz/run.sh BUILD_DIR SECONDS [PARALLEL [TARGET...]]
# With FUZZ_SEED set the run is repeatable: the fuzzer's random source is
# fixed, the scratch folder starts empty, and FUZZ_RUNS (if set) caps the
# inputs tried, so a slower machine tries a prefix of the same sequence and a
# faster one never goes past it. The test command uses this; campaigns leave
# FUZZ_SEED unset to explore.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = --one ]; then
  BUILD=$2 SECONDS_EACH=$3 NAME=$4
  OUT=$BUILD/fuzz-run
  [ -z "${FUZZ_SEED:-}" ] || rm -rf "$OUT/new/$NAME"
  mkdir -p "$OUT/new/$NAME" "$OUT/artifacts"
  if "$BUILD/fuzz/fuzz_$NAME" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=3072 \
       ${FUZZ_SEED:+-seed=$FUZZ_SEED} ${FUZZ_RUNS:+-runs=$FUZZ_RUNS} -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$NAME-" \
       "$OUT/new/$NAME" "$HERE/corpus/$NAME" >"$OUT/$NAME.log" 2>&1; then
    runs=$(awk '/^stat::number_of_executed_units/ {print $2}' "$OUT/$NAME.log")
    rate=$(awk '/^stat::average_exec_per_sec/ {print $2}' "$OUT/$NAME.log")
    echo "fuzz_$NAME: $runs runs ($rate a second), no fault"
    exit 0
  fi
  echo "fuzz_$NAME FAILED (log $OUT/$NAME.log, input in $OUT/artifacts/):" >&2
  grep -E 'ERROR|SUMMARY|^ *#[0-9]+ 0x|Test unit written' "$OUT/$NAME.log" | head -n 30 >&2
  exit 1
fi
BUILD=$(cd "$1" && pwd)
SECONDS_EACH=$2
PARALLEL=${3:-2}
shift 2
[ $# -gt 0 ] && shift
if [ $# -gt 0 ]; then
  TARGETS="$*"
else
  TARGETS=$(cd "$HERE" && ls -- *_fuzz.cpp | sed 's/_fuzz\.cpp$//')
fi
# xargs exits non-zero when any target failed; each failure printed itself.
printf '%s\n' $TARGETS | xargs -P "$PARALLEL" -n 1 "$HERE/run.sh" --one "$BUILD" "$SECONDS_EACH"
