#!/bin/bash
# The release's performance goals, each as the median of per-round ratios
# against its yardstick (tar -xf, cp -a, a plain parallel read, the same
# install without a terminal), every way of a round run once, interleaved,
# on a warm page cache: on the filesystem of the bench directory and, when
# one can be mounted (as root), on a tmpfs. One table, a column a
# filesystem, then the medians of the times that the ratios come from.
#
#   bench/goals.sh [BUILD_DIR]     GOAL_ROUNDS=3 BENCH_DIR=... GOALS_TMPFS=1
#
# GOAL_ROUNDS is the rounds for the 1 GiB tree; the quicker trees get more,
# since a shared machine's noise weighs more on them. GOALS_TMPFS=0 leaves
# the tmpfs out. Beside the pool's goals stand its floors: the read floor of
# the installer (the check must read every byte before anything is written)
# and the same tree made from memory by make-floor, on as many threads.
set -euo pipefail
export LC_ALL=C
unset VEMO_THREADS

BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${GOAL_ROUNDS:-3}
WORK=${BENCH_DIR:-$BUILD/bench}/goals
VEMOPKG=$BUILD/vemopkg
FLOOR=$BUILD/read-floor
MAKE_FLOOR=$BUILD/make-floor
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
for tool in "$VEMOPKG" "$BUILD/vemo-install" "$BUILD/sample-install" "$FLOOR" "$MAKE_FLOOR" "$BUILD/pty-run"; do
    [ -x "$tool" ] || { echo "goals: $tool is missing; run make first" >&2; exit 1; }
done
for program in tar split; do
    command -v "$program" >/dev/null || { echo "goals: $program is missing" >&2; exit 1; }
done

# The shape of each tree, for make-floor: directories, files in each, bytes
# in each file.
declare -A shape=(
    [big]="64 1 $((16 * 1024 * 1024))"   # 1 GiB in 64 files
    [small]="100 200 1024"                # 20,000 files of 1 KiB
    [mid]="16 1 $((16 * 1024 * 1024))"   # 256 MiB in 16 files
    [files]="20 250 1024"                 # 5,000 files in 20 directories
)

# The package of a tree, and its tar.
pack_tree() {
    build_package "$1"
    tar -C "trees/$1" -cf "$1.tar" .
}

# Trees of many files are set aside on a disk rather than removed before the
# next run (ext4 passes over inodes freed in the last half minute as it makes
# files); a tmpfs frees them at once, and would hold them in memory.
set_aside=
out_holds=
fresh_out() {
    if [ -d out ]; then
        case $set_aside:$out_holds in
            yes:small | yes:files | yes:sample) mkdir -p spent && mv out "spent/$EPOCHREALTIME" ;;
            *) rm -rf out ;;
        esac
    fi
    out_holds=$1
    mkdir out
    case $2 in pool | one | terminal) ln "$1.install" out/setup ;; esac
    # What the last run left dirty is written back now, not during the next;
    # a tmpfs has nothing to write back.
    if [ "$set_aside" = yes ]; then sync -f .; fi
}

# One way of laying down a tree into out/, or of reading the installer.
run_way() {
    local way=$1 name=$2
    case $way in
        pool) (cd out && exec ./setup </dev/null >/dev/null) ;;
        one) (cd out && VEMO_THREADS=1 exec ./setup </dev/null >/dev/null) ;;
        # A terminal of our own that reads at once: script starts the
        # command through a shell and waits out two polls of 10 ms.
        terminal) (cd out && LC_ALL=C.UTF-8 exec "$BUILD/pty-run" ./setup) ;;
        tar) (cd out && exec tar -xf "../$name.tar") ;;
        cp) (cd out && exec cp -a "../trees/$name/." .) ;;
        check) "./$name.install" --check >/dev/null ;;
        # The same read as floor's, timed with the pool's ways as half of
        # its floor; make is the other half.
        floor | read) "$FLOOR" "$name.install" ;;
        make) (cd out && exec "$MAKE_FLOOR" . ${shape[$name]}) ;;
    esac
}

