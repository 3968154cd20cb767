#!/usr/bin/env bash
# The short passes CI runs after `make test`, each in its own build folder:
#
#   fuzz   every fuzz target for FUZZ_SECONDS (default 5) on its seeds and
#          what earlier runs kept (clang, ASan + UBSan; build-fuzz/)
#   asan   the base, peer and store suites under AddressSanitizer + UBSan
#          (build-asan/)
#   tsan   the base, peer and store suites, where contexts, the hub, the
#          slings and the store's pool run threads against each other, under
#          ThreadSanitizer (build-tsan/)
#
# EXTRA_PASSES picks some of them ("fuzz asan tsan" by default). The full
# passes are `make fuzz`, `make test-asan` and `make test-tsan`; these share
# their build folders, so a later full pass builds only what is left.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
passes=${EXTRA_PASSES:-fuzz asan tsan}

timings=()
run() {
  local name=$1
  shift
  local t0
  t0=$(date +%s)
  echo "==== test-extra: $name"
  "$@"
  timings+=("$name $(($(date +%s) - t0)) s")
}

for p in $passes; do
  case "$p" in
    fuzz)
      run fuzz env FUZZ_SECONDS="${FUZZ_SECONDS:-5}" scripts/fuzz.sh build-fuzz
      ;;
    asan)
      run asan env SANITIZE_TARGETS="test_base test_peer test_store" scripts/sanitize.sh asan build-asan
      ;;
    tsan)
      run tsan env SANITIZE_TARGETS="test_base test_peer test_store" scripts/sanitize.sh tsan build-tsan
      ;;
    *)
      echo "test-extra: unknown pass '$p' (fuzz, asan or tsan)" >&2
      exit 2
      ;;
  esac
done
echo "test-extra: ${timings[*]/%/;}"
