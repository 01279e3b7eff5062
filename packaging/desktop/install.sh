#!/bin/sh
# The installer's own step: places the programs in the person's app folder and the menu entry
# in their applications folder. Arguments: the folder of the unpacked files, the app folder,
# the data folder.
set -eu
src=$1 prefix=$2 data=$3
mkdir -p "$prefix" "$data/applications"
new=
trap '[ -z "$new" ] || rm -f "$new"' EXIT
# Each file is replaced by a rename, so a running program keeps its image until it restarts;
# each copy gets a name of its own, so that nothing else writing there can hand over a file
# half written or not yet given its mode.
# The uninstaller comes last: a copy counts as installed (and updates itself) only once it is there.
for file in Velmarquin vq-reach Velmarquin.package velmarquin.png LICENSE uninstall; do
  mode=0755
  case $file in *.package | *.png | LICENSE) mode=0644 ;; esac
  new=$(mktemp "$prefix/.$file.XXXXXXXX")
  cp "$src/$file" "$new"
  chmod $mode "$new"
  mv -f "$new" "$prefix/$file"
done
# The menu entry: paths quoted as desktop entries quote them.
quoted=$(printf '%s' "$prefix/Velmarquin" | sed -e 's/[\\"`$]/\\&/g')
entry=$data/applications/velmarquin.desktop
new=$(mktemp "$data/applications/.velmarquin.desktop.XXXXXXXX")
cat > "$new" <<ENTRY
[Desktop Entry]
Type=Application
Name=Velmarquin
Comment=Get help, or help someone, on their screen
Exec="$quoted"
Icon=$prefix/velmarquin.png
Terminal=false
Categories=Network;RemoteAccess;
StartupWMClass=Velmarquin
ENTRY
chmod 0644 "$new"
mv -f "$new" "$entry"
new=
