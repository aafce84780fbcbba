#!/bin/sh
# Installs the sample product in DOSBox: in a window where there is a
# display, headless otherwise; then prints the final 80x25 screen as text,
# read from video memory by the tests' screen dump tool.
# Usage: demo-dos.sh BUILD_DIR DEMO_DIR
set -e
build=$1
demo=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
tools=$demo.tools
rm -rf "$demo" "$tools"
mkdir "$demo" "$tools"
cp "$build/sample-install-dos.exe" "$demo/INSTALL.EXE"
cp "$build/tests/SCRDUMP.COM" "$tools/SCRDUMP.COM"
printf '@echo off\r\nC:\r\nINSTALL.EXE\r\nD:\\SCRDUMP.COM D:\\SCREEN.BIN\r\n' > "$tools/RUN.BAT"
printf '[sdl]\noutput=surface\n[cpu]\ncycles=max\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n' > "$tools/DOSBOX.CON"
if [ -z "$DISPLAY" ]; then
    export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
fi
# Without CALL the batch would never come back to the exit.
dosbox -conf "$tools/DOSBOX.CON" -noconsole -exit -c "mount c $demo" -c "mount d $tools" \
    -c "CALL D:\\RUN.BAT" -c exit >/dev/null 2>&1
echo "The screen at the end, as DOS shows it:"
# Every other byte from offset 6 is a character; NUL shows as a blank.
od -An -v -tu1 -j6 "$tools/SCREEN.BIN" | tr -s ' ' '\n' | awk 'NF' | awk 'NR % 2 == 1' |
    LC_ALL=C awk '{ printf "%c", ($1 == 0 ? 32 : $1) } NR % 80 == 0 { printf "\n" }' | iconv -f CP437 -t UTF-8
rm -rf "$tools"
echo "Installed into $demo/:"
ls "$demo"
