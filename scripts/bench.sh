#!/bin/sh
# Builds the benchmarks in BUILD (default: build), runs every bench_*
# program with a time bound, then prints each figure beside its same-run
# baseline and writes bench/RESULTS.md with a description of this machine
# (scripts/bench_report.py).
#
#   scripts/bench.sh [BUILD]          all benchmarks, full sizes
#   BENCH_QUICK=1 scripts/bench.sh    smaller sizes, fewer runs
#   BENCH_ONLY="sling startup"        just these programs (names without bench_)
#   BENCH_TIMEOUT=1800                seconds each program may take
#
# Exit status: non-zero when a benchmark crashes, times out or fails its own
# correctness check. A missed goal is reported, not a failure.
set -eu

BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

QUICK=${BENCH_QUICK:-0}
TIMEOUT=${BENCH_TIMEOUT:-1800}
JOBS=${BENCH_JOBS:-$(nproc)}

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja >/dev/null
fi
if [ -n "${BENCH_ONLY:-}" ]; then
  targets="tandemoor tandemoor-tailnet"
  for n in $BENCH_ONLY; do targets="$targets bench_$n"; done
  # shellcheck disable=SC2086
  cmake --build "$BUILD" -j "$JOBS" --target $targets
else
  cmake --build "$BUILD" -j "$JOBS" --target benchmarks
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tandemoor-bench-run-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
RESULTS="$WORK/results.txt"
: >"$RESULTS"
FAILED=""

programs=""
if [ -n "${BENCH_ONLY:-}" ]; then
  for n in $BENCH_ONLY; do programs="$programs $BUILD/bench_$n"; done
else
  programs=$(ls "$BUILD"/bench_* 2>/dev/null || true)
fi

for prog in $programs; do
  [ -x "$prog" ] || { echo "missing: $prog" >&2; FAILED="$FAILED $(basename "$prog")"; continue; }
  name=$(basename "$prog")
  echo "== $name" >&2
  out="$WORK/$name.out"
  set +e
  BENCH_QUICK=$QUICK BENCH_BUILD_DIR="$BUILD" BENCH_TMPDIR="$WORK" \
    timeout -k 20 "$TIMEOUT" "$prog" >"$out" 2>"$WORK/$name.err"
  rc=$?
  set -e
  grep '^RESULT ' "$out" | sed "s/^RESULT /$name /" >>"$RESULTS" || true
  if [ "$rc" -ne 0 ]; then
    echo "!! $name failed (exit $rc)" >&2
    tail -n 30 "$WORK/$name.err" >&2
    FAILED="$FAILED $name"
  fi
done

# The table on the terminal and bench/RESULTS.md.
python3 "$ROOT/scripts/bench_report.py" "$RESULTS" "$ROOT/bench/RESULTS.md" "$QUICK" "$FAILED"

[ -z "$FAILED" ]
