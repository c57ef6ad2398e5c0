#!/usr/bin/env bash
# The main job: builds libBackup.so and its command-line host, then, inside a
# throw-away folder root (nothing outside it is touched), backs a generated
# source tree up into a local folder with a compressed, versioned, sync-mode
# profile; changes, adds and deletes a few files; backs up again; and prints
# the stored tree (the current copies and the old ones kept by date) and the
# profile's status; restores the set into a fresh folder and compares the
# current tree with the sources byte for byte and the kept old copies with
# what they replaced. Progress prints as it goes. Exits non-zero on failure
# or on any difference.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"

build="$here/build-run"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBACKUP_BUILD_TESTS=OFF -DBACKUP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target backup-host >/dev/null

root="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-run-XXXXXX")"
trap 'rm -rf "$root"' EXIT
export QUILLMERE_FOLDER_ROOT="$root"

src="$root/home/Documents"
mkdir -p "$src/photos/2025" "$src/letters" "$root/backup"
printf 'hello\n' > "$src/notes.txt"
printf 'Dear Ann,\n' > "$src/letters/ann.txt"
printf 'Dear Bob,\n' > "$src/letters/bob.txt"
head -c 2000000 /dev/urandom > "$src/photos/2025/cat.jpg"
head -c 3000000 /dev/zero > "$src/photos/2025/blank.raw"
seq 1 200000 > "$src/numbers.csv"
# Written two days ago: today's changes then differ in time, which is what a
# compressed backup compares.
find "$src" -type f -exec touch -d '2 days ago' {} +

printf '{"UserName":"%s"}' "$(id -un)" > "$root/config.json"
cat > "$root/profile.json" <<JSON
{"id":"documents","name":"My documents","usersid":"S-1-22-1-$(id -u)",
 "source":{"item":[{"path":"$src"}]},
 "destination":{"media":3,"local":"$root/backup"},
 "settings":{"compressed":true,"versioned":true,"syncmode":true,
             "versioning":{"maxdays":30,"maxsize":10240}}}
JSON

# Log lines go to host.log; commands, results and progress to the terminal.
host() { "$build/tools/backup-host" --config "$root/config.json" "$@" | tee -a "$root/host.log" | grep -v '^log '; }
tree() {
    (cd "$root/backup/documents" && find . -mindepth 1 | LC_ALL=C sort | while read -r p; do
        if [ -d "$p" ]; then printf '  %s/\n' "${p#./}"; else printf '  %-48s %9d bytes\n' "${p#./}" "$(stat -c %s "$p")"; fi
    done)
}

echo "== create the profile"
host create documents --json-file "$root/profile.json"

echo "== first backup"
host --progress start documents --wait 300
echo "== stored tree"
tree

echo "== change, add and delete a few files"
cp "$src/notes.txt" "$root/notes-before.txt"
cp "$src/letters/bob.txt" "$root/bob-before.txt"
printf 'hello again\n' > "$src/notes.txt"
printf 'Dear Carol,\n' > "$src/letters/carol.txt"
rm "$src/letters/bob.txt"
seq 1 250000 > "$src/numbers.csv"

echo "== second backup"
host --progress start documents --wait 300
echo "== stored tree (current copies, and the old ones in the dated folder)"
tree

echo "== profile status"
host show documents

echo "== restore the set into a fresh folder"
restored="$root/restored"
mkdir -p "$restored"
cat > "$root/restore.json" <<JSON
{"id":"restore-documents","usersid":"S-1-22-1-$(id -u)",
 "source":{"media":3,"location":"$root/backup","item":["/documents"]},
 "destination":{"location":"$restored"}}
JSON
host restore restore-documents --json-file "$root/restore.json" --wait 300
echo "== restored tree"
(cd "$restored" && find . -mindepth 1 | LC_ALL=C sort | sed 's/^\.\//  /')

echo "== compare"
diff -r "$src" "$restored/documents/current/Documents"
old="$(find "$restored/documents" -mindepth 1 -maxdepth 1 -type d ! -name current | head -n 1)"
cmp "$root/notes-before.txt" "$old/Documents/notes.txt"
cmp "$root/bob-before.txt" "$old/Documents/letters/bob.txt"
echo "the current tree equals the sources, and the dated folder holds what the second run replaced and deleted"
