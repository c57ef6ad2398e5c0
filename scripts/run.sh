#!/usr/bin/env bash
# The main job, as far as the engine goes today: builds libBackup.so and its
# command-line host, then drives the library on a local-folder backup profile
# inside a throw-away folder root (nothing outside it is touched): create,
# list, show and delete. Backups and restores themselves arrive with the
# backup and restore engines.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"

build="$here/build-run"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBACKUP_BUILD_TESTS=OFF -DBACKUP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target backup-host >/dev/null

root="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-run-XXXXXX")"
trap 'rm -rf "$root"' EXIT
export QUILLMERE_FOLDER_ROOT="$root"

mkdir -p "$root/home/Documents/photos" "$root/backup"
printf 'hello\n' > "$root/home/Documents/notes.txt"
printf 'not really a photo\n' > "$root/home/Documents/photos/cat.jpg"

printf '{"UserName":"%s"}' "$(id -un)" > "$root/config.json"
cat > "$root/profile.json" <<JSON
{"id":"documents","name":"My documents","usersid":"S-1-22-1-$(id -u)",
 "source":{"item":[{"path":"$root/home/Documents"}]},
 "destination":{"media":3,"local":"$root/backup"},
 "settings":{"compressed":1}}
JSON

host() { "$build/tools/backup-host" --config "$root/config.json" "$@"; }

echo "== create";  host create documents --json-file "$root/profile.json"
echo "== list";    host list
echo "== show";    host show documents
echo "== delete";  host delete documents
echo "== list";    host list
