#!/bin/sh
# The installer's root step, once install-step has checked the programs: places them in
# /opt/velmarquin (owned by root, writable by root only) with the release key they were checked
# with and the release they were checked as, installs the polkit action of install-step, and installs or updates the service.
# Arguments: the folder of the unpacked programs, then what `vq-service --install` takes
# (--token-file <file>). The command vq-service is linked into /usr/local/sbin, on root's PATH.
set -eu
prefix=/opt/velmarquin
programs="vq-service vq-service-dialog vq-helper uninstall install-step"
actions=/usr/share/polkit-1/actions
policy=org.velmarquin.unattended.install.policy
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
install -o root -g root -m 0644 "$src/release-key.pub" "$prefix/.release-key.pub.new"
mv -f "$prefix/.release-key.pub.new" "$prefix/release-key.pub"
# The release these programs were checked as (install-step writes it), which the next
# installation may not go below.
if [ -f "$src/release" ]; then
  install -o root -g root -m 0644 "$src/release" "$prefix/.release.new"
  mv -f "$prefix/.release.new" "$prefix/release"
fi
install -d -m 0755 "$actions"
install -o root -g root -m 0644 "$src/$policy" "$actions/.$policy.new"
mv -f "$actions/.$policy.new" "$actions/$policy"
linked=0
if [ ! -e /usr/local/sbin/vq-service ] && [ ! -L /usr/local/sbin/vq-service ]; then
  install -d -m 0755 /usr/local/sbin
  ln -s "$prefix/vq-service" /usr/local/sbin/vq-service && linked=1
fi
set +e
"$prefix/vq-service" --install "$@"
rc=$?
set -e
# A first installation that the service refused leaves nothing behind (vq-service took back
# its unit and data itself).
if [ $rc -ne 0 ] && [ $fresh -eq 1 ]; then
  for program in $programs; do rm -f "$prefix/$program"; done
  rm -f "$prefix/release-key.pub" "$prefix/release" "$actions/$policy"
  [ $linked -eq 0 ] || rm -f /usr/local/sbin/vq-service
  rmdir "$prefix" 2>/dev/null || true
  echo "velmarquin installer: nothing was installed" >&2
fi
exit $rc
