#!/bin/bash
# Installer benchmark: packages made with vemopkg, each installed into a fresh
# directory on a warm page cache with no terminal, timed against `tar -xf` of
# an uncompressed tar of the same tree and `cp -a` of the tree, interleaved;
# the installer runs both with its worker pool and with VEMO_THREADS=1.
# Prints medians and ratios, one thread against cp -a on the 1 GiB package
# round by round (here and on a tmpfs when one can be mounted), the cost of
# the installer's integrity check on the 1 GiB package, peak resident memory
# (sampled by peak-memory as the installer exits), system calls per file,
# and installs of 256 MiB and 1 GiB on a pseudo-terminal that pty-run reads
# at once against the same without one; then the time vemopkg takes
# to build and check packages of 10,000, 100,000 and 1,000,000 directories;
# then the release's goals as ratios to their yardsticks (bench/goals.sh).
#
#   bench/run.sh [BUILD_DIR]     RUNS=5 QUICK_RUNS=15 CHECK_RUNS=15 BENCH_DIR=...
#
# RUNS is the timed runs of each way for the 1 GiB package; the quick ones,
# where a run takes a second or less and the noise of a shared machine
# weighs more, get QUICK_RUNS. The integrity check is a difference of some
# hundredths of a second between two installs of the 1 GiB package, smaller
# than their spread, so it gets CHECK_RUNS of each.
set -euo pipefail
export LC_ALL=C
# The installer's own column runs with its pool as it would by default.
unset VEMO_THREADS

BUILD=$(cd "${1:-build}" && pwd)
BENCH_SOURCE=$(cd "$(dirname "$0")" && pwd)
source "$BENCH_SOURCE/lib.sh"
RUNS=${RUNS:-5}
QUICK_RUNS=${QUICK_RUNS:-15}
CHECK_RUNS=${CHECK_RUNS:-15}
WORK=${BENCH_DIR:-$BUILD/bench}
VEMOPKG=$BUILD/vemopkg
PEAK=$BUILD/peak-memory
PTY_RUN=$BUILD/pty-run
for tool in "$VEMOPKG" "$BUILD/vemo-install" "$BUILD/sample-install" "$PEAK" "$PTY_RUN"; do
    [ -x "$tool" ] || { echo "bench: $tool is missing; run make first" >&2; exit 1; }
done
for program in strace /usr/bin/time script tar split file; do
    command -v "$program" >/dev/null || { echo "bench: $program is missing" >&2; exit 1; }
done

rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"

# Files in a tree, for the per-file figures.
count_files() { find "trees/$1" -type f | wc -l; }

echo "Machine: $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores," \
    "Linux $(uname -r), $(df -T . | awk 'NR == 2 { print $2 }') under $WORK"
echo "Stub: $(stat -c %s "$BUILD/vemo-install") bytes; $(file -b "$BUILD/vemo-install" | cut -d, -f1-2,4-)"
echo "Packages: big, 1 GiB in 64 files; small, 20,000 files of 1 KiB in 100 directories;"
echo "  sample, the sample product; mid, 64 MiB in 4 files (memory only)."
echo "Making the packages ..."
make_tree big 64 1 $((16 * 1024 * 1024))     # (a) 1 GiB in 64 files
make_tree small 100 200 1024                 # (b) 20,000 files of 1 KiB
make_tree mid 4 1 $((16 * 1024 * 1024))      # 64 MiB, for the memory curve
for name in big small mid; do
    build_package "$name"
    tar -C "trees/$name" -cf "$name.tar" .
done
# (c) the sample product, unpacked once by itself to give tar and cp the
# same tree.
mkdir -p trees/sample
cp "$BUILD/sample-install" sample.install
ln sample.install trees/sample/setup
(cd trees/sample && ./setup </dev/null >/dev/null 2>&1)
tar -C trees/sample -cf sample.tar .

# Lays down one tree into a fresh out/ in one of six ways: the installer
# with its pool, with VEMO_THREADS=1 (one), on a pseudo-terminal that
# pty-run reads at once, in a UTF-8 locale (terminal), through pty-run
# without a terminal (none), tar or cp. The installer is a hard link to the package,
# so no copy of it is written before the run; it unlinks itself when it
# completes.
lay_down() {
    local way=$1 name=$2
    case $way in
        installer) (cd out && exec ./setup </dev/null >/dev/null) ;;
        one) (cd out && VEMO_THREADS=1 exec ./setup </dev/null >/dev/null) ;;
        # A UTF-8 locale: its glyphs take more bytes than the ASCII look-alikes.
        terminal) (cd out && LC_ALL=C.UTF-8 exec "$PTY_RUN" -o ../terminal.out ./setup) ;;
        none) (cd out && exec "$PTY_RUN" --no-terminal ./setup) ;;
        tar) (cd out && exec tar -xf "../$name.tar") ;;
        cp) (cd out && exec cp -a "../trees/$name/." .) ;;
    esac
}

