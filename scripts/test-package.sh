#!/usr/bin/env bash
# The Debian package on a clean Debian 12: installs the packages `make
# package` built with dpkg -i into a fresh root (its dependencies through
# apt-get -f install), then, as an ordinary user there, starts the installed
# program in browser mode on the local tailnet and waits for "ready".
#
#   scripts/test-package.sh BUILD_DIR
#
# TANDEMOOR_PACKAGE_ROOT: where the roots go (default BUILD_DIR/debian-root).
# The bootstrapped base is kept beside as <root>.base and copied for each
# run, so every run starts from the same clean system.
# Exits 77 (skipped) without root or debootstrap.
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
root=${TANDEMOOR_PACKAGE_ROOT:-$build/debian-root}
base=$root.base

if [ "$(id -u)" != 0 ]; then
  echo "test-package: skipped: needs root (debootstrap, chroot)"; exit 77
fi
if ! command -v debootstrap >/dev/null; then
  echo "test-package: skipped: debootstrap is not installed"; exit 77
fi

shopt -s nullglob
debs=("$build"/tandemoor_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "test-package: expected one tandemoor_*.deb in $build (run make package)" >&2; exit 1
fi

# Debian's own package checker: no error and no warning on any package.
if command -v lintian >/dev/null; then
  echo "test-package: lintian $(cd "$build" && echo tandemoor*.deb)"
  lintian --fail-on error,warning "$build"/tandemoor*.deb 2>&1 | grep -v 'running with root privileges' >&2 ||
    true
  lintian --fail-on error,warning "$build"/tandemoor*.deb >/dev/null 2>&1 ||
    { echo "test-package: lintian reports errors or warnings (above)" >&2; exit 1; }
else
  echo "test-package: lintian is not installed (scripts/install-deps.sh installs it)" >&2; exit 1
fi

if [ ! -x "$base/usr/bin/apt-get" ]; then
  rm -rf "$base"
  echo "test-package: bootstrapping Debian 12 into $base (once)"
  debootstrap --variant=minbase bookworm "$base" http://deb.debian.org/debian >"$build/debootstrap.log" 2>&1 ||
    { tail -20 "$build/debootstrap.log" >&2; exit 1; }
fi

cleanup() {
  # A program still ending keeps /proc busy: detach it then, and never
  # descend into a mounted /proc.
  umount "$root/proc" 2>/dev/null || umount -l "$root/proc" 2>/dev/null || true
  if ! mountpoint -q "$root/proc" 2>/dev/null; then rm -rf "$root"; fi
}
trap cleanup EXIT
rm -rf "$root"
cp -a "$base" "$root"
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "${debs[0]}" "$root/tmp/"
deb=/tmp/$(basename "${debs[0]}")

echo "test-package: dpkg -i $(basename "$deb")"
if ! chroot "$root" dpkg -i "$deb" >"$build/test-package.log" 2>&1; then
  # A clean root lacks the libraries: apt fetches what the package depends on.
  chroot "$root" apt-get update >>"$build/test-package.log" 2>&1
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get -f install -y --no-install-recommends \
    >>"$build/test-package.log" 2>&1 || { tail -30 "$build/test-package.log" >&2; exit 1; }
fi
chroot "$root" dpkg-query -W -f='${Status}\n' tandemoor | grep -q 'install ok installed' ||
  { echo "test-package: tandemoor is not installed" >&2; exit 1; }
for f in /usr/bin/tandemoor /usr/bin/tandemoor-tailnet /usr/share/applications/tandemoor.desktop \
         /usr/share/icons/hicolor/scalable/apps/tandemoor.svg; do
  [ -e "$root$f" ] || { echo "test-package: $f is missing" >&2; exit 1; }
done

# An ordinary user: nothing beside /usr/lib/tandemoor is writable, so the
# data goes to ~/.local/share/tandemoor.
chroot "$root" useradd -m friend
run_as_friend() { chroot "$root" su - friend -c "$1"; }
key=$(run_as_friend "tandemoor-tailnet create-key")
run_as_friend "TANDEMOOR_UI=browser TANDEMOOR_AUTHKEY=$key TANDEMOOR_HOSTNAME=friend \
  nohup tandemoor >/home/friend/out.txt 2>&1 & echo \$! >/home/friend/pid"
log=$root/home/friend/.local/share/tandemoor/tandemoor.log
ok=
for _ in $(seq 1 150); do
  if grep -q 'init: ready' "$log" 2>/dev/null; then ok=1; break; fi
  sleep 0.2
done
kill "$(cat "$root/home/friend/pid")" 2>/dev/null || true
if [ -z "$ok" ]; then
  echo "test-package: the installed program never reached ready" >&2
  cat "$root/home/friend/out.txt" "$log" >&2 2>/dev/null || true
  exit 1
fi
grep -q 'browser mode' "$root/home/friend/out.txt" ||
  { echo "test-package: not in browser mode" >&2; cat "$root/home/friend/out.txt" >&2; exit 1; }
grep -q 'dir="/home/friend/.local/share/tandemoor"' "$log" ||
  { echo "test-package: the log does not name the data folder" >&2; cat "$log" >&2; exit 1; }

# A program built with the embedded node carries it: no Go on this root,
# and asking for it gets it (the coordination server here answers nothing).
if [ -f "$build/tmnode/libtmnode.a" ]; then
  run_as_friend "TANDEMOOR_UI=browser TANDEMOOR_TAILNET=embedded TANDEMOOR_CONTROL_URL=http://127.0.0.1:9 \
    TANDEMOOR_DIR=/home/friend/embedded TANDEMOOR_AUTHKEY=$key nohup tandemoor >/home/friend/out2.txt 2>&1 & \
    echo \$! >/home/friend/pid2"
  ok=
  for _ in $(seq 1 150); do
    if grep -q 'init: tailnet embedded' "$root/home/friend/embedded/tandemoor.log" 2>/dev/null; then ok=1; break; fi
    sleep 0.2
  done
  pid2=$(cat "$root/home/friend/pid2")
  kill "$pid2" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid2" 2>/dev/null || break; sleep 0.1; done
  [ -n "$ok" ] || { echo "test-package: the installed program has no embedded node" >&2;
                    cat "$root/home/friend/out2.txt" >&2; exit 1; }
  if chroot "$root" sh -c 'command -v go' >/dev/null; then echo "test-package: Go on the clean root?" >&2; exit 1; fi
fi
echo "test-package: installed with dpkg -i on Debian 12; ready in browser mode on the local tailnet"
