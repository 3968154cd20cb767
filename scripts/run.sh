#!/usr/bin/env bash
# `make run`: starts what exists of Tandemoor so far and says what it did.
set -euo pipefail
build=${1:-build}
if [ -x "$build/tandemoor" ]; then
  exec "$build/tandemoor"
fi
echo "make run: the application itself is not built yet; built so far: the base library,"
echo "the wire format, the local store and the local tailnet. Running the test suites instead:"
exec ctest --test-dir "$build" --output-on-failure