# Seconds of one run of the way; an install that kept its installer failed.
time_way() {
    local way=$1 name=$2 start end
    case $way in check | floor | read) ;; *) fresh_out "$name" "$way" ;; esac
    start=$EPOCHREALTIME
    run_way "$way" "$name"
    end=$EPOCHREALTIME
    case $way in
        pool | one | terminal)
            [ ! -e out/setup ] || { echo "goals: the installer ($way) did not complete $name" >&2; exit 1; } ;;
    esac
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.5f\n", b - a }'
}

# The type of the filesystem that holds the path, as mount names it (stat
# calls ext4 "ext2/ext3").
fs_type() { findmnt -n -o FSTYPE --target "$1" 2>/dev/null || stat -f -c %T "$1"; }


# Rounds of the ways on a tree: an untimed round first, which warms the
# pages and checks the installs against the tree; then each round runs every
# way once and keeps its times in times/NAME.WAY, one line a round.
measure_tree() {
    local name=$1 rounds=$2 way
    shift 2
    echo "goals: $name on $(fs_type .), $rounds rounds of $*, at $((SECONDS - started)) s" >&2
    for way in "$@"; do
        case $way in
            check | floor | read) run_way "$way" "$name" >/dev/null ;;
            # Its files hold other bytes than the tree's.
            make)
                fresh_out "$name" "$way"
                run_way "$way" "$name"
                ;;
            *)
                fresh_out "$name" "$way"
                run_way "$way" "$name"
                diff -r "trees/$name" out >/dev/null ||
                    { echo "goals: $way laid down $name wrongly" >&2; exit 1; }
                ;;
        esac
        : > "times/$name.$way"
    done
    for ((round = 0; round < rounds; round++)); do
        for way in "$@"; do time_way "$way" "$name" >> "times/$name.$way"; done
    done
}

# The median over the rounds of the ratio of two ways' times.
round_ratio() {
    paste "times/$1.$2" "times/$1.$3" | awk '{ printf "%.4f\n", $1 / $2 }' | median
}

# The same for the sum of two ways' times against a third's.
round_sum_ratio() {
    paste "times/$1.$2" "times/$1.$3" "times/$1.$4" | awk '{ printf "%.4f\n", ($1 + $2) / $3 }' | median
}