runs_installer() { case $1 in installer | one | terminal | none) return 0 ;; esac; return 1; }

# Trees of many files are set aside, not removed, until the bench ends:
# ext4 without a journal passes over every inode freed in the last half
# minute one by one as it makes a file, under a lock that all threads making
# files share, so removing 20,000 files just before each run would time that
# rather than the install. Big's 64 files go at once, since set aside they
# would fill gigabytes.
# What out/ holds is kept in a file, since timed runs go through command
# substitution, whose subshell would lose a variable set there.
fresh_out() {
    if [ -d out ]; then
        case $(cat out.holds 2>/dev/null) in
            small | sample) mkdir -p spent && mv out "spent/$EPOCHREALTIME" ;;
            *) rm -rf out ;;
        esac
    fi
    echo "$1" > out.holds
    mkdir out
    if runs_installer "${2:-}"; then ln "$1.install" out/setup; fi
    # What the last run left dirty is written back now, not during the next.
    sync
}

# One timed run; prints seconds. A run of the installer that leaves its
# setup behind did not complete, however fast it was.
run_once() {
    local way=$1 name=$2 start end
    fresh_out "$name" "$way"
    start=$EPOCHREALTIME
    lay_down "$way" "$name"
    end=$EPOCHREALTIME
    if runs_installer "$way" && [ -e out/setup ]; then
        echo "bench: the installer ($way) did not complete $name" >&2
        exit 1
    fi
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo
echo "Wall time, median of $RUNS interleaved runs for big, $QUICK_RUNS for the others;"
echo "\"1 thread\" is the installer with VEMO_THREADS=1, its worker pool off:"
printf "%-8s %8s %10s %10s %10s %10s\n" package files installer "1 thread" tar "cp -a"
ratios=()
for name in big small sample; do
    # One untimed round warms the page cache; the installer's result is
    # checked against the tree both ways, so a broken run cannot pass for a
    # fast one.
    for way in installer one; do
        fresh_out "$name" $way
        lay_down $way "$name"
        diff -r "trees/$name" out >/dev/null || { echo "bench: the installer ($way) laid down $name wrongly" >&2; exit 1; }
    done
    for way in tar cp; do fresh_out "$name" $way; lay_down $way "$name"; done
    : > times.installer; : > times.one; : > times.tar; : > times.cp
    runs=$([ "$name" = big ] && echo "$RUNS" || echo "$QUICK_RUNS")
    for ((i = 0; i < runs; i++)); do
        for way in installer one tar cp; do run_once $way "$name" >> times.$way; done
    done
    ti=$(median < times.installer); t1=$(median < times.one); tt=$(median < times.tar); tc=$(median < times.cp)
    printf "%-8s %8d %9.3fs %9.3fs %9.3fs %9.3fs\n" "$name" "$(count_files "$name")" "$ti" "$t1" "$tt" "$tc"
    ratios+=("$(printf "%-8s %14s %13s %13s %12s" "$name" "$(ratio "$ti" "$tt")" "$(ratio "$ti" "$tc")" \
        "$(ratio "$t1" "$tt")" "$(ratio "$t1" "$tc")")")
done
echo
printf "%-8s %14s %13s %13s %12s\n" ratios installer/tar installer/cp "1 thread/tar" "1 thread/cp"
printf "%s\n" "${ratios[@]}"

# Big on one thread against cp -a, on the bench's filesystem and on a tmpfs
# where one can be mounted: each round times both, and the figure is the
# median of the rounds' own ratios, which the swings of a shared machine
# move less than either time. Prints the line, headed by $1.
one_thread_against_cp() {
    local round one copy
    : > ratios.one
    for ((round = 0; round < RUNS; round++)); do
        one=$(run_once one big)
        copy=$(run_once cp big)
        awk -v a="$one" -v b="$copy" 'BEGIN { printf "%.3f\n", a / b }' >> ratios.one
    done
    printf "  %-30s %6.3f\n" "$1" "$(median < ratios.one)"
}
echo
echo "Big (1 GiB in 64 files) on one thread against cp -a, median of $RUNS rounds' ratios:"
one_thread_against_cp "$(df -T . | awk 'NR == 2 { print $2 }'), the bench's filesystem"
mkdir -p tmpfs
# A bench stopped meanwhile leaves no tmpfs mounted.
trap 'cd "$WORK" && umount tmpfs 2>/dev/null' EXIT
if mount -t tmpfs -o size=3584m vemo-bench tmpfs 2>/dev/null; then
    cd tmpfs
    mkdir trees
    cp -a ../trees/big trees/
    cp ../big.install .
    # An untimed round warms it, and checks what it lays down.
    fresh_out big one
    lay_down one big
    diff -r trees/big out >/dev/null || { echo "bench: the installer (one) laid down big wrongly on tmpfs" >&2; exit 1; }
    one_thread_against_cp tmpfs
    cd "$WORK"
    umount tmpfs
else
    echo "  tmpfs                          none could be mounted here (it needs root)"
fi
trap - EXIT
rmdir tmpfs

# The integrity check: the big installer as vemopkg built it, beside a copy
# with its integrity block cut out, which the installer takes as it did
# before there were blocks. The copy is the stub's image, then everything
# from the first record on, with the trailer pointing at the end of the image.
# It takes the place of big's tar, which nothing needs any more.
rm -f big.tar
stub=$(stat -c %s "$BUILD/vemo-install")
json=$("$VEMOPKG" list --json big.install | tr -d '\n')
block=$(sed -n 's/.*"integrity_block": *{[^}]*"length": *\([0-9]*\).*/\1/p' <<< "$json")
first=$(sed -n 's/.*"first_record": *\([0-9]*\).*/\1/p' <<< "$json")
[ -n "$block" ] && [ "$block" -gt 0 ] && [ "$first" = $((stub + block)) ] ||
    { echo "bench: big.install has no integrity block of its own right after the stub's $stub bytes" >&2; exit 1; }
le32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
{
    head -c "$stub" big.install
    tail -c +$((first + 1)) big.install | head -c -4
    le32 "$stub"
} > big-bare.install
chmod 755 big-bare.install
[ "$(stat -c %s big-bare.install)" = $(($(stat -c %s big.install) - block)) ] ||
    { echo "bench: the copy of big without its block has the wrong length" >&2; exit 1; }
"$VEMOPKG" check big.install > check.out 2>&1 || { cat check.out >&2; exit 1; }
grep -q ': intact, .*every byte as built' check.out ||
    { cat check.out >&2; echo "bench: vemopkg check does not vouch for the block of big" >&2; exit 1; }
"$VEMOPKG" check big-bare.install > check.out 2>&1 || { cat check.out >&2; exit 1; }
grep -q ': warning: no integrity block' check.out && grep -q ': intact, ' check.out &&
    ! grep -q 'every byte as built' check.out ||
    { cat check.out >&2; echo "bench: vemopkg check takes big without its block wrongly" >&2; exit 1; }
# One untimed round of each warms their pages; the copy's tree is checked.
fresh_out big installer
lay_down installer big
fresh_out big-bare installer
lay_down installer big-bare
diff -r trees/big out >/dev/null || { echo "bench: the copy of big without its block laid down big wrongly" >&2; exit 1; }
: > times.block; : > times.bare
for ((i = 0; i < CHECK_RUNS; i++)); do
    run_once installer big >> times.block
    run_once installer big-bare >> times.bare
done
tb=$(median < times.block); tn=$(median < times.bare)
rm -f big-bare.install
echo
echo "Integrity check on big (1 GiB), median of $CHECK_RUNS interleaved runs:"
awk -v b="$tb" -v n="$tn" 'BEGIN {
    printf "  with block %8.3fs   without block %8.3fs   check costs %.3fs (%.1f%% of the install)\n",
        b, n, b - n, 100 * (b - n) / b
}'

