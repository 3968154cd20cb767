#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: it asks apt
# only for what is missing, and refreshes the package lists only then.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config make
  # libraries
  libsqlite3-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev libqrencode-dev libpng-dev
  # tailscaled's LocalAPI is HTTP on a Unix socket, which cpp-httplib cannot speak
  libcurl4-openssl-dev
  # run time
  media-types xdg-utils
  # tests and tools
  libgtest-dev sqlite3
  # the browser tests: Debian's chromium, driven by playwright-core from npm
  chromium
  # the native window (optional at build time: without them, browser mode only)
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # the window test: a virtual X server to open the window on, and Xlib with
  # the XTest extension to find it, press keys in its file dialog and take its picture
  xvfb libx11-dev libxtst-dev
  # xvfb-run (running the window by hand on a machine without a display)
  xauth
  # fuzzing: clang with its libFuzzer runtime (16: clang 14 cannot compile
  # the std::expected of g++ 12's library)
  clang-16 libclang-rt-16-dev
  # benchmarks: an OpenSSH server and client for the scp baseline, python3
  # for the results table (scripts/bench.sh)
  openssh-server openssh-client python3
  # the soak and the benchmarks: process and socket inspection
  procps iproute2
  # make test-stress: the load the suite runs beside
  stress-ng
  # make package (CPack's DEB generator reads the programs' library needs
  # with dpkg-shlibdeps and file) and make test-package (a clean Debian root)
  dpkg-dev file debootstrap
  # make test-package: Debian's package checker
  lintian
)

# The Go modules of the embedded tailnet node and of the real tailnet
# programs the tests build (scripts/build-tailnet-tools.sh), fetched into
# the module cache when a Go toolchain is there. Go itself is no Debian
# package of ours: without it, the node is left out and those tests skip.
if command -v go >/dev/null 2>&1; then
  here=$(cd "$(dirname "$0")" && pwd)
  for mod in "$here/../src/tailnet/embedded/tmnode" "$here/tailnet-tools/headscale"; do
    (cd "$mod" && GOTOOLCHAIN=local GOFLAGS=-mod=readonly go mod download) ||
      echo "install-deps: could not fetch the Go modules of $mod (the builds will try again)"
  done
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# node and npm (the page's unit tests, the browser tests) count as present
# when the commands exist: a machine may carry a newer Node.js whose own
# package bundles npm and conflicts with Debian's separate npm package.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