# Measures every goal on the filesystem at dir, into dir/ratios and
# dir/medians.
measure_here() {
    local dir=$1
    cd "$dir"
    set_aside=$([ "$(fs_type .)" = tmpfs ] && echo no || echo yes)
    mkdir -p times
    echo "goals: making the trees on $(fs_type .) at $((SECONDS - started)) s" >&2
    for name in big small mid files; do
        make_tree "$name" ${shape[$name]}
        pack_tree "$name"
    done
    mkdir -p trees/sample
    cp "$BUILD/sample-install" sample.install
    ln sample.install trees/sample/setup
    (cd trees/sample && ./setup </dev/null >/dev/null 2>&1)
    tar -C trees/sample -cf sample.tar .

    measure_tree big "$ROUNDS" pool one tar cp read make
    measure_tree small $((ROUNDS + 2)) pool one tar read make
    measure_tree mid $((ROUNDS + 2)) pool terminal tar cp read make
    measure_tree files $((2 * ROUNDS + 1)) pool tar read make
    measure_tree sample $((3 * ROUNDS)) pool tar
    measure_tree big $((3 * ROUNDS)) check floor
    echo "goals: done on $(fs_type .) at $((SECONDS - started)) s" >&2
    # The trees set aside go once the tables are printed.
    rm -rf out

    {
        round_ratio big pool cp
        round_ratio big pool tar
        round_ratio small pool tar
        round_ratio mid pool cp
        round_ratio mid pool tar
        round_ratio files pool tar
        round_ratio big one cp
        round_ratio small one tar
        round_ratio sample pool tar
        round_ratio big check floor
        round_ratio mid terminal pool
        round_sum_ratio big read make cp
        round_sum_ratio big read make tar
        round_sum_ratio small read make tar
        round_sum_ratio mid read make cp
        round_sum_ratio mid read make tar
        round_sum_ratio files read make tar
    } > ratios
    for file in times/*; do
        printf "%s %s\n" "${file#times/}" "$(median < "$file")"
    done > medians
    cd - >/dev/null
}

started=$SECONDS
rm -rf "$WORK"
mkdir -p "$WORK/disk"
filesystems=("$(fs_type "$WORK/disk")")
places=("$WORK/disk")
if [ "${GOALS_TMPFS:-1}" != 0 ] && [ "$(id -u)" = 0 ]; then
    mkdir -p "$WORK/tmpfs"
    # Room for the trees, the packages, the tars and one tree laid down.
    if mount -t tmpfs -o size=6g goals "$WORK/tmpfs" 2>/dev/null; then
        filesystems+=(tmpfs)
        places+=("$WORK/tmpfs")
        # However the bench ends, the tmpfs goes with it.
        trap 'cd /; umount "$WORK/tmpfs" 2>/dev/null || true' EXIT
    fi
fi
echo "Goals, median of per-round ratios (the 1 GiB tree in $ROUNDS rounds, the others in more)," \
    "on ${filesystems[*]}, $(date -u +%Y-%m-%d):"
for place in "${places[@]}"; do measure_here "$place"; done

labels=(
    "pool, big (1 GiB in 64 files) / cp -a|0.12"
    "pool, big / tar|0.06"
    "pool, small (20,000 files of 1 KiB) / tar|0.18"
    "pool, 256 MiB in 16 files / cp -a|0.26"
    "pool, 256 MiB in 16 files / tar|0.073"
    "pool, 5,000 files in 20 directories / tar|0.22"
    "1 thread, big / cp -a|1.05, 1.0 tmpfs"
    "1 thread, small / tar|0.88, 0.77 tmpfs"
    "sample product / tar|0.75"
    "--check of big / read floor|1.2"
    "256 MiB on a pseudo-terminal / none|1.05"
    "pool's floor, big / cp -a|-"
    "pool's floor, big / tar|-"
    "pool's floor, small / tar|-"
    "pool's floor, 256 MiB / cp -a|-"
    "pool's floor, 256 MiB / tar|-"
    "pool's floor, 5,000 files / tar|-"
)
printf "  %-44s %-16s" ratio goal
for fs in "${filesystems[@]}"; do printf " %8s" "$fs"; done
echo
for ((i = 0; i < ${#labels[@]}; i++)); do
    printf "  %-44s %-16s" "${labels[i]%%|*}" "${labels[i]#*|}"
    for place in "${places[@]}"; do printf " %8.2f" "$(sed -n "$((i + 1))p" "$place/ratios")"; done
    echo
done
echo "The pool's floor: the read floor of its installer (read) and make-floor of its tree (make), added"
echo "round by round: the check reads every byte before anything is written, and the files must be made."
echo "The times the ratios come from, medians in seconds (check and floor: reading big.install;"
echo "read: the same read of each installer, make: make-floor of each tree):"
printf "  %-16s" way
for fs in "${filesystems[@]}"; do printf " %9s" "$fs"; done
echo
while read -r key _; do
    printf "  %-16s" "$key"
    for place in "${places[@]}"; do printf " %9.4f" "$(awk -v k="$key" '$1 == k { print $2 }' "$place/medians")"; done
    echo
done < "${places[0]}/medians"

echo "goals: removing what the runs laid down" >&2
for place in "${places[@]}"; do rm -rf "$place"/*; done
if [ ${#places[@]} -gt 1 ]; then
    umount "$WORK/tmpfs"
    trap - EXIT
fi
rm -rf "$WORK"
