#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user of the
# installed files meets: the player and its manual page (in a build with
# the player), and the decoder library, whose example program is built
# against the shared and the static library, once with pkg-config and once
# as a CMake project of its own (find_package(sorvan)), and must decode
# every test stream to the PCM the player gives for it (without the player:
# all four builds the same PCM).
#
#   install_test.sh BUILD_DIR SOURCE_DIR VERSION SANITIZED HAS_PLAYER VECTORS_DIR
#
# (the two flags 1 or 0)
#
# Exit status 77: skipped (a sanitizer build, whose objects need the
# sanitizer run-time in every program linked with them).
set -uo pipefail
build=$1 source=$2 version=$3 sanitized=$4 has_player=$5 vectors=$6
soname_want=libsorvan.so.${version%%.*}  # the major version is the interface's
SKIP=77

[ "$sanitized" = 0 ] || { echo "skipped: sanitizer build"; exit $SKIP; }

tmp=$(mktemp -d "$build/install-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
run() {  # a command whose output is shown only when it fails
  "$@" >"$tmp/run.log" 2>&1 || { fail "$*"; cat "$tmp/run.log"; return 1; }
}

run cmake --install "$build" --prefix "$prefix" || exit 1

if [ "$has_player" = 1 ]; then
  [ -x "$prefix/bin/sorvan" ] || fail "bin/sorvan is not installed"
  cmp -s "$source/man/sorvan.1" "$prefix/share/man/man1/sorvan.1" || fail "share/man/man1/sorvan.1 is not the manual page"
  # The installed player stands on its own (no path into the build tree).
  run "$prefix/bin/sorvan" -t -q "$source/demo/demo.mp3"
else
  [ -e "$prefix/bin/sorvan" ] && fail "a build without the player installs bin/sorvan"
fi

libdir=
for archive in "$prefix"/lib*/libsorvan.a; do [ -f "$archive" ] && libdir=$(dirname "$archive"); done
[ -n "$libdir" ] || { fail "no lib*/libsorvan.a"; exit 1; }
[ -e "$libdir/libsorvan.so" ] || fail "no $libdir/libsorvan.so"
soname=$(readelf -d "$libdir/libsorvan.so" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
{ [ "$soname" = "$soname_want" ] && [ -e "$libdir/$soname" ]; } || fail "soname '$soname', not $soname_want beside the library"
cmp -s "$source/include/sorvan/decoder.h" "$prefix/include/sorvan/decoder.h" || fail "include/sorvan/decoder.h is not the header"
[ -f "$libdir/pkgconfig/sorvan.pc" ] || { fail "no $libdir/pkgconfig/sorvan.pc"; exit 1; }
for file in sorvanConfig.cmake sorvanConfigVersion.cmake sorvanTargets.cmake; do
  [ -f "$libdir/cmake/sorvan/$file" ] || fail "no $libdir/cmake/sorvan/$file"
done

export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion sorvan)" = "$version" ] || fail "pkg-config version '$(pkg-config --modversion sorvan)', not $version"
flags=$(pkg-config --cflags --libs sorvan) || { fail "pkg-config --cflags --libs sorvan"; exit 1; }
case "$flags" in *"-I$prefix/include"*"-L$libdir "*) ;; *) fail "pkg-config paths outside the prefix: $flags" ;; esac

# The example, once against each library: the static one through the
# private libraries the pkg-config file names.
example=$source/examples/mp3_to_wav.c
cc_flags=(-std=c99 -Wall -Wextra -Wpedantic -Werror)
# shellcheck disable=SC2046  # pkg-config's words are separate arguments
run cc "${cc_flags[@]}" -o "$tmp/m2w_shared" "$example" $(pkg-config --cflags --libs sorvan) || exit 1
static_libs=$(pkg-config --libs --static sorvan | sed 's/-lsorvan/-Wl,-Bstatic -lsorvan -Wl,-Bdynamic/')
# shellcheck disable=SC2046,SC2086
run cc "${cc_flags[@]}" -o "$tmp/m2w_static" "$example" $(pkg-config --cflags sorvan) $static_libs || exit 1

# And as a CMake project of its own, found through the prefix alone.
builds=(shared static)
for kind in shared static; do
  use_static=OFF
  [ $kind = static ] && use_static=ON
  dir=$tmp/consumer-$kind
  if run cmake -S "$source/tests/library/consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" \
      -DSORVAN_USE_STATIC_LIBS=$use_static -DEXAMPLE="$example" -DCMAKE_BUILD_TYPE=Release &&
      run cmake --build "$dir"; then
    cp "$dir/mp3_to_wav" "$tmp/m2w_cmake_$kind" && builds+=("cmake_$kind")
  fi
done
for kind in "${builds[@]}"; do
  case $kind in
    *shared) readelf -d "$tmp/m2w_$kind" | grep -qF "[$soname_want]" || fail "the $kind build does not load $soname_want" ;;
    *) readelf -d "$tmp/m2w_$kind" | grep -q 'NEEDED.*libsorvan' && fail "the $kind build loads libsorvan" ;;
  esac
done
export LD_LIBRARY_PATH=$libdir

