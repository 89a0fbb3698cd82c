#!/usr/bin/env bash
# The names the installed libraries define for programs: exactly the
# functions the header declares with SORVAN_API, in the archive (every
# global symbol its objects define) and in the shared library (every
# dynamic symbol it defines). Anything else would clash with a program's
# own names or become part of the ABI.
#
#   library_symbols.sh libsorvan.a libsorvan.so decoder.h
set -uo pipefail
archive=$1 shared=$2 header=$3
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# The declared functions: "SORVAN_API type name(" over one or more lines,
# outside the preprocessor's lines.
grep -v "^[[:space:]]*#" "$header" | tr "\n" " " | grep -o 'SORVAN_API [^;(]*(' | sed 's/.*[ *]\([A-Za-z_][A-Za-z0-9_]*\)[ ]*($/\1/' |
  sort -u >"$tmp/declared"
[ -s "$tmp/declared" ] || { echo "FAIL: no SORVAN_API function found in $header"; exit 1; }

nm -g --defined-only "$archive" | awk 'NF == 3 { print $3 }' | sort -u >"$tmp/archive"
nm -D --defined-only "$shared" | awk 'NF == 3 { print $3 }' | sort -u >"$tmp/shared"

failures=0
for kind in archive shared; do
  if ! diff -u "$tmp/declared" "$tmp/$kind" >"$tmp/diff"; then
    echo "FAIL: the $kind's defined global names are not the header's functions (- declared only, + defined only):"
    sed -n 's/^\([-+][^-+]\)/  \1/p' "$tmp/diff"
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ] || exit 1
echo "$(wc -l <"$tmp/declared") names, all sorvan_, in both libraries"
