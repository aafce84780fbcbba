#!/bin/sh
# The figures that the README states, as the build in BUILD (default build)
# has them: the stubs' sizes and what built them, the first lines and the
# totals of the sample installer's --list, and the exit statuses of --check.
# `make figures` prints them; tests/readme_test.cpp holds the README to them.
set -e
BUILD=${1:-build}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
# A byte count with thousands separators, as the README writes it.
size() { stat -c %s "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }

if [ "$(cache VEMO_STATIC_STUB)" = ON ]; then
    musl=$(for loader in /lib/ld-musl-*.so.1; do "$loader" 2>&1 || :; done | sed -n 's/^Version //p' | head -1)
    echo "vemo-install: $(size "$BUILD/vemo-install") bytes, static with musl ${musl:-of unknown version} and gcc $("$(cache MUSL_GCC)" -dumpfullversion)"
else
    echo "vemo-install: $(size "$BUILD/vemo-install") bytes, with the system's C library and $(basename "$(cache CMAKE_CXX_COMPILER)") $("$(cache CMAKE_CXX_COMPILER)" -dumpfullversion)"
fi
if [ -f "$BUILD/vemo-install.exe" ]; then
    echo "vemo-install.exe: $(size "$BUILD/vemo-install.exe") bytes, with mingw-w64 gcc $("$(cache MINGW_GCC)" -dumpfullversion)"
fi

if [ -f "$BUILD/vemo-install-dos.exe" ]; then
    echo "vemo-install-dos.exe: $(size "$BUILD/vemo-install-dos.exe") bytes, with g++ $("$(cache CMAKE_CXX_COMPILER)" -dumpfullversion) -m16"
fi

echo "sample-install --list, its first three lines and its last:"
"$BUILD/sample-install" --list | sed -n '1,3p;$p'

# --check on the sample, on a truncated copy, and on a copy that may be run
# but not read (as an unprivileged user when root, whom modes do not stop).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
whole=0
"$BUILD/sample-install" --check > /dev/null || whole=$?
# A download cut short inside the package: the stub itself is whole.
head -c $(($(stat -c %s "$BUILD/sample-install") - 1000)) "$BUILD/sample-install" > "$scratch/truncated"
chmod 755 "$scratch/truncated"
damaged=0
"$scratch/truncated" --check > /dev/null 2>&1 || damaged=$?
cp "$BUILD/sample-install" "$scratch/unreadable"
chmod 111 "$scratch/unreadable"
as_user=""
[ "$(id -u)" = 0 ] && as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
unreadable=0
(cd "$scratch" && $as_user ./unreadable --check > /dev/null 2>&1) || unreadable=$?
echo "sample-install --check: exit $whole when whole, $damaged when not, $unreadable when it cannot read its own file"
