#!/bin/sh
# The installer's root step: places the programs in /opt/velmarquin (owned by root, writable by
# root only) and installs or updates the service. Arguments: the folder of the unpacked
# programs, then what `vq-service --install` takes (--token-file <file>).
set -eu
prefix=/opt/velmarquin
programs="vq-service vq-service-dialog vq-helper uninstall"
[ "$(id -u)" -eq 0 ] || { echo "velmarquin installer: the installation needs root" >&2; exit 1; }
src=$1
shift
fresh=0
[ -e "$prefix/vq-service" ] || fresh=1
install -d -o root -g root -m 0755 "$prefix"
# Each program is replaced by a rename, so a running one keeps its image until it restarts.
for program in $programs; do
  install -o root -g root -m 0755 "$src/$program" "$prefix/.$program.new"
  mv -f "$prefix/.$program.new" "$prefix/$program"
done
set +e
"$prefix/vq-service" --install "$@"
rc=$?
set -e
# A first installation that the service refused leaves nothing behind.
if [ $rc -ne 0 ] && [ $fresh -eq 1 ]; then
  for program in $programs; do rm -f "$prefix/$program"; done
  rmdir "$prefix" 2>/dev/null || true
fi
exit $rc
