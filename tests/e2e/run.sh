#!/bin/sh
# Runs the browser tests: installs the pinned playwright-core when it is
# missing or another version is there (deps.sh), then node's test runner
# over the files named (default: every one in this folder), one file at a
# time. TANDEMOOR_BUILD_DIR names the build folder holding tandemoor and
# tandemoor-tailnet (default: build/).
set -eu
# The files are named from where it was started.
start=$(pwd)
n=$#
while [ "$n" -gt 0 ]; do
  case $1 in
    /*) set -- "$@" "$1" ;;
    *) set -- "$@" "$start/$1" ;;
  esac
  shift
  n=$((n - 1))
done
cd "$(dirname "$0")"
sh ./deps.sh
[ $# -gt 0 ] || set -- .
exec node --test --test-concurrency=1 "$@"
