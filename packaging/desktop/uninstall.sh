#!/bin/sh
# Removes the Velmarquin app installed for you: its programs and its menu entry. What the app
# keeps for you (your sign-in, its settings) stays in ~/.local/share/velmarquin.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# Only the app folder the installer made: never a folder this script was copied into.
[ "$(basename "$here")" = app ] && [ "$(basename "$(dirname "$here")")" = velmarquin ] && [ -f "$here/Velmarquin" ] ||
  { echo "Velmarquin uninstaller: $here is not an installed Velmarquin app" >&2; exit 2; }
data=$(dirname "$(dirname "$here")")
entry=$data/applications/velmarquin.desktop
grep -qF "$here/" "$entry" 2>/dev/null && rm -f "$entry"
rm -rf "$here"
echo "Velmarquin is removed."
