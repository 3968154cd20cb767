#!/bin/sh
# The soak: three nodes chat, post in a booth and sling files while their
# connections are cut at random and one of them is killed and restarted;
# then every store, received file and surviving process is checked.
#   scripts/soak.sh [BUILD]   (default build/; SOAK_SECONDS, default 600)
# Cutting connections uses `ss -K` (root and a kernel with sock_destroy);
# without it the soak falls back to the Disconnect operation and says so.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in
  /*) ;;
  *) build="$root/$build" ;;
esac
for p in "$build/tandemoor" "$build/tandemoor-tailnet"; do
  [ -x "$p" ] || { echo "soak: $p not built" >&2; exit 2; }
done
command -v sqlite3 >/dev/null || { echo "soak: sqlite3 not found (scripts/install-deps.sh)" >&2; exit 2; }
# The node helpers live with the browser tests and load playwright-core.
sh "$root/tests/e2e/deps.sh"
export TANDEMOOR_BUILD_DIR="$build"
export SOAK_OUT="${SOAK_OUT:-$build/soak}"
exec node "$root/tests/soak/soak.mjs"
