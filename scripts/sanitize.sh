#!/usr/bin/env bash
# Builds the program and its tests with a sanitizer into BUILD_DIR and runs
# them under ctest; any sanitizer report, from a test or from a process a
# test started (the program in the browser and hostile-peer tests, the
# tailnet tool), fails the run.
#
#   scripts/sanitize.sh asan build-asan   # AddressSanitizer + UBSan, every test
#   scripts/sanitize.sh tsan build-tsan   # ThreadSanitizer, the threaded suites
#
# Environment:
#   SANITIZE_TARGETS  build only these targets (e.g. "test_peer test_store");
#                   the tests of the programs left unbuilt, and the page,
#                   browser and soak tests, are then left out
#   SANITIZE_TESTS  ctest -R regex: run only the matching tests
#   SANITIZE_SKIP   ctest -E regex: leave these out (added to the mode's own)
#   JOBS            parallel compile jobs and ctest jobs (default: nproc)
#
# Every report is written to BUILD_DIR/sanitizer-reports/ (one file per
# process) and printed at the end. Suppressions live in scripts/sanitizers/
# and cover only third-party libraries.
set -euo pipefail

mode=${1:?usage: scripts/sanitize.sh asan|tsan BUILD_DIR}
build=${2:?usage: scripts/sanitize.sh asan|tsan BUILD_DIR}
jobs=${JOBS:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
supp="$root/scripts/sanitizers"

case "$mode" in
  asan)
    sanitize=address,undefined
    # Everything: the test programs, the program and the tailnet tool the
    # process tests start.
    targets=(all)
    skip='_NOT_BUILT$'
    ;;
  tsan)
    sanitize=thread
    # The suites that run threads against each other: the hub and TLS
    # streams, slings, the store under concurrent use, the app's pump and
    # shutdown, the shell's server and event streams, the tailnet node.
    targets=(test_base test_peer test_store test_tailnet test_shell test_app)
    # The tests of processes and pages are the asan run's: under tsan they
    # would only measure the node and the browser.
    skip='_NOT_BUILT$|^frontend_unit$|^e2e_browser_|^soak_short$'
    ;;
  *)
    echo "sanitize: mode must be asan or tsan, not '$mode'" >&2
    exit 2
    ;;
esac
if [ -n "${SANITIZE_TARGETS:-}" ]; then
  read -r -a targets <<<"$SANITIZE_TARGETS"
  case " $SANITIZE_TARGETS " in
    *" all "*) ;;
    *) skip="$skip|^frontend_unit\$|^e2e_browser_|^soak_short\$" ;;
  esac
fi
if [ -n "${SANITIZE_SKIP:-}" ]; then
  skip="$skip|$SANITIZE_SKIP"
fi

# Paths of this checkout are resolved before the build folder is entered.
case "$build" in
  /*) ;;
  *) build="$PWD/$build" ;;
esac

start=$(date +%s)
# -O1 keeps the build and the run quick while the stacks stay readable;
# UB stops the process at its first report instead of going on.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all" \
  "-DCMAKE_C_FLAGS=-fno-sanitize-recover=all" \
  "-DTANDEMOOR_SANITIZE=$sanitize" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
built=$(date +%s)

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

# Each option set makes a report end the process with a failing status and
# also leaves it in $reports, so a report in a child whose status no test
# looks at still fails the run.
common="log_path=$reports/$mode:print_stacktrace=1:halt_on_error=1"
export UBSAN_OPTIONS="$common:suppressions=$supp/ubsan.supp"
case "$mode" in
  asan)
    export ASAN_OPTIONS="$common:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    ;;
  tsan)
    export TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"
    ;;
esac
# GLib hands its slices to malloc so leak checks see real owners.
export G_SLICE=always-malloc G_DEBUG=gc-friendly

ctest_args=(--test-dir "$build" --output-on-failure -j "$jobs" -E "$skip")
if [ -n "${SANITIZE_TESTS:-}" ]; then
  ctest_args+=(-R "$SANITIZE_TESTS")
fi

status=0
ctest "${ctest_args[@]}" || status=$?
finished=$(date +%s)

found=0
for f in "$reports"/*; do
  [ -e "$f" ] || continue
  [ -s "$f" ] || continue
  found=$((found + 1))
  echo "==== sanitizer report: $(basename "$f")"
  cat "$f"
done

echo "sanitize $mode: build $((built - start)) s, tests $((finished - built)) s, reports $found, ctest status $status"
if [ "$found" -gt 0 ]; then
  echo "sanitize $mode: FAILED with $found report(s), kept in $reports" >&2
  exit 1
fi
exit "$status"
