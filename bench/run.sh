#!/bin/bash
# Installer benchmark: three packages made with vemopkg, each installed into a
# fresh directory on a warm page cache with no terminal, timed against
# `tar -xf` of an uncompressed tar of the same tree and `cp -a` of the tree.
# Prints medians and ratios, peak resident memory, system calls per file and
# the bytes written to a terminal.
#
#   bench/run.sh [BUILD_DIR]     RUNS=5 BENCH_DIR=... to override
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
RUNS=${RUNS:-5}
WORK=${BENCH_DIR:-$BUILD/bench}
VEMOPKG=$BUILD/vemopkg
STUB=$BUILD/vemo-install
for tool in "$VEMOPKG" "$STUB" "$BUILD/sample-install"; do
    [ -x "$tool" ] || { echo "bench: $tool is missing; run make first" >&2; exit 1; }
done
for program in strace /usr/bin/time script tar; do
    command -v "$program" >/dev/null || { echo "bench: $program is missing" >&2; exit 1; }
done

rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"

# A product tree: $1 name, then "files_per_dir dirs bytes".
make_tree() {
    local name=$1 per_dir=$2 dirs=$3 bytes=$4 d f
    mkdir -p "trees/$name"
    for ((d = 0; d < dirs; d++)); do
        mkdir -p "trees/$name/D$d"
        for ((f = 0; f < per_dir; f++)); do
            head -c "$bytes" /dev/urandom > "trees/$name/D$d/F$f.DAT"
        done
    done
}

# A manifest naming every directory, then its files.
make_manifest() {
    local name=$1 d f
    {
        echo "# benchmark tree $name"
        for d in $(cd "trees/$name" && ls); do
            echo "dir $d"
            for f in $(cd "trees/$name/$d" && ls); do
                echo "file $f trees/$name/$d/$f 1994-01-08T02:34:00"
            done
        done
    } > "$name.manifest"
}

echo "Making the packages..."
make_tree big 1 64 $((16 * 1024 * 1024))       # (a) 1 GiB in 64 files
make_tree small 200 100 1024                   # (b) 20,000 files of 1 KiB
make_tree mid 1 4 $((16 * 1024 * 1024))        # 64 MiB, for the memory curve
for name in big small mid; do
    make_manifest "$name"
    "$VEMOPKG" build "$name.manifest" -o "$name.install" >/dev/null
    tar -C "trees/$name" -cf "$name.tar" .
done
# (c) the sample product, unpacked once to give tar and cp the same tree.
mkdir -p trees/sample
cp "$BUILD/sample-install" trees/sample-install
(cd trees/sample && ../sample-install </dev/null >/dev/null 2>&1 || true)
tar -C trees/sample -cf sample.tar .
cp "$BUILD/sample-install" sample.install

now_ns() { date +%s%N; }

# Runs one way of laying down a tree into a fresh directory; prints seconds.
run_once() {
    local way=$1 name=$2 start end
    rm -rf out && mkdir out
    sync
    case $way in
        installer) cp "$name.install" out/setup; start=$(now_ns); (cd out && ./setup </dev/null >/dev/null 2>&1) || true ;;
        tar) start=$(now_ns); tar -C out -xf "$name.tar" ;;
        cp) start=$(now_ns); cp -a "trees/$name/." out/ ;;
    esac
    end=$(now_ns)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
printf "%-8s %12s %12s %12s %14s %12s\n" package installer tar "cp -a" installer/tar installer/cp
for name in big small sample; do
    # Warm the page cache with one untimed round.
    for way in installer tar cp; do run_once $way $name >/dev/null; done
    : > times.installer; : > times.tar; : > times.cp
    for ((i = 0; i < RUNS; i++)); do
        for way in installer tar cp; do run_once $way $name >> times.$way; done
    done
    ti=$(median < times.installer); tt=$(median < times.tar); tc=$(median < times.cp)
    printf "%-8s %11.3fs %11.3fs %11.3fs %14.2f %12.2f\n" $name "$ti" "$tt" "$tc" \
        "$(awk -v a="$ti" -v b="$tt" 'BEGIN { print a / b }')" "$(awk -v a="$ti" -v b="$tc" 'BEGIN { print a / b }')"
done

echo
echo "Peak resident memory of the installer:"
for name in mid big small sample; do
    rm -rf out && mkdir out && cp "$name.install" out/setup
    rss=$(cd out && /usr/bin/time -f %M ./setup </dev/null 2>&1 >/dev/null | tail -1)
    printf "  %-8s %6d KiB  (%s bytes installer)\n" $name "$rss" "$(stat -c %s "$name.install")"
done

echo
echo "System calls per file, package (b), 20,000 files:"
calls() { awk '$NF == "total" { print $4 }' "$1"; }
rm -rf out && mkdir out && cp small.install out/setup
(cd out && strace -c -f -o ../strace.installer ./setup </dev/null >/dev/null 2>&1) || true
rm -rf out && mkdir out
strace -c -f -o strace.tar tar -C out -xf small.tar
for who in installer tar; do
    printf "  %-10s %6.2f\n" $who "$(awk -v c="$(calls strace.$who)" 'BEGIN { print c / 20000 }')"
done
echo "  installer, by call:"
awk 'NR > 2 && $NF != "total" && $1 !~ /^-/ { printf "    %-14s %8.2f\n", $NF, $4 / 20000 }' strace.installer \
    | sort -k2 -g -r | head -12

echo
rm -rf out && mkdir out && cp big.install out/setup
(cd out && script -q -e -c ./setup ../terminal.log </dev/null >/dev/null 2>&1) || true
echo "Bytes written to the terminal while installing (a): $(stat -c %s terminal.log)"
rm -rf out
