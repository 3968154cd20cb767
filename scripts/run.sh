#!/usr/bin/env bash
# `make run`: starts one Tandemoor node on the local tailnet (all nodes on
# this machine), in its window when a display is present and the window is
# built, else in browser mode, and says how to start a second one to chat with.
set -euo pipefail
build=${1:-build}
bin="$build/tandemoor"
tool="$build/tandemoor-tailnet"
if [ ! -x "$bin" ] || [ ! -x "$tool" ]; then
  echo "make run: $bin or $tool is not built" >&2
  exit 1
fi

if [ -n "${TANDEMOOR_UI:-}" ]; then
  mode=$TANDEMOOR_UI
elif [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  mode="its window (or browser mode when the window is not built)"
else
  mode="browser mode"
fi
dir=${TANDEMOOR_DIR:-$build/tandemoor-data}

# A node joins the tailnet once with an invite key and remembers it. The
# first run gets a fresh key here so the page opens straight on the chat.
if [ -z "${TANDEMOOR_AUTHKEY:-}" ] && [ ! -s "$dir/tailscaled.state" ]; then
  TANDEMOOR_AUTHKEY=$("$tool" create-key)
  export TANDEMOOR_AUTHKEY
  echo "First run: this node joins the local tailnet with a new invite key."
fi

cat <<MSG

Tandemoor is starting in $mode. In browser mode, open the address it
prints below (its access token opens the page once) in a browser on this
machine. Its data lives in $dir. Ctrl+C (or closing the window) stops it.

To chat, start a second node beside it, in another terminal:

  1. Make an invite key for it:
       $tool create-key
  2. Start it with a data folder and a name of its own, and the key:
       TANDEMOOR_DIR=/tmp/tandemoor-bob TANDEMOOR_HOSTNAME=bob \\
       TANDEMOOR_AUTHKEY=<the key> TANDEMOOR_UI=browser $bin
     (Without TANDEMOOR_AUTHKEY its page asks you to paste the key.)
  3. Open the address the second node prints. In either page, pick the
     other node in the peer list and connect.

MSG
exec "$bin"
