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
# then a backup of one 128 MB file alone (text and random bytes), whose
# chunks are deflated on several cores at once: its CPU time against its wall
# time and the most chunks the engine's log says were deflated at once; then
# the peak RSS (/usr/bin/time) of backups of one 64 MB file and of one 512 MB
# file. Prints each step's wall time and CPU time (user + system),
# the ratios, and, where strace is installed, the system calls per file of
# the unchanged re-run and of the restore (in runs of their own under
# strace -c -f). Goals: re-run at most 1.5x rsync; with 4 or more cores the
# full backup and the restore each at most 1.0x their pipeline's wall time;
# the large file on 4 or more cores at once with 8 cores; peak RSS within
# 8 MiB of each other. Then 100,000 small files (compressed and encrypted):
# the full backup, the unchanged re-run against rsync -a and the restore
# against tar -x followed by sync, each with its system calls per file; and
# the restore of one 512 MB file, with the cores it kept busy. Goals: the
# re-run at most 1.5x rsync, the small files' restore at most 1.0x tar -x +
# sync, the large file's restore with at least 2 cores busy.
# Each of the first steps runs on a folder-rich tree too (a copy of
# /usr/include where there is one, else generated: about 10 files per
# folder, as source trees and document folders are), whose cost is per
# folder. Every timed step runs three rounds, the engine and its reference
# tool in turn, and prints the medians with the load average before each
# round: on a busy machine the ratios are noise, and goals are judged on an
# idle one. Cores busy are CPU time over wall time of the whole restore.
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
files="$(find "$src" -type f | wc -l)"
echo "source: $(du -sm "$src" | cut -f1) MB, $files files, $(nproc) cores"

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
timed() {  # command...: sets T (wall s), CPU (percent), CPUS (user + system s), RSS (KiB)
    local out="$root/time.txt" start end
    start="$(now)"
    /usr/bin/time -f '%P %M %U %S' -o "$out" "$@" >/dev/null
    end="$(now)"
    T="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')"
    CPU="$(cut -d' ' -f1 "$out")"
    RSS="$(cut -d' ' -f2 "$out")"
    CPUS="$(awk '{ printf "%.2f", $3 + $4 }' "$out")"
}
load() { cut -d' ' -f1 /proc/loadavg; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# rounds PREP_A CMD_A PREP_B CMD_B: three rounds of A then B (shell text,
# run by bash -c after its preparation); sets A_T A_CPUS A_RSS B_T B_CPUS
# B_RSS (medians) and LOADS (the load average before each round).
rounds() {
    local at=() ac=() ar=() bt=() bc=() br=() ls=() k
    for k in 1 2 3; do
        ls+=("$(load)")
        eval "$1"; timed bash -c "$2"; at+=("$T"); ac+=("$CPUS"); ar+=("$RSS")
        if [ -n "$4" ]; then eval "$3"; timed bash -c "$4"; bt+=("$T"); bc+=("$CPUS"); br+=("$RSS"); fi
    done
    A_T="$(median "${at[@]}")"; A_CPUS="$(median "${ac[@]}")"; A_RSS="$(median "${ar[@]}")"
    if [ -n "$4" ]; then B_T="$(median "${bt[@]}")"; B_CPUS="$(median "${bc[@]}")"; B_RSS="$(median "${br[@]}")"; fi
    LOADS="load ${ls[*]}"
}
calls_per_file() {  # command...: prints the system calls per source file, when strace is there
    command -v strace >/dev/null || { echo "n/a (no strace)"; return; }
    strace -f -c -o "$root/strace.txt" "$@" >/dev/null 2>&1 || true
    awk -v n="${count:-$files}" '$NF == "total" { printf "%.1f", (n > 0 ? $4 / n : 0) }' "$root/strace.txt"
}

# steps NAME SOURCE: the full backup, the unchanged re-run and the restore
# of one tree, each against its reference tool.
steps() {
    local name="$1" tree="$2" n
    n="$(find "$tree" -type f | wc -l)"
    echo "== $name: $(du -sm "$tree" | cut -f1) MB, $n files, $(find "$tree" -type d | wc -l) folders"
    # Each round backs up into a destination of its own.
    for k in 1 2 3; do host create "$name$k" --json "$(profile "$name$k" "$tree" "$root/dest-$name$k")" >/dev/null; done
    round=0
    rounds 'round=$((round + 1)); echo "$round" > "$root/round"; rm -rf "$root/dest-$name$round"; mkdir -p "$root/dest-$name$round"; sync' \
        "'$hostbin' --config '$root/config.json' start '$name'\$(cat '$root/round') --wait 3600 >/dev/null" \
        "rm -f '$root/pipe.out'; sync" \
        "tar -C '$(dirname "$tree")' -cf - '$(basename "$tree")' | gzip -9 | openssl enc -aes-256-cbc -pbkdf2 -pass pass:bench -out '$root/pipe.out'" \

    echo "full backup: engine ${A_T}s wall, ${A_CPUS}s CPU; tar|gzip -9|openssl ${B_T}s wall, ${B_CPUS}s CPU"
    echo "  ratio wall $(ratio "$A_T" "$B_T"), CPU $(ratio "$A_CPUS" "$B_CPUS"); deflate floor (pipeline CPU over $(nproc) cores) $(awk -v c="$B_CPUS" -v n="$(nproc)" 'BEGIN { printf "%.2f", c / n }')s: ratio $(ratio "$A_T" "$(awk -v c="$B_CPUS" -v n="$(nproc)" 'BEGIN { printf "%.4f", c / n }')"); engine CPU per file $(awk -v c="$A_CPUS" -v n="$n" 'BEGIN { printf "%.3f", c * 1000 / n }') ms ($LOADS)"
    for k in 1 2; do rm -rf "$root/dest-$name$k"; done
    echo 3 > "$root/round"

    rsync -a "$tree/" "$root/rsync-$name/"
    rounds ':' "'$hostbin' --config '$root/config.json' start '${name}3' --wait 3600 >/dev/null" \
        ':' "rsync -a '$tree/' '$root/rsync-$name/'"
    echo "unchanged re-run: engine ${A_T}s wall, ${A_CPUS}s CPU; rsync -a ${B_T}s wall, ${B_CPUS}s CPU: ratio $(ratio "$A_T" "$B_T") ($LOADS)"
    count="$n"
    echo "  system calls per file: engine $(calls_per_file "$hostbin" --config "$root/config.json" start "${name}3" --wait 3600), rsync -a $(calls_per_file rsync -a "$tree/" "$root/rsync-$name/")"
    unset count
    rm -rf "$root/rsync-$name"

    cat > "$root/restore-$name.json" <<JSON
{"id":"restore-$name","usersid":"S-1-22-1-$(id -u)",
 "source":{"media":3,"location":"$root/dest-${name}3","item":["/${name}3"],
  "attr":[{"key":"/${name}3","value":3}],"passphrase":[{"key":"/${name}3","value":"$wrapped"}]},
 "destination":{"location":"$root/restored"}}
JSON
    rounds 'rm -rf "$root/restored"; mkdir -p "$root/restored"; sync' \
        "'$hostbin' --config '$root/config.json' restore 'restore-$name' --json-file '$root/restore-$name.json' --wait 3600 >/dev/null" \
        'rm -rf "$root/untar"; mkdir -p "$root/untar"; sync' \
        "openssl enc -d -aes-256-cbc -pbkdf2 -pass pass:bench -in '$root/pipe.out' | gzip -d | tar -C '$root/untar' -xf -"
    diff -r "$tree" "$root/restored/${name}3/$(basename "$tree")" >/dev/null || { echo "the restored tree differs from the source" >&2; exit 1; }
    echo "restore: engine ${A_T}s wall, ${A_CPUS}s CPU, $(ratio "$A_CPUS" "$A_T") cores busy, peak RSS $(( A_RSS / 1024 )) MiB; openssl -d|gzip -d|tar -x ${B_T}s wall, ${B_CPUS}s CPU"
    echo "  ratio wall $(ratio "$A_T" "$B_T"), CPU $(ratio "$A_CPUS" "$B_CPUS") ($LOADS)"
    rm -rf "$root/restored" && mkdir -p "$root/restored"
    count="$n"
    echo "  system calls per file: engine $(calls_per_file "$hostbin" --config "$root/config.json" restore "restore-$name" --json-file "$root/restore-$name.json" --wait 3600)"
    unset count
    rm -rf "$root/restored" "$root/untar" "$root/pipe.out" "$root/dest-${name}3"
}

# The folder-rich tree: a copy of /usr/include, else about 10 files per folder.
rich="$root/rich/include"
mkdir -p "$rich"
if [ -d /usr/include ] && [ "$scale" = 1 ]; then
    cp -a /usr/include/. "$rich/" 2>/dev/null || true
    find "$rich" -type l -delete
else
    for i in $(seq 0 $(( 8000 / scale / 10 - 1 ))); do
        d="$rich/p$(( i % 30 ))/q$(( i % 7 ))/f$i"
        mkdir -p "$d"
        for j in $(seq 0 9); do head -c $(( (i * 37 + j * 911) % 16000 + 100 )) "$src/text/t1.txt" > "$d/h$j.h"; done
    done
fi

steps set "$src"
steps rich "$rich"
rm -rf "$root/rich"

echo "== one large file"
rm -rf "$root/rsync" "$root/pipe.out" "$root/restored" "$root/untar" "$src"
mkdir -p "$root/large/src" "$root/destlarge"
large="$root/large/src/large.bin"
{
    seq 1 $(( 2400000 / scale )) | sed 's/^/record of one large file, number /'
    head -c "$(( $(mb 40) * 1048576 ))" /dev/urandom
    seq 1 $(( 1200000 / scale )) | sed 's/^/the second part of the same file: /'
} | head -c "$(( $(mb 128) * 1048576 ))" > "$large" || true  # head ends the writers early
host create large --json "$(profile large "$root/large/src" "$root/destlarge")" >/dev/null
timed bash -c "'$hostbin' --config '$root/config.json' start large --wait 3600 > '$root/large.out'"
# The engine's log (printed by the host) names the most chunks deflated at once.
peak="$(grep -o 'up to [0-9]* chunks of large files were deflated at once' "$root/large.out" | tail -1 | awk '{ print $3 }' || true)"
echo "one file of $(( $(stat -c %s "$large") / 1048576 )) MB: ${T}s wall, ${CPUS}s CPU (${CPU}): $(ratio "$CPUS" "$T") cores busy on average, up to ${peak:-n/a} chunks deflated at once; peak RSS ${RSS} KiB"
rm -rf "$root/large" "$root/destlarge"

echo "== peak memory"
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

restore_job() {  # id set location target
    cat <<JSON
{"id":"$1","usersid":"S-1-22-1-$(id -u)",
 "source":{"media":3,"location":"$3","item":["/$2"],
  "attr":[{"key":"/$2","value":3}],"passphrase":[{"key":"/$2","value":"$wrapped"}]},
 "destination":{"location":"$4"}}
JSON
}

echo "== 100,000 small files"
count=$(( 100000 / scale ))
many="$root/many/src"
for i in $(seq 0 $(( count / 100 - 1 ))); do
    d="$many/d$(( i % 50 ))/e$i"
    mkdir -p "$d"
    for j in $(seq 0 99); do printf 'small file %d %d\n' "$i" "$j" > "$d/f$j.txt"; done
done
mkdir -p "$root/destmany"
host create many --json "$(profile many "$many" "$root/destmany")" >/dev/null
sync
timed "$hostbin" --config "$root/config.json" start many --wait 3600
echo "full backup of $count files: ${T}s wall, ${CPUS}s CPU (${CPU})"
rsync -a "$many/" "$root/rsyncmany/"
rounds ':' "'$hostbin' --config '$root/config.json' start many --wait 3600 >/dev/null" ':' "rsync -a '$many/' '$root/rsyncmany/'"
echo "unchanged re-run ${A_T}s; rsync -a ${B_T}s: ratio $(ratio "$A_T" "$B_T") ($LOADS)"
echo "  system calls per file: engine $(calls_per_file "$hostbin" --config "$root/config.json" start many --wait 3600), rsync -a $(calls_per_file rsync -a "$many/" "$root/rsyncmany/")"
tar -C "$root/many" -cf "$root/many.tar" src
restore_job restore-many many "$root/destmany" "$root/restoredmany" > "$root/restore-many.json"
rounds 'rm -rf "$root/restoredmany"; mkdir -p "$root/restoredmany"; sync' \
    "'$hostbin' --config '$root/config.json' restore restore-many --json-file '$root/restore-many.json' --wait 3600 >/dev/null && sync" \
    'rm -rf "$root/untarmany"; mkdir -p "$root/untarmany"; sync' \
    "tar -C '$root/untarmany' -xf '$root/many.tar' && sync"
diff -r "$many" "$root/restoredmany/many/src" >/dev/null || { echo "the restored small files differ from the source" >&2; exit 1; }
echo "restore ${A_T}s wall, ${A_CPUS}s CPU, peak RSS $(( A_RSS / 1024 )) MiB; tar -x + sync ${B_T}s: ratio $(ratio "$A_T" "$B_T") ($LOADS)"
rm -rf "$root/restoredmany" && mkdir -p "$root/restoredmany"
echo "  system calls per file: engine $(calls_per_file "$hostbin" --config "$root/config.json" restore restore-many --json-file "$root/restore-many.json" --wait 3600), tar -x $(rm -rf "$root/untarmany" && mkdir -p "$root/untarmany" && calls_per_file tar -C "$root/untarmany" -xf "$root/many.tar")"
rm -rf "$root/many" "$root/destmany" "$root/rsyncmany" "$root/restoredmany" "$root/untarmany" "$root/many.tar"
unset count

echo "== restore of one 512 MB file"
mkdir -p "$root/big/src" "$root/destbig" "$root/restoredbig"
{
    seq 1 $(( 9600000 / scale )) | sed 's/^/record of one large file, number /'
    head -c "$(( $(mb 160) * 1048576 ))" /dev/urandom
    seq 1 $(( 4800000 / scale )) | sed 's/^/the second part of the same file: /'
} | head -c "$(( $(mb 512) * 1048576 ))" > "$root/big/src/big.bin" || true
host create big --json "$(profile big "$root/big/src" "$root/destbig")" >/dev/null
"$hostbin" --config "$root/config.json" start big --wait 3600 >/dev/null
restore_job restore-big big "$root/destbig" "$root/restoredbig" > "$root/restore-big.json"
gzip -9 < "$root/big/src/big.bin" | openssl enc -aes-256-cbc -pbkdf2 -pass pass:bench -out "$root/big.pipe"
# Cores busy: the CPU time of the whole restore (every thread, every
# pass) over its wall time.
rounds 'rm -rf "$root/restoredbig"; mkdir -p "$root/restoredbig"; sync' \
    "'$hostbin' --config '$root/config.json' restore restore-big --json-file '$root/restore-big.json' --wait 3600 >/dev/null" \
    'rm -f "$root/big.out"; sync' \
    "openssl enc -d -aes-256-cbc -pbkdf2 -pass pass:bench -in '$root/big.pipe' | gzip -d > '$root/big.out'"
cmp "$root/big/src/big.bin" "$root/restoredbig/big/src/big.bin" || { echo "the restored large file differs" >&2; exit 1; }
echo "restore of $(mb 512) MB: ${A_T}s wall, ${A_CPUS}s CPU: $(ratio "$A_CPUS" "$A_T") cores busy, peak RSS $(( A_RSS / 1024 )) MiB; the pipeline's reverse ${B_T}s: ratio $(ratio "$A_T" "$B_T") ($LOADS)"
