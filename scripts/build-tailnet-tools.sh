#!/usr/bin/env bash
# Builds the real coordination server and Tailscale programs the tailnet
# suites run against: headscale, tailscaled and tailscale, with `go install`
# from the Go module proxy. Each lands in BUILD/tailnet-tools/NAME-VERSION/
# and is built again only when that folder lacks it, so a version bump
# builds afresh and anything else reuses what is there.
#
#   scripts/build-tailnet-tools.sh [BUILD]     (default: build)
#
# Exits 0 having built nothing when no Go toolchain of at least the
# version the tools' modules ask for is on PATH: the suites skip then.
set -euo pipefail

build=${1:-build}
tailscale_version=v1.98.10
headscale_version=v0.29.2  # also in tailnet-tools/headscale/go.mod
# The newer of the two modules' `go` lines.
go_needed=1.26.5

if ! command -v go >/dev/null 2>&1; then
  echo "build-tailnet-tools: no Go toolchain: the real-tailnet suites will skip"
  exit 0
fi
go_have=$(go env GOVERSION | sed 's/^go//')
if [ "$(printf '%s\n%s\n' "$go_needed" "$go_have" | sort -V | head -n1)" != "$go_needed" ]; then
  echo "build-tailnet-tools: Go $go_have is older than $go_needed: the real-tailnet suites will skip"
  exit 0
fi

root=$(cd "$(dirname "$build")" && pwd)/$(basename "$build")/tailnet-tools
mkdir -p "$root"

# The local toolchain only (never a download of another), the proxy's
# checksum database when it serves one, else none; pure Go builds, as
# both projects release them.
export GOTOOLCHAIN=local CGO_ENABLED=0 GOFLAGS=-mod=mod
if [ -z "${GOSUMDB:-}" ]; then
  proxy=$(go env GOPROXY | cut -d, -f1)
  if ! curl -fsS -o /dev/null --max-time 10 "$proxy/sumdb/sum.golang.org/supported" 2>/dev/null; then
    export GOSUMDB=off
  fi
fi

install() { # DIR PACKAGE[@VERSION]...
  local dir=$1; shift
  local tmp="$dir.tmp"
  rm -rf "$tmp"; mkdir -p "$tmp"
  GOBIN="$tmp" go install -trimpath "$@"
  rm -rf "$dir"; mv "$tmp" "$dir"
}
here=$(cd "$(dirname "$0")" && pwd)

started=$SECONDS
ts_dir="$root/tailscale-$tailscale_version"
if [ ! -x "$ts_dir/tailscaled" ] || [ ! -x "$ts_dir/tailscale" ]; then
  echo "build-tailnet-tools: building tailscaled and tailscale $tailscale_version"
  install "$ts_dir" "tailscale.com/cmd/tailscaled@$tailscale_version" \
    "tailscale.com/cmd/tailscale@$tailscale_version"
fi
hs_dir="$root/headscale-$headscale_version"
if [ ! -x "$hs_dir/headscale" ]; then
  echo "build-tailnet-tools: building headscale $headscale_version"
  # From the module in tailnet-tools/headscale, which pins the version
  # (and its go.sum the whole build).
  (cd "$here/tailnet-tools/headscale" && GOFLAGS=-mod=readonly install "$hs_dir" github.com/juanfont/headscale/cmd/headscale)
fi
if [ $((SECONDS - started)) -gt 0 ]; then
  echo "build-tailnet-tools: built in $((SECONDS - started)) s"
fi
