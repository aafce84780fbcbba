#!/bin/sh
# Makes sure the Debian packages that the build and the tests need are here.
# As root it installs what is missing; otherwise it prints the one apt-get
# line that would, and fails. Further packages may be named as arguments.
set -e
need="cmake g++ make libgtest-dev libcli11-dev nlohmann-json3-dev tmux musl-tools strace libxxhash-dev $*"
missing=""
for p in $need; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
    echo "Installing:$missing"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
else
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y$missing" >&2
    exit 1
fi
