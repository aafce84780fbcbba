#!/bin/bash
# The DOS installer against DOS's own COPY of the same tree, in the same
# DOSBox: the sample product behind the DOS stub, installed into fresh
# folders, and its tree copied by COPY directory by directory (the shell of
# DOSBox has no XCOPY) into others. DOSBox's COPY is its own native code,
# which moves DOS's clock not at all, so the time is DOSBox's wall time:
# each round runs three sessions in turn, one that only puts the installer
# into COPIES folders, one that puts it there and runs it in each, and one
# that puts it there and copies the tree ten times COPIES times (COPY is
# quick enough to be lost in DOSBox's start otherwise); the first's time
# taken from the others' gives the install and the copy. DOSBox's speed is
# not a real machine's, so the ratio of the medians is what counts.
#
#   bench/dos.sh [BUILD_DIR]     DOS_ROUNDS=5 DOS_COPIES=5 BENCH_DIR=...
set -euo pipefail
export LC_ALL=C

BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${DOS_ROUNDS:-5}
COPIES=${DOS_COPIES:-5}
TREE_COPIES=$((10 * COPIES))
WORK=${BENCH_DIR:-$BUILD/bench}/dos
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
command -v dosbox >/dev/null || { echo "DOS bench skipped: dosbox is missing"; exit 0; }
for file in "$BUILD/sample-install" "$BUILD/sample-install-dos.exe"; do
    [ -f "$file" ] || { echo "DOS bench skipped: $file is missing; run make first"; exit 0; }
done

rm -rf "$WORK"
mkdir -p "$WORK/SRC" "$WORK/d"
# The tree that the DOS installer lays down, as the POSIX one lays it down
# from the same manifest; COPY copies it from C:\SRC.
cp "$BUILD/sample-install" "$WORK/SRC/"
(cd "$WORK/SRC" && ./sample-install < /dev/null > /dev/null 2>&1)
cp "$BUILD/sample-install-dos.exe" "$WORK/d/INSTALL.EXE"
directories=$(cd "$WORK/SRC" && find . -mindepth 1 -type d | sed 's|^\./||' | sort | tr / '\\')

# The batches: the installer put into C:\I1 .. C:\In, then (install) run in
# each, or (copy) the tree copied into C:\C1 .. C:\Cm, a directory made and
# its files copied at a time.
setup() {
    printf '@echo off\r\nC:\r\n'
    local n
    for n in $(seq 1 "$COPIES"); do
        printf 'MD C:\\I%d\r\nCOPY D:\\INSTALL.EXE C:\\I%d > NUL\r\n' "$n" "$n"
    done
}
{ setup; } > "$WORK/d/EMPTY.BAT"
{
    setup
    for n in $(seq 1 "$COPIES"); do
        printf 'CD \\I%d\r\nINSTALL.EXE\r\nCD \\\r\n' "$n"
    done
} > "$WORK/d/INSTALL.BAT"
{
    setup
    for n in $(seq 1 "$TREE_COPIES"); do
        printf 'MD C:\\C%d\r\nCOPY C:\\SRC\\*.* C:\\C%d > NUL\r\n' "$n" "$n"
        for dir in $directories; do
            printf 'MD C:\\C%d\\%s\r\nCOPY C:\\SRC\\%s\\*.* C:\\C%d\\%s > NUL\r\n' "$n" "$dir" "$dir" "$n" "$dir"
        done
    done
} > "$WORK/d/COPY.BAT"
printf '[sdl]\noutput=surface\n[cpu]\ncycles=max\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n' \
    > "$WORK/d/DOSBOX.CON"

# One session of DOSBox running a batch on a drive C: holding only SRC;
# leaves its wall time in $seconds.
session() {
    find "$WORK" -mindepth 1 -maxdepth 1 -name '[IC][0-9]*' -exec rm -rf {} +
    local start end
    start=$EPOCHREALTIME
    SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy HOME=$WORK/d timeout 600 dosbox -conf "$WORK/d/DOSBOX.CON" \
        -noconsole -exit -c "mount c $WORK" -c "mount d $WORK/d" -c "CALL D:\\$1.BAT" -c exit \
        > "$WORK/dosbox.out" 2>&1 || { cat "$WORK/dosbox.out" >&2; echo "bench: DOSBox failed" >&2; exit 1; }
    end=$EPOCHREALTIME
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
}

# Every folder that a session filled must hold the sample tree whole: the
# installer gone from it, the files the same as the source's.
check_trees() {
    local n
    for n in $(seq 1 "$3"); do
        diff -r "$WORK/SRC" "$WORK/$1$n" > /dev/null ||
            { echo "bench: C:\\$1$n is not the sample tree after $2" >&2; exit 1; }
    done
}

: > "$WORK/times.txt"
for round in $(seq 1 "$ROUNDS"); do
    # Each round starts with another of the three, so none always runs
    # first.
    order=(EMPTY INSTALL COPY EMPTY INSTALL)
    for way in "${order[@]:$(( (round - 1) % 3 )):3}"; do
        session "$way"
        case $way in
        INSTALL) check_trees I "an install" "$COPIES" ;;
        COPY) check_trees C "COPY" "$TREE_COPIES" ;;
        esac
        echo "$round $way $seconds" >> "$WORK/times.txt"
    done
done
# Per round, the empty session's time taken from the others', per copy.
per_copy() {
    awk -v way="$1" -v copies="$2" '
        $2 == "EMPTY" { empty[$1] = $3 } $2 == way { t[$1] = $3 }
        END { for (r in t) print (t[r] - empty[r]) / copies }' "$WORK/times.txt" | median
}
install_seconds=$(per_copy INSTALL "$COPIES")
copy_seconds=$(per_copy COPY "$TREE_COPIES")
empty_seconds=$(awk '$2 == "EMPTY" { print $3 }' "$WORK/times.txt" | median)
files=$(find "$WORK/SRC" -type f | wc -l)
bytes=$(find "$WORK/SRC" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "DOS, in DOSBox $(dosbox --version 2>/dev/null | grep -o -m1 '[0-9][0-9.]*[0-9]' | head -1) (cycles=max, no display): the sample product, $files files of"
echo "$bytes bytes in $(echo "$directories" | wc -w) directories below its folder, installed $COPIES and copied $TREE_COPIES times a session;"
echo "DOSBox's wall time less that of a session that only puts the installer in place"
echo "($(printf '%.3f' "$empty_seconds")s), per tree, median of $ROUNDS rounds:"
printf "  %-28s %8.3fs\n" "the DOS installer" "$install_seconds" "COPY, a directory at a time" "$copy_seconds"
echo "  ratio installer/COPY         $(awk -v a="$install_seconds" -v b="$copy_seconds" 'BEGIN { printf "%.2f", a / b }')"
