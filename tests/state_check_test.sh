#!/bin/bash
# The player, input and output modules keep no mutable state beyond the
# short list of tools/check_state.py, and the check finds what breaks it: a
# counter, a table mutable only by a missing const, a cache in a function.
set -u
check=$1/tools/check_state.py
shift
command -v objdump >/dev/null || { echo "objdump is missing"; exit 77; }
out=$(/usr/bin/python3 "$check" "$@") || { echo "mutable state in the modules:"; echo "$out"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/fixture.cpp" <<'CPP'
#include <string>
int counter;
const char* names[] = {"a", "b"};
const char* const fixed[] = {"a", "b"};
const std::string& cached() {
  static const std::string text = "x";
  return text;
}
CPP
c++ -std=c++20 -O2 -fPIC -c "$tmp/fixture.cpp" -o "$tmp/fixture.o" || { echo "the fixture does not build"; exit 1; }
out=$(/usr/bin/python3 "$check" "$tmp/fixture.o") && { echo "the fixture's state was not found"; exit 1; }
for name in counter names "cached.*::text"; do
  grep -qE ": $name in " <<<"$out" || { echo "not found: $name"; echo "$out"; exit 1; }
done
grep -q ": fixed in " <<<"$out" && { echo "a constant table was taken for state"; exit 1; }
exit 0