echo
echo "The stub: $(stat -c %s "$BUILD/vemo-install") bytes, $(file -b "$BUILD/vemo-install" | cut -d, -f1-4)"
echo
# peak-memory is first tried on a shell that holds a 32 MiB string and
# exits 3: its figure must be the shell's and its status the shell's. Where
# ptrace is refused, GNU time's figure stands in, which is only a floor: the
# high-water mark of time's own forked copy from before the exec, the same
# for every small static program.
status=0
rm -f rss.txt
"$PEAK" -o rss.txt -- bash -c 'x=$(head -c 33554432 /dev/zero | tr "\0" a); exit 3' 2> peak.err || status=$?
probe=$(cat rss.txt 2>/dev/null || true)
if [ "$status" = 3 ] && [[ $probe =~ ^[0-9]+$ ]] && [ "$probe" -ge 32768 ]; then
    measure=("$PEAK" -o ../rss.txt --)
    echo "Peak resident memory of the installer, VmHWM as it exits (from peak-memory;"
    echo "below a few MiB the kernel's mark moves in steps of some 128 KiB):"
elif [ "$status" = 125 ] && grep -q 'ptrace is not permitted' peak.err; then
    measure=(/usr/bin/time -f %M -o ../rss.txt)
    echo "Peak resident memory of the installer: ptrace is not permitted here ($(sed 's/.*: //' peak.err)),"
    echo "so these are GNU time's figures, a floor rather than the installer's peak:"
