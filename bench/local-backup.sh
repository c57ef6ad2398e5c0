#!/usr/bin/env bash
# Local backup speed and memory. Makes about 400 MB under $TMPDIR (text,
# binaries, zeros, random data, 20,000 small files in nested folders, one
# 80 MB file) and times, in one run:
#   - a compressed, encrypted full backup through libBackup.so
#     (StartBackupProfile until Progress 100) against
#     tar -c | gzip -9 | openssl enc -aes-256-cbc;
#   - the unchanged re-run against a second rsync -a;
#   - the restore of that backup into a fresh folder (CreateRestoreProfile
#     until Ended) against openssl enc -d | gzip -d | tar -x of the
#     pipeline's archive, the restored tree compared with the source;
# then the peak RSS (/usr/bin/time -v) of backups of one 64 MB file and of one
# 512 MB file. Prints times, CPU use and ratios. Goals: re-run at most 2x
# rsync; with 4 or more cores the full backup and the restore each at most
# 1.0x their pipeline, the backup at over 200% CPU; peak RSS within 8 MiB of
# each other.
# BENCH_SCALE=N divides every size by N (a quick smoke run).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
scale="${BENCH_SCALE:-1}"
build="$here/build-bench"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBACKUP_BUILD_TESTS=OFF -DBACKUP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target backup-host >/dev/null
hostbin="$build/tools/backup-host"

root="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-bench-XXXXXX")"
trap 'rm -rf "$root"' EXIT
export QUILLMERE_FOLDER_ROOT="$root"
src="$root/src"
mkdir -p "$src/text" "$src/bin" "$src/small" "$root/dest" "$root/one"

mb() { echo $(( $1 / scale )); }
echo "== making the source tree"
for i in $(seq 1 8); do seq 1 $(( 1400000 / scale )) | sed "s/^/line $i of a text file: /" > "$src/text/t$i.txt"; done
for f in /usr/bin/* ; do [ -f "$f" ] && cp "$f" "$src/bin/" 2>/dev/null || true; [ "$(du -sm "$src/bin" | cut -f1)" -ge "$(mb 60)" ] && break; done
head -c "$(( $(mb 60) * 1048576 ))" /dev/zero > "$src/zeros.bin"
head -c "$(( $(mb 60) * 1048576 ))" /dev/urandom > "$src/random.bin"
head -c "$(( $(mb 80) * 1048576 ))" /dev/urandom > "$src/big80.bin"
n=$(( 20000 / scale ))
for i in $(seq 1 "$n"); do
    d="$src/small/d$(( i % 20 ))/e$(( i % 7 ))"
    [ -d "$d" ] || mkdir -p "$d"
    printf 'small file %d %s\n' "$i" "$RANDOM$RANDOM" > "$d/f$i.txt"
done
echo "source: $(du -sm "$src" | cut -f1) MB, $(find "$src" -type f | wc -l) files, $(nproc) cores"

printf '{"UserName":"%s"}' "$(id -un)" > "$root/config.json"
host() { "$hostbin" --config "$root/config.json" "$@"; }
wrapped="$(printf 'bench pass phrase\n' | host passphrase | sed -n '/^GenerateEncryptionPassPhrase: 0$/{n;p}' | tr -d '"')"
[ -n "$wrapped" ] || { echo "no pass phrase" >&2; exit 1; }
profile() {  # id source destination
    cat <<JSON
{"id":"$1","name":"$1","usersid":"S-1-22-1-$(id -u)","source":{"item":[{"path":"$2"}]},
 "destination":{"media":3,"local":"$3"},
 "settings":{"compressed":true,"encrypted":true,"encryption":{"passphrase":"$wrapped"}}}
JSON
}
now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
timed() {  # label command...: prints the wall time, sets T and CPU
    local out="$root/time.txt" start end
    start="$(now)"
    /usr/bin/time -f '%P %M' -o "$out" "$@" >/dev/null
    end="$(now)"
    T="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')"
    CPU="$(cut -d' ' -f1 "$out")"
    RSS="$(cut -d' ' -f2 "$out")"
}

host create full --json "$(profile full "$src" "$root/dest")" >/dev/null

echo "== full backup"
sync
timed "$hostbin" --config "$root/config.json" start full --wait 3600; engine_full="$T"; engine_cpu="$CPU"
timed bash -c "tar -C '$root' -cf - src | gzip -9 | openssl enc -aes-256-cbc -pbkdf2 -pass pass:bench -out '$root/pipe.out'"
pipe_full="$T"; pipe_cpu="$CPU"
echo "engine ${engine_full}s (${engine_cpu} CPU), tar|gzip -9|openssl ${pipe_full}s (${pipe_cpu} CPU): ratio $(ratio "$engine_full" "$pipe_full")"

echo "== unchanged re-run"
rsync -a "$src/" "$root/rsync/"
timed "$hostbin" --config "$root/config.json" start full --wait 3600; engine_again="$T"
timed rsync -a "$src/" "$root/rsync/"; rsync_again="$T"
echo "engine ${engine_again}s, rsync -a ${rsync_again}s: ratio $(ratio "$engine_again" "$rsync_again")"

echo "== restore"
mkdir -p "$root/restored" "$root/untar"
cat > "$root/restore.json" <<JSON
{"id":"restore-full","usersid":"S-1-22-1-$(id -u)",
 "source":{"media":3,"location":"$root/dest","item":["/full"],
  "attr":[{"key":"/full","value":3}],"passphrase":[{"key":"/full","value":"$wrapped"}]},
 "destination":{"location":"$root/restored"}}
JSON
sync
timed "$hostbin" --config "$root/config.json" restore restore-full --json-file "$root/restore.json" --wait 3600
engine_restore="$T"; restore_cpu="$CPU"
timed bash -c "openssl enc -d -aes-256-cbc -pbkdf2 -pass pass:bench -in '$root/pipe.out' | gzip -d | tar -C '$root/untar' -xf -"
pipe_restore="$T"; unpipe_cpu="$CPU"
diff -r "$src" "$root/restored/full/src" >/dev/null || { echo "the restored tree differs from the source" >&2; exit 1; }
echo "engine ${engine_restore}s (${restore_cpu} CPU), openssl -d|gzip -d|tar -x ${pipe_restore}s (${unpipe_cpu} CPU): ratio $(ratio "$engine_restore" "$pipe_restore")"

echo "== peak memory"
rm -rf "$root/rsync" "$root/pipe.out" "$root/restored" "$root/untar" "$src"
for size in 64 512; do
    rm -rf "$root/one"/* && mkdir -p "$root/one/s$size" "$root/dest$size"
    head -c "$(( $(mb "$size") * 1048576 ))" /dev/urandom > "$root/one/s$size/file.bin"
    host create "one$size" --json "$(profile "one$size" "$root/one/s$size" "$root/dest$size")" >/dev/null
    timed "$hostbin" --config "$root/config.json" start "one$size" --wait 3600
    echo "one file of $(mb "$size") MB: ${T}s, peak RSS ${RSS} KiB"
    eval "rss$size=$RSS"
    rm -rf "$root/dest$size"
done
echo "peak RSS difference: $(( (rss512 - rss64) / 1024 )) MiB"