# Streams: the demo (MPEG-1 Layer III, 44.1 kHz stereo), MPEG-2 Layer III
# mono and Layer II made from it (with the player), and conformance streams
# where present (Layer I, free format, MPEG-2 at every bit rate, an
# incomplete last frame).
sorvan=$build/sorvan
streams=("$source/demo/demo.mp3")
if [ "$has_player" = 1 ]; then
  if command -v shineenc >/dev/null && "$sorvan" -q -r 22050 -m --wav "$tmp/m22.wav" "$source/demo/demo.mp3" 2>/dev/null; then
    shineenc -b 64 "$tmp/m22.wav" "$tmp/m22.mp3" >/dev/null 2>&1 && streams+=("$tmp/m22.mp3")
  fi
  if [ -x "$build/tools/mp2enc" ] && "$sorvan" -q -r 48000 --wav "$tmp/s48.wav" "$source/demo/demo.mp3" 2>/dev/null; then
    "$build/tools/mp2enc" -b 192 -m joint "$tmp/s48.wav" "$tmp/s48.mp2" >/dev/null 2>&1 && streams+=("$tmp/s48.mp2")
  fi
fi
for name in l1-fl1 l1-fl2 l1-fl5 l2-fl13 l2-test32 l3-he_free M2L3_bitrate_22_all; do
  [ -f "$vectors/$name.bit" ] && streams+=("$vectors/$name.bit")
done

# Checks a WAV file: a 44-byte PCM header whose sizes add up to the file's
# and whose format is the rate and channel count the player reports (when
# given).
check_wav() {  # wav [rate channels]
  /usr/bin/python3 - "$@" <<'EOF'
import struct, sys
path = sys.argv[1]
data = open(path, "rb").read()
riff, riff_size, wave, fmt, fmt_size, tag, ch, sr, byte_rate, align, bits, tag2, size = \
    struct.unpack("<4sI4s4sIHHIIHH4sI", data[:44])
rate, channels = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (sr, ch)
want = (b"RIFF", len(data) - 8, b"WAVE", b"fmt ", 16, 1, channels, rate, rate * channels * 2,
        channels * 2, 16, b"data", len(data) - 44)
got = (riff, riff_size, wave, fmt, fmt_size, tag, ch, sr, byte_rate, align, bits, tag2, size)
if got != want or channels not in (1, 2) or rate <= 0:
    sys.exit("header %r, not %r" % (got, want))
EOF
}

for stream in "${streams[@]}"; do
  label=$(basename "$stream")
  format=
  if [ "$has_player" = 1 ]; then
    { "$sorvan" -q -s "$stream" >"$tmp/want.pcm" && "$sorvan" -q --wav "$tmp/want.wav" "$stream"; } 2>"$tmp/want.err" ||
      { fail "$label: the player failed: $(cat "$tmp/want.err")"; continue; }
    format=$("$sorvan" -t "$stream" 2>&1 | sed -n 's/^Audio: .* rate: \([0-9]*\), .* channels: \([0-9]*\).*/\1 \2/p' | head -n 1)
  fi
  for kind in "${builds[@]}"; do
    wav=$tmp/$label.$kind.wav
    if ! "$tmp/m2w_$kind" "$stream" "$wav" 2>"$tmp/m2w.err"; then
      fail "$label ($kind): mp3_to_wav failed: $(cat "$tmp/m2w.err")"
      continue
    fi
    # shellcheck disable=SC2086  # rate and channels
    check_wav "$wav" $format || fail "$label ($kind): bad WAV header"
    if [ "$has_player" = 1 ]; then
      tail -c +45 "$wav" | cmp -s - "$tmp/want.pcm" ||
        fail "$label ($kind): the PCM differs from the player's ($(($(stat -c %s "$wav") - 44)) bytes, the player $(stat -c %s "$tmp/want.pcm"))"
      cmp -s "$wav" "$tmp/want.wav" || fail "$label ($kind): not the file that sorvan --wav writes"
    else
      cmp -s "$wav" "$tmp/$label.shared.wav" || fail "$label ($kind): not the file the shared build writes"
    fi
  done
done
echo "${#streams[@]} streams decoded by ${#builds[@]} builds (${builds[*]})"

# Errors: a message, a nonzero status, and no output file left behind.
m2w=$tmp/m2w_shared
"$m2w" >/dev/null 2>"$tmp/err"
{ [ $? -eq 2 ] && grep -q usage "$tmp/err"; } || fail "without arguments: not status 2 with the usage"
for input in "$tmp/missing.mp3" "$source/man/sorvan.1"; do
  rm -f "$tmp/out.wav"
  if "$m2w" "$input" "$tmp/out.wav" 2>"$tmp/err" || [ ! -s "$tmp/err" ]; then
    fail "$(basename "$input"): success, or no message"
  fi
  [ -e "$tmp/out.wav" ] && fail "$(basename "$input"): an output file is left"
done
"$m2w" "$source/demo/demo.mp3" "$tmp/no-such-dir/out.wav" 2>"$tmp/err" && fail "an output that cannot be opened: success"

[ $failures -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "passed"
