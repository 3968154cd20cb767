#!/bin/sh
# Installs the playwright-core that package-lock.json pins (npm ci) when it is
# missing, or when another version is there: a checkout made before the pin
# moved keeps its old node_modules, which would then be what the tests drive.
set -eu
cd "$(dirname "$0")"
want=$(node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
have=$(node -p "require('./node_modules/playwright-core/package.json').version" 2>/dev/null || true)
if [ "$want" != "$have" ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
