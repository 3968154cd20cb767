#!/bin/sh
# Installs the packages package-lock.json pins (npm ci) when one is missing,
# or when another version is there: a checkout made before a pin moved keeps
# its old node_modules, which would then be what the tests drive.
set -eu
cd "$(dirname "$0")"
stale=$(node -e '
const fs = require("fs");
const lock = require("./package-lock.json").packages;
for (const [where, p] of Object.entries(lock)) {
  if (!where) continue;
  let have = "";
  try { have = JSON.parse(fs.readFileSync(where + "/package.json", "utf8")).version; } catch {}
  if (have !== p.version) { console.log(where); break; }
}')
if [ -n "$stale" ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
