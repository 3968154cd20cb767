#!/usr/bin/env bash
# The check before handing in: what CI does, here. Clones the committed main
# (not the work tree: what is not committed is not tested) into a fresh
# folder, lays a read-only copy of shared/ beside it when there is one, and
# runs .ci/run there with CI=true and no standard input, printing how long
# it took.
#
#   scripts/ci-local.sh [BRANCH]     (default: main)
#
# CI_LOCAL_DIR: where the fresh folder goes (default: a new one under
# ${TMPDIR:-/tmp}). It is removed after a passing run and kept after a
# failing one, for its logs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
branch=${1:-main}
work=${CI_LOCAL_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/tandemoor-ci.XXXXXX")}
mkdir -p "$work"

commit=$(git -C "$root" rev-parse --verify "$branch^{commit}")
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "ci-local: note: the work tree has uncommitted changes; they are not part of this run"
fi
echo "ci-local: $branch at $(git -C "$root" log -1 --format='%h %s' "$commit" | cut -c1-100)"
echo "ci-local: in $work"

git clone -q --no-hardlinks --branch "$branch" "$root" "$work/main"
if [ -d "$root/../shared" ]; then
  cp -r "$root/../shared" "$work/shared"
  chmod -R a-w "$work/shared"
fi

t0=$(date +%s)
rc=0
(cd "$work/main" && CI=true bash .ci/run </dev/null) 2>&1 | tee "$work/ci.log" || rc=${PIPESTATUS[0]}
secs=$(($(date +%s) - t0))
printf 'ci-local: .ci/run exited %d after %d min %02d s\n' "$rc" $((secs / 60)) $((secs % 60))
if [ "$rc" -eq 0 ]; then
  chmod -R u+w "$work"
  rm -rf "$work"
else
  echo "ci-local: kept $work (log: ci.log)"
fi
exit "$rc"
