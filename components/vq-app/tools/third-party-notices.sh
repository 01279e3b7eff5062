#!/bin/sh
# Writes the open-source notices of the libraries the desktop app is built with: for
# each Debian package named, its copyright file as the package ships it.
#   third-party-notices.sh <output> <package>...
set -eu
out=$1
shift
tmp="$out.tmp"
{
  echo "Velmarquin uses the following open-source software. Each part is listed with its"
  echo "copyright holders and license terms."
  for package in "$@"; do
    file="/usr/share/doc/$package/copyright"
    if [ ! -r "$file" ]; then
      echo "third-party-notices.sh: $file is missing (is $package installed?)" >&2
      exit 1
    fi
    echo
    echo "================================================================================"
    echo "$package"
    echo "================================================================================"
    echo
    cat "$file"
  done
} >"$tmp"
mv "$tmp" "$out"
