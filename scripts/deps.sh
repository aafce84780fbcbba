#!/bin/sh
# Makes sure the Debian packages that the build and the tests need are here.
# As root it installs what is missing; otherwise it prints the one apt-get
# line that would, and fails. Further packages may be named as arguments.
# The Windows stub's cross compiler and wine, DOSBox and the tools that
# make the DOS tests' disks, and exFAT through FUSE (a case-insensitive disk
# for the tests), are optional: installed as root, and otherwise only
# named, since the build and the tests go on without them.
set -e
need="cmake g++ make libgtest-dev libcli11-dev nlohmann-json3-dev tmux musl-tools strace libxxhash-dev libsodium-dev $*"
optional="g++-mingw-w64-x86-64 wine wine64 exfatprogs exfat-fuse dosbox nasm mtools dosfstools"
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=""
for p in $need; do
    installed "$p" || missing="$missing $p"
done
missing_optional=""
for p in $optional; do
    installed "$p" || missing_optional="$missing_optional $p"
done
if [ "$(id -u)" = 0 ]; then
    all="$missing$missing_optional"
    [ -z "$all" ] && exit 0
    echo "Installing:$all"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $all >/dev/null
    exit 0
fi
if [ -n "$missing_optional" ]; then
    echo "Without these the Windows stub is neither built nor tested, nor the DOS stub tested in DOSBox (nor a case-insensitive disk):" >&2
    echo "  sudo apt-get install -y$missing_optional" >&2
fi
[ -z "$missing" ] && exit 0
echo "Missing Debian packages. Install them with:" >&2
echo "  sudo apt-get install -y$missing" >&2
exit 1
