#!/bin/sh
# Removes the Velmarquin app installed for you: its programs and its menu entry. What the app
# keeps for you (your sign-in, its settings) stays in ~/.local/share/velmarquin.
# It takes the installers' lock (~/.local/share/velmarquin/install.lock), so it never removes the
# app while an installer or an update puts it in place: it waits for one that runs, at most 2
# minutes, and otherwise removes nothing. What it reports is what it finds on disk afterwards.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
say() { printf 'Velmarquin uninstaller: %s\n' "$*" >&2; }
# Only the app folder the installer made: never a folder this script was copied into.
[ "$(basename "$here")" = app ] && [ "$(basename "$(dirname "$here")")" = velmarquin ] && [ -f "$here/Velmarquin" ] ||
  { say "$here is not an installed Velmarquin app"; exit 2; }
data=$(dirname "$(dirname "$here")")
entry=$data/applications/velmarquin.desktop

exec 9>>"$(dirname "$here")/install.lock"
if ! flock -n 9; then
  say "an installer or an update of Velmarquin is running: waiting for it to finish (at most 2 minutes)"
  flock -w 120 9 ||
    { say "it is still running after 2 minutes: nothing was removed; run the uninstaller again once it has finished"; exit 1; }
fi

grep -qF "$here/" "$entry" 2>/dev/null && rm -f "$entry"
rm -rf "$here" 2>/dev/null || true
# What is still there after removal.
left=
[ ! -e "$here" ] || left=$here
! grep -qF "$here/" "$entry" 2>/dev/null || left="${left:+$left and }$entry"
if [ -n "$left" ]; then
  say "Velmarquin is not removed entirely: $left is still there"
  exit 1
fi
echo "Velmarquin is removed."
