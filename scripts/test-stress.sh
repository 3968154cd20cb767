#!/usr/bin/env bash
# The whole test suite, several times in a row, on a machine kept busy the
# way a user's laptop is: a suite that passes here does not fail on a loaded
# machine for want of a fixed sleep or a deadline cut too fine.
#
#   scripts/test-stress.sh BUILD_DIR
#
# STRESS_RUNS   how many runs of the suite (default 3)
# STRESS_LOAD   busy processes per core beside the suite (default 2)
# STRESS_TESTS  a ctest -R pattern to run only some tests (default: all)
#
# The load is Debian's stress-ng, one CPU worker per busy process; without
# it, a parallel build of the project in a folder of its own, rebuilt over
# and over. Every run's log and each failed test's output stay in
# BUILD_DIR/stress/; the summary at the end names every test that failed in
# any run, with its output. Exits 1 when any run had a failure.
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${STRESS_RUNS:-3}
per_core=${STRESS_LOAD:-2}
jobs=$(nproc)
out=$build/stress
rm -rf "$out"
mkdir -p "$out"

loader_pid=
stop_load() {
  if [ -n "$loader_pid" ]; then
    kill -TERM -- "-$loader_pid" 2>/dev/null || kill -TERM "$loader_pid" 2>/dev/null || true
    wait "$loader_pid" 2>/dev/null || true
    loader_pid=
  fi
}
trap stop_load EXIT INT TERM

start_load() {
  local workers=$((per_core * jobs))
  if command -v stress-ng >/dev/null; then
    echo "test-stress: load: stress-ng, $workers CPU workers ($per_core per core)"
    setsid stress-ng --cpu "$workers" --timeout 0 --quiet >"$out/load.log" 2>&1 &
  else
    # A build is a realistic load too: compiler processes come and go, and
    # they read and write the disk beside the suite.
    echo "test-stress: load: parallel builds of the project, -j $workers (stress-ng not found)"
    setsid bash -c '
      while :; do
        rm -rf "$1"
        cmake -S "$2" -B "$1" -G Ninja >/dev/null && cmake --build "$1" -j "$3" >/dev/null || sleep 1
      done' _ "$build/stress-load-build" "$root" "$workers" >"$out/load.log" 2>&1 &
  fi
  loader_pid=$!
}

# Each failed test's section of ctest's own full log: from its "Testing:"
# line to its "time elapsed" line.
failed_output() {
  local log=$1 name=$2
  awk -v name="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Testing: / { on = (substr($0, index($0, "Testing: ") + 9) == name) }
    on { print }
    on && index($0, "\"" name "\" time elapsed: ") == 1 { on = 0 }
  ' "$log"
}

extra=()
if [ -n "${STRESS_TESTS:-}" ]; then extra=(-R "$STRESS_TESTS"); fi

start_load
summary=()
failures=0
for i in $(seq 1 "$runs"); do
  t0=$(date +%s)
  echo "==== test-stress: run $i of $runs"
  rc=0
  ctest --test-dir "$build" --output-on-failure -j "$jobs" "${extra[@]}" >"$out/run-$i.log" 2>&1 || rc=$?
  secs=$(($(date +%s) - t0))
  tail -n 3 "$out/run-$i.log" | sed 's/^/  /'
  failed_list=$build/Testing/Temporary/LastTestsFailed.log
  names=()
  if [ "$rc" -ne 0 ] && [ -f "$failed_list" ]; then
    mapfile -t names < <(cut -d: -f2- "$failed_list")
  fi
  if [ "$rc" -ne 0 ] && [ ${#names[@]} -eq 0 ]; then
    names=("(ctest exited $rc; see run-$i.log)")
  fi
  for n in "${names[@]}"; do
    failures=$((failures + 1))
    safe=$(printf '%s' "$n" | tr -c 'A-Za-z0-9._-' '_')
    failed_output "$build/Testing/Temporary/LastTest.log" "$n" >"$out/run-$i.$safe.txt" || true
    summary+=("run $i: $n (output: stress/run-$i.$safe.txt)")
  done
  echo "test-stress: run $i: ${#names[@]} failed, ${secs} s"
  cp "$build/Testing/Temporary/LastTest.log" "$out/run-$i.LastTest.log" 2>/dev/null || true
done
stop_load

echo "==== test-stress: $runs runs under load, $failures failures"
for line in "${summary[@]}"; do
  echo "  $line"
done
if [ "$failures" -ne 0 ]; then
  for f in "$out"/run-*.*.txt; do
    [ -s "$f" ] || continue
    echo "---- ${f#"$build"/}"
    tail -n 60 "$f"
  done
  exit 1
fi
