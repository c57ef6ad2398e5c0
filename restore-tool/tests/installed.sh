#!/bin/sh
# Installs the build into a temporary prefix and looks at what a desktop
# finds there: the program beside its library, its desktop entry, and its
# icon in each size of the icon theme.
set -eu
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/restore-tool-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() {
  echo "installed.sh: $*" >&2
  exit 1
}
libdir=$(cd "$prefix" && ls -d lib* | head -n 1)
[ -x "$prefix/bin/QuillmereBackupRestore" ] || fail "no program in bin"
[ -f "$prefix/$libdir/libBackup.so" ] || fail "no libBackup.so beside it"
ldd "$prefix/bin/QuillmereBackupRestore" | grep -q "libBackup\.so[.0-9]* => $prefix/" ||
  fail "the installed program does not load the installed library"
entry="$prefix/share/applications/quillmere-backup-restore.desktop"
[ -f "$entry" ] || fail "no desktop entry"
for line in "[Desktop Entry]" "Type=Application" "Exec=QuillmereBackupRestore" "Icon=quillmere-backup-restore"; do
  grep -qxF "$line" "$entry" || fail "the desktop entry has no line $line"
done
grep -q "^Name=." "$entry" || fail "the desktop entry has no name"
for size in 16 32 48 128; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/quillmere-backup-restore.png"
  [ -f "$icon" ] || fail "no ${size}x${size} icon"
  # A PNG's width and height: big-endian words at bytes 16 and 20.
  width=$(od -An -tu1 -j16 -N4 "$icon" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
  height=$(od -An -tu1 -j20 -N4 "$icon" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
  [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "the ${size}x${size} icon is ${width}x${height}"
done
grep -q "<svg" "$prefix/share/icons/hicolor/scalable/apps/quillmere-backup-restore.svg" || fail "no scalable icon"
