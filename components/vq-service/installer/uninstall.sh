#!/bin/sh
# Removes Velmarquin Unattended from this computer: the computer leaves its organization, and the
# service, its data folder and the programs in this folder go (a package's programs through the
# package manager). Run it as root: sudo /opt/velmarquin/uninstall
# "/S" (silent) is what the removal's unit (velmarquin-uninstall.service, which the service has
# started when the person withdrew access) passes; it changes nothing.
set -eu
here=$(dirname "$(readlink -f "$0")")
say() { echo "velmarquin uninstall: $*" >&2; }
[ "$(id -u)" -eq 0 ] || { say "run it as root: sudo $here/uninstall"; exit 1; }
# The package that installed these programs, if one did.
package=""
if command -v dpkg-query >/dev/null 2>&1; then
  package=$(dpkg-query -S "$here/vq-service" 2>/dev/null | sed -n '1s/:.*//p') || package=""
fi
"$here/vq-service" --uninstall || { say "the service could not be removed; nothing else was"; exit 1; }
if [ -n "$package" ]; then
  # What an installer's step kept of the release it installed over the package is no file of it.
  rm -f "$here/release"
  # Another installation may hold the package manager for a while: wait for it (ten minutes).
  tries=0
  until DEBIAN_FRONTEND=noninteractive dpkg --purge "$package" >/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -ge 60 ]; then
      say "the package $package could not be removed (the package manager is busy); run: sudo apt-get remove $package"
      exit 1
    fi
    sleep 10
  done
  say "removed the package $package"
  exit 0
fi
for program in vq-service vq-service-dialog vq-helper install-step release-key.pub release uninstall; do rm -f "$here/$program"; done
[ "$(readlink /usr/local/sbin/vq-service 2>/dev/null)" != "$here/vq-service" ] || rm -f /usr/local/sbin/vq-service
rm -f /usr/share/polkit-1/actions/org.velmarquin.unattended.install.policy
rmdir "$here" 2>/dev/null || true
say "removed"
