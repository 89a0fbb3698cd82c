#!/bin/bash
# The folder rule holds for the source tree, and the check finds what breaks
# it: an output module that includes a header of the player, and a header
# that is nowhere.
set -u
check=$1/tools/check_layout.py
src=$1
/usr/bin/python3 "$check" "$src" || { echo "the source tree breaks the folder rule"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/include/sorvan"
for d in base input output player decoder layers synthesis; do mkdir -p "$tmp/src/$d"; done
touch "$tmp/src/player/player.h" "$tmp/src/output/output.h" "$tmp/include/sorvan/decoder.h"
printf '#include "output.h"\n#include "sorvan/decoder.h"\n' >"$tmp/src/player/run.cpp"
/usr/bin/python3 "$check" "$tmp" >/dev/null || { echo "a tree that keeps the rule was refused"; exit 1; }
printf '#include "player.h"\n' >"$tmp/src/output/buffer.cpp"
out=$(/usr/bin/python3 "$check" "$tmp") && { echo "output -> player was not found"; exit 1; }
[[ $out == "src/output/buffer.cpp includes player.h of src/player" ]] || { echo "unexpected report: $out"; exit 1; }
rm "$tmp/src/output/buffer.cpp"
printf '#include "missing.h"\n' >"$tmp/src/input/x.cpp"
/usr/bin/python3 "$check" "$tmp" >/dev/null && { echo "a header that is nowhere was not found"; exit 1; }
exit 0
