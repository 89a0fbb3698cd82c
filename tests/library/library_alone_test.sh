#!/usr/bin/env bash
# The library built alone (-DSORVAN_PLAYER=OFF) on a machine without the
# ALSA, OpenSSL and ncurses development files: a scratch build in which
# pkg-config finds no module and CMake may not look for curses (a required
# package that is disabled ends the configuration), then the library built,
# installed and used as install_test.sh checks it.
#
#   library_alone_test.sh SOURCE_DIR SCRATCH_DIR VERSION SANITIZED VECTORS_DIR
set -uo pipefail
source=$1 scratch=$2 version=$3 sanitized=$4 vectors=$5
SKIP=77

[ "$sanitized" = 0 ] || { echo "skipped: sanitizer build"; exit $SKIP; }

rm -rf "$scratch"
mkdir -p "$scratch/no-modules" || exit 1
build=$scratch/build
PKG_CONFIG_LIBDIR=$scratch/no-modules PKG_CONFIG_PATH= \
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVAN_PLAYER=OFF -DSORVAN_TESTS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_Curses=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON >"$scratch/configure.log" 2>&1 ||
  { echo "FAIL: the configuration without the player's packages"; cat "$scratch/configure.log"; exit 1; }
if grep -E '^(ALSA|OPENSSL|CURSES|PKG_CONFIG)_' "$build/CMakeCache.txt"; then
  echo "FAIL: the configuration looked for the player's packages (above)"
  exit 1
fi
ninja -C "$build" -j 4 >"$scratch/build.log" 2>&1 || { echo "FAIL: the build"; tail -40 "$scratch/build.log"; exit 1; }
[ -e "$build/sorvan" ] && { echo "FAIL: the player was built"; exit 1; }
"$source/tests/install_test.sh" "$build" "$source" "$version" 0 0 "$vectors"
status=$?
[ $status -eq 0 ] && rm -rf "$scratch"
exit $status
