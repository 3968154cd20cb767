#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into BUILD_DIR (the main
# project configured with -DTANDEMOOR_FUZZ=ON) and runs each for
# FUZZ_SECONDS (default 60) on a copy of its seed corpus, then prints per
# target the executions, the corpus size and any crashes. Exits
# non-zero when a target crashed (or leaked, or broke a check); the inputs
# that did are kept in BUILD_DIR/fuzz-crashes/<target>/.
#
#   scripts/fuzz.sh build-fuzz                 # every target, 60 s each
#   FUZZ_SECONDS=5 scripts/fuzz.sh build-fuzz  # the short pass
#   FUZZ_TARGETS="frame timestamp" scripts/fuzz.sh build-fuzz
#
# JOBS: parallel compile jobs (default: nproc). FUZZ_NICE: niceness of the
# fuzzers (default 0). Installs nothing: `make fuzz` brings the packages.
set -euo pipefail

build=${1:?usage: scripts/fuzz.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
nice_level=${FUZZ_NICE:-0}
root=$(cd "$(dirname "$0")/.." && pwd)

cc=${FUZZ_CC:-clang-16}
cxx=${FUZZ_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (make deps installs it)" >&2
  exit 2
fi

start=$(date +%s)
targets=${FUZZ_TARGETS:-$(cd "$root/fuzz" && ls ./*.cpp | sed 's|^\./||; s|\.cpp$||')}

# A build folder made before fuzzing was an option of the main project holds
# the cache of another source folder, which cmake refuses; the corpora and
# crash inputs there are kept.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DTANDEMOOR_FUZZ=ON >/dev/null
# Only what the chosen targets need is compiled.
cmake --build "$build" -j "$jobs" --target $(printf 'fuzz_%s ' $targets)
build=$(cd "$build" && pwd)
built=$(date +%s)

# The inputs libFuzzer kept for a fault (not its slow-unit notes).
faults() { (cd "$1" && ls ${2:-} | grep -E '^(crash|leak|timeout|oom)-' || true); }

failed=()
printf '%-12s %12s %10s %8s  %s\n' target executions corpus crashes files | tee "$build/fuzz-summary.txt"
for t in $targets; do
  work="$build/fuzz-corpus/$t"
  crashes="$build/fuzz-crashes/$t"
  log="$build/fuzz-logs/$t.log"
  mkdir -p "$work" "$crashes" "$(dirname "$log")"
  # The working corpus starts from the seeds and keeps what earlier runs found;
  # the repository's seeds are never written to.
  if [ -d "$root/fuzz/corpus/$t" ]; then cp -n "$root/fuzz/corpus/$t"/* "$work"/ 2>/dev/null || true; fi
  args=(-max_total_time="$seconds" -timeout=30 -artifact_prefix="$crashes/" -print_final_stats=1)
  if [ -f "$root/fuzz/$t.dict" ]; then args+=(-dict="$root/fuzz/$t.dict"); fi
  before=$(faults "$crashes" | wc -l)
  set +e
  (cd "$build" && nice -n "$nice_level" "./fuzz_$t" "${args[@]}" "$work") >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  size=$(ls "$work" | wc -l)
  new=$(( $(faults "$crashes" | wc -l) - before ))
  files=$(faults "$crashes" -t | head -n "$new" | tr '\n' ' ')
  if [ "$rc" -ne 0 ] && [ "$new" -eq 0 ]; then new=1; files="(no input written; see $log)"; fi
  printf '%-12s %12s %10s %8s  %s\n' "$t" "${execs:-?}" "$size" "$new" "$files" | tee -a "$build/fuzz-summary.txt"
  if [ "$new" -gt 0 ]; then
    failed+=("$t")
    grep -m1 -E 'ERROR: |check failed|runtime error' "$log" | sed 's/^/    /' || true
  fi
done
end=$(date +%s)

echo "fuzz: build $((built - start)) s, runs $((end - built)) s; summary in $build/fuzz-summary.txt"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: crashes in ${failed[*]} (inputs under $build/fuzz-crashes/)" >&2
  exit 1
fi
