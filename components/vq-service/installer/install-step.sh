#!/bin/sh
# The root step of the installer: the one program the installer asks root to run (through pkexec,
# whose prompt names the action "Install or update Velmarquin Unattended", or sudo). Installed
# as /opt/velmarquin/install-step; a first installation runs this same text through /bin/sh -c.
#
#   install-step <size> <sha256> <signature> [<release key>]
#
# Standard input: the token line, the ceiling line (both empty when nothing new is allowed), then
# the payload: <size> bytes of the gzip tar of the programs. Root reads nothing through a folder
# the person owns: everything comes on the command line fixed when elevation was granted, or on
# standard input, into a folder owned by root.
#
# <signature> is the Ed25519 signature (base64) of the release key over the three lines
# "Velmarquin Unattended payload", "size <size>" and "sha256 <sha256>". It is checked before
# anything is unpacked. The key is the one installed in /opt/velmarquin once there is one; only
# a computer without it takes the key the installer carries (<release key>: base64 of the DER
# public key), so a payload signed with another key is refused on an installed computer even
# when its installer carries that other key.
#
# This text goes inside single quotes in the installer: it must not contain that character.
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
prefix=/opt/velmarquin
say() { printf "velmarquin installer: %s\n" "$*" >&2; }
[ "$(id -u)" -eq 0 ] || { say "the installation needs root"; exit 1; }
usage() { say "usage: install-step <size> <sha256> <signature> [<release key>]"; exit 2; }
[ $# -eq 3 ] || [ $# -eq 4 ] || usage
size=$1 sha256=$2 signature=$3 carried=${4:-}
case $size in "" | *[!0-9]*) usage ;; esac
case $sha256 in *[!0-9a-f]*) usage ;; esac
[ ${#sha256} -eq 64 ] || usage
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

IFS= read -r token || exit 2
IFS= read -r ceiling || exit 2
head -c "$size" > "$work/payload.tar.gz"
[ "$(sha256sum "$work/payload.tar.gz" | cut -d" " -f1)" = "$sha256" ] ||
  { say "the installer changed while it ran"; exit 2; }
printf "Velmarquin Unattended payload\nsize %s\nsha256 %s\n" "$size" "$sha256" > "$work/signed"
printf "%s" "$signature" | base64 -d > "$work/signature" 2>/dev/null || usage
openssl pkeyutl -verify -pubin -inkey "$work/release-key.pub" -rawin -in "$work/signed" \
  -sigfile "$work/signature" > /dev/null 2>&1 ||
  { say "the programs are not signed with the Velmarquin release key; nothing was installed"; exit 2; }

mkdir "$work/files"
tar -xzf "$work/payload.tar.gz" -C "$work/files" --no-same-owner
rm -f "$work/payload.tar.gz"
# The key the programs were checked with is the one the installation keeps.
cp "$work/release-key.pub" "$work/files/release-key.pub"
set --
if [ -n "$token" ]; then
  printf "%s\n" "$token" > "$work/choice"
  [ -z "$ceiling" ] || printf "%s\n" "$ceiling" > "$work/choice.ceiling"
  set -- --token-file "$work/choice"
fi
sh "$work/files/install-root" "$work/files" "$@"