else
    cat peak.err >&2
    echo "bench: peak-memory gave status $status and ${probe:-no} KiB" \
        "for a shell that holds 32 MiB and exits 3" >&2
    exit 1
fi
# Leaves the peak of one install of $2 the way $1 (installer or one) in
# $kib; stops the bench when the install fails or leaves no figure.
peak_of() {
    local way=$1 name=$2
    local -a threads=()
    [ "$way" = one ] && threads=(VEMO_THREADS=1)
    fresh_out "$name" "$way"
    rm -f rss.txt
    (cd out && exec env "${threads[@]}" "${measure[@]}" ./setup </dev/null >/dev/null)
    [ ! -e out/setup ] || { echo "bench: the installer ($way) did not complete $name" >&2; exit 1; }
    kib=$(tail -1 rss.txt)
    [[ $kib =~ ^[0-9]+$ ]] || { echo "bench: no figure for the memory of $name ($way)" >&2; exit 1; }
}
printf "  %-8s %12s %12s %16s\n" package pool "1 thread" "package bytes"
for name in mid big small sample; do
    peak_of installer "$name"; pool=$kib
    peak_of one "$name"
    printf "  %-8s %8d KiB %8d KiB %16d\n" "$name" "$pool" "$kib" "$(stat -c %s "$name.install")"
done

echo
files=$(count_files small)
echo "System calls per file, package small ($files files), from strace -c -f:"
fresh_out small installer
(cd out && exec strace -c -f -o ../strace.installer ./setup </dev/null >/dev/null)
fresh_out small tar
(cd out && exec strace -c -f -o ../strace.tar tar -xf ../small.tar)
# Rows of `strace -c`: calls in the fourth field, the call's name last.
per_call() {
    awk -v n="$files" 'NR > 2 && $1 !~ /^-/ { printf "%s %.2f\n", $NF, $4 / n }' "$1" | sort -k2 -g -r
}
per_call strace.installer > calls.installer
per_call strace.tar > calls.tar
# Side by side, the busiest calls first and the total last; calls made
# fewer than once in a hundred files are left out.
printf "  %-16s %9s %9s\n" "" installer tar
join -a 1 -a 2 -e 0 -o 0,1.2,2.2 <(sort calls.installer) <(sort calls.tar) |
    awk '$1 != "total" && ($2 >= 0.01 || $3 >= 0.01)' | sort -k2,2gr -k3,3gr |
    awk '{ printf "  %-16s %9s %9s\n", $1, $2, $3 }'
join -o 0,1.2,2.2 <(grep '^total ' calls.installer) <(grep '^total ' calls.tar) |
    awk '{ printf "  %-16s %9s %9s\n", "all", $2, $3 }'

