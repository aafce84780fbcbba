# The functions that the bench's scripts share, sourced by each;
# they work in the current directory, and build_package wants $VEMOPKG and
# $BUILD set.

# A product tree: name, directories, files in each, bytes in each file.
make_tree() {
    local name=$1 dirs=$2 per_dir=$3 bytes=$4 d
    for ((d = 0; d < dirs; d++)); do
        mkdir -p "trees/$name/D$d"
        # One random stream cut into the directory's files: far quicker than
        # a process per file.
        head -c $((per_dir * bytes)) /dev/urandom |
            split -b "$bytes" -a 4 -d --additional-suffix=.DAT - "trees/$name/D$d/F"
    done
}

# A manifest naming every directory, then its files; sources count from the
# manifest's directory.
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

# The manifest of a tree and its package behind the stub; its warnings (no
# CONFIG.DAT) are of no interest here, its errors stop the bench.
build_package() {
    make_manifest "$1"
    "$VEMOPKG" build "$1.manifest" -o "$1.install" --stub "$BUILD/vemo-install" > build.log 2>&1 ||
        { cat build.log >&2; exit 1; }
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
