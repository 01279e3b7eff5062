#!/bin/sh
# Velmarquin installer. Run it as yourself, without root: it puts the app into your own data
# folder (~/.local/share/velmarquin/app), adds it to your applications menu and leaves an
# uninstaller beside it (~/.local/share/velmarquin/app/uninstall).
#   /S       install without questions or messages
#   /UPDATE  the app is updating itself: wait for the running copy to end first
#   /R       start the app once it is installed
# An archive of the programs follows this script.
set -eu
payload_offset=@OFFSET@
payload_size=@SIZE@
payload_sha256=@SHA256@
version=@VERSION@

say() { printf 'Velmarquin installer: %s\n' "$*" >&2; }
silent= update= restart=
for arg in "$@"; do
  case $arg in
    /S) silent=1 ;;
    /UPDATE) update=1 ;;
    /R) restart=1 ;;
    *) say "unknown argument $arg (it takes /S, /UPDATE and /R)"; exit 2 ;;
  esac
done
[ "$(id -u)" -ne 0 ] || { say "run the installer as yourself, not as root: the app is installed for you alone"; exit 2; }
data=${XDG_DATA_HOME:-}
case $data in
  /*) ;;
  *) [ -n "${HOME:-}" ] && [ "${HOME#/}" != "$HOME" ] || { say "HOME is not set"; exit 2; }
     data=$HOME/.local/share ;;
esac
prefix=$data/velmarquin/app
case $0 in
  /*) self=$0 ;;
  *) self=$PWD/$0 ;;
esac
[ -r "$self" ] || { say "cannot read the installer file $self"; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmarquin-setup.XXXXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
tail -c +$((payload_offset + 1)) "$self" | head -c "$payload_size" > "$tmp/payload.tar.gz"
[ "$(sha256sum "$tmp/payload.tar.gz" | cut -d' ' -f1)" = "$payload_sha256" ] ||
  { say "the installer is damaged; download it again"; exit 2; }
mkdir "$tmp/files"
tar -xzf "$tmp/payload.tar.gz" -C "$tmp/files" --no-same-owner
rm -f "$tmp/payload.tar.gz"

# One installer at a time for this person, and never beside the uninstaller (it takes the same
# lock). An update started while another installer runs gives way to it (the app that started it
# is ending and the other one restarts the app), and so does one started while the app is being
# removed; an installer run by hand waits its turn.
mkdir -p "$data/velmarquin"
exec 9>>"$data/velmarquin/install.lock"
if [ -n "$update" ]; then
  flock -n 9 || { [ -n "$silent" ] || say "another installer or the uninstaller is running: this update installs nothing"; exit 0; }
else
  flock 9
fi
# An update only updates an installed copy (the uninstaller is its last file): one removed
# meanwhile stays removed.
if [ -n "$update" ] && [ ! -f "$prefix/uninstall" ]; then
  [ -n "$silent" ] || say "Velmarquin is no longer installed in $prefix: the update installs nothing"
  exit 0
fi
running() { [ -n "$(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$prefix/Velmarquin" -print -quit 2>/dev/null)" ]; }
# An update that another installer has already put in place (both started at once by two copies
# of the app) installs nothing again; it starts the app only when that one did not.
if [ -n "$update" ] && cmp -s "$tmp/files/Velmarquin" "$prefix/Velmarquin" 2>/dev/null; then
  [ -n "$silent" ] || say "Velmarquin $version is already installed"
  if [ -n "$restart" ] && ! running; then
    setsid "$prefix/Velmarquin" </dev/null >/dev/null 2>&1 9>&- &
  fi
  exit 0
fi

# An update replaces the programs once the copy that started it has ended (it ends right after
# starting the installer), so the app started afterwards is the only one.
if [ -n "$update" ]; then
  tries=0
  while [ $tries -lt 600 ] && running; do
    sleep 0.1
    tries=$((tries + 1))
  done
fi

[ -n "$silent" ] || say "installing Velmarquin $version into $prefix"
sh "$tmp/files/install" "$tmp/files" "$prefix" "$data"
[ -n "$silent" ] || say "Velmarquin $version is installed: open it from your applications menu. To remove it, run $prefix/uninstall"
if [ -n "$restart" ]; then
  # The app must not hold the installers' lock.
  setsid "$prefix/Velmarquin" </dev/null >/dev/null 2>&1 9>&- &
fi
exit 0
