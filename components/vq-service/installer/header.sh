#!/bin/sh
# Velmarquin Unattended installer. Run it as yourself: it first shows you who asks for access
# to this computer and what you allow, then asks for root's password (pkexec or sudo) to
# install the service into /opt/velmarquin. Remove it again with: sudo /opt/velmarquin/uninstall
# An archive of the programs follows this script, signed with the Velmarquin release key; an
# invitation may follow the archive.
set -eu
payload_offset=@OFFSET@
payload_size=@SIZE@
payload_sha256=@SHA256@
payload_signature=@SIGNATURE@
payload_version=@VERSION@
payload_serial=@SERIAL@
payload_kind=@KIND@
release_key=@RELEASE_KEY@
prefix=/opt/velmarquin

say() { printf 'velmarquin installer: %s\n' "$*" >&2; }
case $0 in
  /*) self=$0 ;;
  *) self=$PWD/$0 ;;
esac
[ -r "$self" ] || { say "cannot read the installer file $self"; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmarquin-install.XXXXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir "$tmp/files"
tail -c +$((payload_offset + 1)) "$self" | head -c "$payload_size" > "$tmp/payload.tar.gz"
[ "$(sha256sum "$tmp/payload.tar.gz" | cut -d' ' -f1)" = "$payload_sha256" ] ||
  { say "the installer is damaged; download it again"; exit 2; }
tar -xzf "$tmp/payload.tar.gz" -C "$tmp/files"
rm -f "$tmp/payload.tar.gz"

# An enrolled computer: only an offer that applies to it is shown. The device file is root's
# alone to read; what anyone can see is the service's serving value (written while its device
# is online) and whether the service runs at all (one without a device ends "not enrolled" and
# stays stopped). Installed programs alone say nothing: a computer whose enrollment failed or
# was lost is offered the link again.
enrolled=
if [ -s /run/velmarquin/serving ] ||
  { command -v systemctl >/dev/null && systemctl is-active --quiet velmarquin-unattended.service 2>/dev/null; }; then
  enrolled=--enrolled
fi

# The consent step runs as the person at the computer, never with root's rights: started
# through sudo or pkexec, the installer hands it back to the user who started it.
person=${SUDO_UID:-${PKEXEC_UID:-}}
if [ "$(id -u)" -eq 0 ] && [ -n "$person" ] && [ "$person" != 0 ]; then
  chown -R "$person" "$tmp"
  as_person() { setpriv --reuid="$person" --regid="$(id -g "$person")" --init-groups -- "$@"; }
else
  as_person() { "$@"; }
fi
set +e
as_person "$tmp/files/vq-service" --confirm "$self" "$tmp/choice" $enrolled
confirmed=$?
set -e
token= ceiling=
case $confirmed in
  0)
    token=$(cat "$tmp/choice")
    [ ! -e "$tmp/choice.ceiling" ] || ceiling=$(cat "$tmp/choice.ceiling")
    ;;
  3) ;;  # nothing new to allow: the programs are updated only
  1) say "nothing was installed"; exit 1 ;;
  *) exit 2 ;;
esac
case $token$ceiling in *"
"*) say "the choice is damaged"; exit 2 ;; esac

# Installation as root. Root reads nothing through a folder of the person's (which the person
# could swap for a link while the password prompt waits): the root step, fixed on its command
# line when elevation is granted, takes the person's choice (the token line, the ceiling line)
# and then the programs from its standard input, into a folder of root's own, and checks their
# signature before it unpacks or runs them. Once installed, that step is a program of its own
# with a polkit action, which checks with the release key installed beside it; the first
# installation runs the same step through /bin/sh with the key this installer carries.
step=$prefix/install-step
root_step='@ROOT_STEP@'
hand_over() {
  printf '%s\n%s\n' "$token" "$ceiling"
  tail -c +$((payload_offset + 1)) "$self" | head -c "$payload_size"
}
# An installed step of a version that does not yet check the release (it takes no version) is
# passed over once: the step this installer carries checks with the installed key all the same.
set -- "$payload_size" "$payload_sha256" "$payload_version" "$payload_serial" "$payload_kind" "$payload_signature"
if [ -f "$step" ] && [ -x "$step" ] && grep -q "install-step <size> <sha256> <version> <serial>" "$step"; then
  set -- "$step" "$@"
else
  set -- /bin/sh -c "$root_step" velmarquin-install "$@" "$release_key"
fi
if [ "$(id -u)" -eq 0 ]; then
  hand_over | "$@"
elif { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && command -v pkexec >/dev/null; then
  hand_over | pkexec "$@"
else
  hand_over | sudo "$@"
fi
exit 0
