#!/bin/sh
# The root step of the installer: the one program the installer asks root to run (through pkexec,
# whose prompt names the action "Install or update Velmarquin Unattended", or sudo). Installed
# as /opt/velmarquin/install-step; a first installation runs this same text through /bin/sh -c.
#
#   install-step <size> <sha256> <version> <serial> <kind> <signature> [<release key>]
#
# Standard input: the token line, the ceiling line (both empty when nothing new is allowed), then
# the payload: <size> bytes of the gzip tar of the programs. Root reads nothing through a folder
# the person owns: everything comes on the command line fixed when elevation was granted, or on
# standard input, into a folder owned by root.
#
# <signature> is the Ed25519 signature (base64) of the release key over the lines
# "Velmarquin Unattended payload", "size <size>", "sha256 <sha256>", "version <version>",
# "serial <serial>" and "kind <kind>": <version> is the version the programs carry
# (major.minor.patch), <serial> the serial of the release (it grows with every release signed, a
# rollback too), <kind> "release" or "rollback". It is checked before anything is read or
# written. The key is the one installed in /opt/velmarquin once there is one; only a computer
# without it takes the key the installer carries (<release key>: base64 of the DER public key),
# so a payload signed with another key is refused on an installed computer even when its
# installer carries that other key.
#
# No going back: a payload whose serial is below the one last installed, or whose version is
# below the version of the installed programs, is refused, unless it is a rollback signed after
# everything installed so far (its serial above the installed one). The same release again, or
# a newer one, installs. /opt/velmarquin/release keeps the version and serial installed.
#
# The temporary space of root is bounded: the declared size must be at most 64 MiB and the folder
# written must have room for the payload and its unpacked programs (five times the size) before
# anything is written; the payload comes in chunks of 1 MiB, each within 10 seconds, all of it
# within 2 minutes, or nothing is installed.
#
# This text goes inside single quotes in the installer: it must not contain that character.
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
prefix=/opt/velmarquin
say() { printf "velmarquin installer: %s\n" "$*" >&2; }
[ "$(id -u)" -eq 0 ] || { say "the installation needs root"; exit 1; }
usage() { say "usage: install-step <size> <sha256> <version> <serial> <kind> <signature> [<release key>]"; exit 2; }
[ $# -eq 6 ] || [ $# -eq 7 ] || usage
size=$1 sha256=$2 version=$3 serial=$4 kind=$5 signature=$6 carried=${7:-}
# version_ok <text>: major.minor.patch, each of 1 to 9 digits
version_ok() {
  case $1 in "" | *[!0-9.]*) return 1 ;; esac
  printf "%s\n" "$1" | grep -Eqx "[0-9]{1,9}\.[0-9]{1,9}\.[0-9]{1,9}"
}
case $size in "" | *[!0-9]* | 0?*) usage ;; esac
[ ${#size} -le 15 ] || usage
case $sha256 in *[!0-9a-f]*) usage ;; esac
[ ${#sha256} -eq 64 ] || usage
version_ok "$version" || usage
case $serial in "" | *[!0-9]* | 0?*) usage ;; esac
[ ${#serial} -le 18 ] || usage
case $kind in release | rollback) ;; *) usage ;; esac
case $signature in *[!A-Za-z0-9+/=]*) usage ;; esac
[ ${#signature} -eq 88 ] || usage
# An Ed25519 public key: the fixed 12-byte DER prefix, then 32 bytes.
case $carried in "" | MCowBQYDK2VwAyEA*) ;; *) usage ;; esac
case $carried in *[!A-Za-z0-9+/=]*) usage ;; esac
[ -z "$carried" ] || [ ${#carried} -eq 60 ] || usage

umask 077
work=$(mktemp -d /tmp/velmarquin-root.XXXXXXXX)
trap "rm -rf \"$work\"" EXIT INT TERM
key=$prefix/release-key.pub
if [ -e "$key" ] || [ -L "$key" ]; then
  [ -f "$key" ] && [ ! -L "$key" ] || { say "$key is not a plain file"; exit 2; }
  cp "$key" "$work/release-key.pub"
elif [ -n "$carried" ]; then
  printf "%s\n" "-----BEGIN PUBLIC KEY-----" "$carried" "-----END PUBLIC KEY-----" > "$work/release-key.pub"
else
  say "no release key to check the programs with"
  exit 2
fi

# The signature first: what it covers is all on the command line.
printf "Velmarquin Unattended payload\nsize %s\nsha256 %s\nversion %s\nserial %s\nkind %s\n" \
  "$size" "$sha256" "$version" "$serial" "$kind" > "$work/signed"
printf "%s" "$signature" | base64 -d > "$work/signature" 2>/dev/null || usage
openssl pkeyutl -verify -pubin -inkey "$work/release-key.pub" -rawin -in "$work/signed" \
  -sigfile "$work/signature" > /dev/null 2>&1 ||
  { say "the programs are not signed with the Velmarquin release key; nothing was installed"; exit 2; }

# older <a> <b>: whether version a comes before version b
older() {
  a=$1 b=$2
  for _ in 1 2 3; do
    x=${a%%.*} y=${b%%.*}
    [ "$x" -eq "$y" ] || { [ "$x" -lt "$y" ]; return; }
    a=${a#*.} b=${b#*.}
  done
  return 1
}
# What is installed: the version the installed program reports, the serial of the release the
# installer last installed (none: 0).
installed_version= installed_serial=0
program=$prefix/vq-service
if [ -f "$program" ] && [ ! -L "$program" ]; then
  said=$(timeout 10 "$program" --version 2>/dev/null) || said=
  # The first line names the version; a second one names the license.
  said=$(printf "%s\n" "$said" | head -n 1)
  installed_version=${said#vq-service }
  version_ok "$installed_version" || installed_version=
fi
record=$prefix/release
if [ -f "$record" ] && [ ! -L "$record" ]; then
  installed_serial=$(sed -n "s/^serial //p" "$record" | head -n 1)
  case $installed_serial in "" | *[!0-9]* | 0?*) installed_serial=0 ;; esac
  [ ${#installed_serial} -le 18 ] || installed_serial=0
fi
refuse_older() {
  say "$1; nothing was installed"
  exit 2
}
[ "$serial" -ge "$installed_serial" ] ||
  refuse_older "this is an earlier release (serial $serial) than the one installed (serial $installed_serial)"
if [ -n "$installed_version" ] && older "$version" "$installed_version"; then
  [ "$kind" = rollback ] && [ "$serial" -gt "$installed_serial" ] ||
    refuse_older "version $version is older than the installed $installed_version"
fi

# Room for the payload and its unpacked programs, and a size no release comes near.
[ "$size" -le 67108864 ] || { say "the programs claim $size bytes, more than an installer holds; nothing was installed"; exit 2; }
free=$(stat -f -c "%a %S" "$work") || { say "cannot tell the free space of $work"; exit 2; }
free=$((${free% *} * ${free#* }))
[ $((size * 5)) -le "$free" ] ||
  { say "not enough free space in /tmp for the programs ($((size * 5)) bytes needed); nothing was installed"; exit 2; }

# line: one line of standard input, within the time bound
line() { timeout 10 sh -c "IFS= read -r l && printf %s \"\$l\""; }
token=$(line) || { say "the choice did not arrive; nothing was installed"; exit 2; }
ceiling=$(line) || { say "the choice did not arrive; nothing was installed"; exit 2; }
# The payload in chunks, each within the stall bound, the whole within the overall bound.
: > "$work/payload.tar.gz"
got=0
until_time=$(($(date +%s) + 120))
while [ "$got" -lt "$size" ]; do
  chunk=$((size - got))
  [ "$chunk" -le 1048576 ] || chunk=1048576
  left=$((until_time - $(date +%s)))
  [ "$left" -le 10 ] || left=10
  [ "$left" -gt 0 ] || break
  timeout "$left" head -c "$chunk" >> "$work/payload.tar.gz" || true
  now=$(stat -c %s "$work/payload.tar.gz")
  [ "$now" -eq $((got + chunk)) ] || break
  got=$now
done
[ "$got" -eq "$size" ] ||
  { say "the programs did not arrive in time (the stream stalled or ended); nothing was installed"; exit 2; }
[ "$(sha256sum "$work/payload.tar.gz" | cut -d" " -f1)" = "$sha256" ] ||
  { say "the installer changed while it ran"; exit 2; }

mkdir "$work/files"
tar -xzf "$work/payload.tar.gz" -C "$work/files" --no-same-owner
rm -f "$work/payload.tar.gz"
# The key the programs were checked with is the one the installation keeps, and the release they
# were checked as is what the next installation compares with.
cp "$work/release-key.pub" "$work/files/release-key.pub"
printf "version %s\nserial %s\n" "$version" "$serial" > "$work/files/release"
set --
if [ -n "$token" ]; then
  printf "%s\n" "$token" > "$work/choice"
  [ -z "$ceiling" ] || printf "%s\n" "$ceiling" > "$work/choice.ceiling"
  set -- --token-file "$work/choice"
fi
sh "$work/files/install-root" "$work/files" "$@"
