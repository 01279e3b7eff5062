#!/bin/sh
# Removes Velmarquin Unattended from this computer: the service, its data folder and the
# programs in this folder. Run it as root: sudo /opt/velmarquin/uninstall
# "/S" (silent) is what the service passes when the person withdrew access; it changes nothing.
set -eu
here=$(dirname "$(readlink -f "$0")")
[ "$(id -u)" -eq 0 ] || { echo "velmarquin uninstall: run it as root: sudo $here/uninstall" >&2; exit 1; }
# Started by the service itself, it leaves the service's control group first: stopping the
# service would otherwise end it half way.
if grep -q 'velmarquin-unattended\.service' /proc/self/cgroup 2>/dev/null && command -v systemd-run >/dev/null; then
  exec systemd-run --quiet --collect --unit=velmarquin-uninstall /bin/sh "$here/uninstall" "$@"
fi
"$here/vq-service" --uninstall
for program in vq-service vq-service-dialog vq-helper install-step release-key.pub uninstall; do rm -f "$here/$program"; done
rm -f /usr/share/polkit-1/actions/org.velmarquin.unattended.install.policy
rmdir "$here" 2>/dev/null || true