echo
# The installer with its pool on a pseudo-terminal that is read at once
# (bench/pty_run.cpp) against the same harness without a terminal, on 256
# MiB in 16 files (quarter) and on big: the median of the rounds' ratios.
# `script` is no yardstick for this: its own cost is shown beside.
make_tree quarter 16 1 $((16 * 1024 * 1024))
build_package quarter
echo "The installer with its pool on a pseudo-terminal read at once against none, median of $RUNS rounds:"
for name in quarter big; do
    # An untimed round of each warms the pages; the tree laid down on a
    # terminal is checked as the others are.
    for way in terminal none; do
        fresh_out "$name" $way
        lay_down $way "$name"
        diff -r "trees/$name" out >/dev/null || { echo "bench: the installer ($way) laid down $name wrongly" >&2; exit 1; }
    done
    [ -s terminal.out ] || { echo "bench: the installer wrote nothing to the terminal" >&2; exit 1; }
    : > times.terminal; : > times.none; : > ratios.terminal
    for ((i = 0; i < RUNS; i++)); do
        tp=$(run_once terminal "$name")
        tn=$(run_once none "$name")
        echo "$tp" >> times.terminal
        echo "$tn" >> times.none
        awk -v a="$tp" -v b="$tn" 'BEGIN { printf "%.3f\n", a / b }' >> ratios.terminal
    done
    printf "  %-8s terminal %7.3fs   none %7.3fs   terminal/none %6.3f   %6d bytes to the terminal\n" "$name" \
        "$(median < times.terminal)" "$(median < times.none)" "$(median < ratios.terminal)" "$(stat -c %s terminal.out)"
done
rm -rf out trees/quarter quarter.install quarter.manifest
# What script itself costs: it starts the command through a shell, and
# waits out a poll of 10 ms when its input ends and another when the
# command has.
: > times.script; : > times.pty
for ((i = 0; i < QUICK_RUNS; i++)); do
    start=$EPOCHREALTIME; script -q -e -c true /dev/null </dev/null >/dev/null; end=$EPOCHREALTIME
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }' >> times.script
    start=$EPOCHREALTIME; "$PTY_RUN" true; end=$EPOCHREALTIME
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }' >> times.pty
done
printf "  script -q -e -c true %6.1f ms, pty-run true %6.1f ms (medians of %d)\n" \
    "$(median < times.script | awk '{ print $1 * 1000 }')" "$(median < times.pty | awk '{ print $1 * 1000 }')" "$QUICK_RUNS"

# A manifest of N directory records: nine in ten at the top level, every
# tenth one level below the directory named just before it, and the
# CONFIG.DAT in "." that keeps build from warning.
make_dir_manifest() {
    awk -v n="$1" 'BEGIN {
        print "dir ."
        print "file CONFIG.DAT CONFIG.DAT 1994-01-08T02:34:00"
        for (i = 0; i < n; i++)
            if (i % 10 == 9) printf "dir D%07d\\S\n", i - 1
            else printf "dir D%07d\n", i
    }'
}

# Runs one vemopkg command and leaves its wall time in $seconds; stops the
# bench when the command fails or warns.
time_vemopkg() {
    local start end
    start=$EPOCHREALTIME
    "$VEMOPKG" "$@" > vemopkg.out 2> vemopkg.err ||
        { cat vemopkg.out vemopkg.err >&2; echo "bench: vemopkg $1 failed" >&2; exit 1; }
    end=$EPOCHREALTIME
    [ ! -s vemopkg.err ] || { cat vemopkg.err >&2; echo "bench: vemopkg $1 warned" >&2; exit 1; }
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
}

echo
echo "vemopkg build of a manifest of N directories and check of its installer, wall time,"
echo "one run each (the goal for 1,000,000: well under a minute):"
printf "  %11s %10s %10s\n" directories build check
mkdir -p dirs
printf 'CONFIG\r\n' > dirs/CONFIG.DAT
for dirs in 10000 100000 1000000; do
    make_dir_manifest "$dirs" > "dirs/$dirs.manifest"
    time_vemopkg build "dirs/$dirs.manifest" -o "dirs/$dirs.install" --stub "$BUILD/vemo-install"
    built=$seconds
    time_vemopkg check "dirs/$dirs.install"
    # Every record made it in: the directories, "." and CONFIG.DAT.
    grep -q ": intact, $((dirs + 2)) records," vemopkg.out ||
        { cat vemopkg.out >&2; echo "bench: the package of $dirs directories lacks records" >&2; exit 1; }
    printf "  %11d %9.3fs %9.3fs\n" "$dirs" "$built" "$seconds"
done

# The release's goals, each ratio against its yardstick, on this filesystem
# and on a tmpfs: a section of its own (bench/goals.sh runs it alone too).
echo
BENCH_DIR=$WORK bash "$BENCH_SOURCE/goals.sh" "$BUILD"

# The DOS installer against DOS's COPY, in DOSBox: a section of its own
# (bench/dos.sh runs it alone too).
echo
bash "$BENCH_SOURCE/dos.sh" "$BUILD"
