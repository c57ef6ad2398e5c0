#!/bin/sh
# Installs the current build tree into a fresh prefix and builds two small C
# hosts against it, one with pkg-config alone and one with find_package;
# each backs a folder up and restores it through the installed library.
#   install-check.sh BUILD_DIR C_COMPILER "EXTRA_C_FLAGS"
set -eu
build=$1
cc=$2
flags=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/backup-install-XXXXXX")
trap 'rm -rf "$root"' EXIT
prefix=$root/prefix

cmake --install "$build" --prefix "$prefix" >"$root/install.log"

pc=$(find "$prefix" -name Backup.pc)
[ -n "$pc" ] || { echo "no Backup.pc under the prefix"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir=$(pkg-config --variable=libdir Backup)
for f in "$prefix/include/Backup.h" "$libdir/libBackup.so" "$prefix/bin/backup-host" \
         "$prefix/bin/QuillmereBackupRestore"; do
    [ -e "$f" ] || { echo "missing: $f"; cat "$root/install.log"; exit 1; }
done
soname=$(readelf -d "$libdir/libBackup.so" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
[ "$soname" = "libBackup.so.0" ] || { echo "soname: '$soname'"; exit 1; }
[ -e "$libdir/$soname" ] || { echo "no $soname in $libdir"; exit 1; }
# The installed programs find the installed library.
"$prefix/bin/backup-host" --help >/dev/null
loaded=$(ldd "$prefix/bin/QuillmereBackupRestore" | sed -n 's/.*libBackup\.so\.0 => \([^ ]*\) .*/\1/p')
[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/$soname")" ] ||
    { echo "QuillmereBackupRestore does not load the installed library: '$loaded'"; exit 1; }

# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$root/host-pkgconfig" "$here/host/host.c" $(pkg-config --cflags --libs Backup) -lpthread \
    -Wl,-rpath,"$libdir"
cmake -S "$here/host" -B "$root/host-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$root/host-cmake.log"
cmake --build "$root/host-cmake" >>"$root/host-cmake.log"

for host in "$root/host-pkgconfig" "$root/host-cmake/host"; do
    work=$root/work-$(basename "$(dirname "$host")")-$(basename "$host")
    mkdir -p "$work/src/sub" "$work/backup" "$work/out"
    printf 'alpha\n' >"$work/src/a.txt"
    head -c 300000 /dev/urandom >"$work/src/sub/b.bin"
    : >"$work/src/sub/empty"
    QUILLMERE_FOLDER_ROOT="$work" "$host" "$work" "$(id -un)" "$(id -u)"
    diff -r "$work/src" "$work/out/hostcheck/src"
    echo "$(basename "$host"): backed up and restored"
done
