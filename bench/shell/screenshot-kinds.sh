#!/usr/bin/env bash
# Screenshots of the shell's window kinds (normal, always on top, overlay: frameless,
# translucent, click-through) on a virtual display with a window manager and a
# compositor, for a person to look at. Not part of the test suite.
#
#   bench/shell/screenshot-kinds.sh <vq-shell-testhost> <output-dir>
set -euo pipefail
host=$1
out=$2
for tool in Xvfb openbox xcompmgr import xsetroot; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install openbox xcompmgr imagemagick x11-xserver-utils xvfb)"; exit 1; }
done
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox"; fi

# A patterned desktop, so that what shows through the overlay is visible.
xsetroot -mod 24 24 -fg '#2e7d32' -bg '#a5d6a7'
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
xcompmgr >/dev/null 2>&1 &
pids+=($!)
sleep 1

coproc HOST { "$host" kinds 2>/dev/null; }
pids+=($HOST_PID)
read -r line <&"${HOST[0]}"  # READY
sleep 4
import -window root "$out/kinds.png"
echo "exit 0" >&"${HOST[1]}"
wait "$HOST_PID" || true
echo "screenshot: $out/kinds.png"
