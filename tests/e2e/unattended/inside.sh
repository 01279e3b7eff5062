#!/usr/bin/env bash
# Runs a node script of tests/e2e on the person's computer that setup.sh makes, as root in a
# private mount and network namespace of its own: the person and their display, the stand-in
# logind, the fake server serving the console, and the real vq-service --console (which starts
# the real vq-helper), enrolled and online. The script reads what was made from VQ_UA_*
# (console.mjs `fromEnvironment`). Everything started here ends with the script.
#
# Usage (root): bash tests/e2e/unattended/inside.sh <build folder> <script, from tests/e2e> [its arguments]
#   VQ_UA_CONSOLE_DIR  the built console to serve (default web/console/dist)
#   VQ_UA_POLICY       the organization's policy at enrollment (JSON; default: notify with view,
#                      control and file transfer)
#   VQ_UA_WAYLAND=1    the person's desktop is GNOME on Wayland (wayland.sh), not an X display
set -euo pipefail
if [ "${VQ_UA_INSIDE:-}" != 1 ]; then
  # The network: lo and a veth pair of rtc/netns.sh, nothing of the machine's.
  VQ_UA_INSIDE=1 exec unshare -m --fork --kill-child=SIGTERM "$(dirname "$0")/../rtc/netns.sh" bash "$0" "$@"
fi
build=$(cd "$1" && pwd)
shift
VQ_ROOT=${VQ_ROOT:-$(cd "$(dirname "$0")/../../.." && pwd)}
source "$VQ_ROOT/tests/e2e/unattended/setup.sh"
trap ua_cleanup EXIT
trap 'exit 143' TERM INT
ua_namespace
ua_person
if [ "${VQ_UA_WAYLAND:-}" = 1 ]; then
  source "$VQ_ROOT/tests/e2e/unattended/wayland.sh"
  ua_wayland_desktop 1280x800
  ua_wayland_session
else
  ua_display 1280x800
  ua_session
fi
ua_server "${VQ_UA_CONSOLE_DIR:-$VQ_ROOT/web/console/dist}"
ua_account
ua_service "$build/components/vq-service/vq-service" "$build/components/vq-helper/vq-helper" ${VQ_UA_POLICY:+"$VQ_UA_POLICY"}
ua_export
cd "$VQ_ROOT/tests/e2e"
# In the background, so that a TERM ends everything at once through the traps.
node "$@" &
ua_pids+=($!)
wait $!
