#!/bin/sh
# Runs the browser tests: installs the pinned playwright-core when it is
# missing (npm ci, from package-lock.json), then node's test runner over
# this folder, one file at a time. TANDEMOOR_BUILD_DIR names the build
# folder holding tandemoor and tandemoor-tailnet (default: build/).
set -eu
cd "$(dirname "$0")"
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 .
