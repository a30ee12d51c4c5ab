#!/usr/bin/env bash
# Installs the build into a fresh prefix, compiles every installed header
# alone as C11 and as C++17, and builds the example hosts (all in C)
# against it twice each, through the CMake package and through pkg-config:
# the host of RUNGAUGE must run and write its log, the host of TWINMIX must
# write one second of silence, then the mix, and its streaming host ten
# seconds of its sweep, sample for sample.
#   install_test.sh BUILD SOURCE [TOOLCHAIN_FILE C_COMPILER CXX_COMPILER EMULATOR...]
# A cross build gives its toolchain file, compilers and emulator: the hosts
# are built with them and run on the emulator.
set -euo pipefail
build=$1 source=$2
toolchain=${3:-} cc=${4:-cc} cxx=${5:-c++}
run=("${@:6}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cross=()
# What pkg-config reads: the prefix's files, and in a cross build no native
# ones, only the other processor's (the libraries the model host needs).
pkg=(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig")
if [ -n "$toolchain" ]; then
  cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  arch=$("$cc" -dumpmachine)
  pkg=(PKG_CONFIG_LIBDIR="$work/prefix/lib/pkgconfig:/usr/lib/$arch/pkgconfig:/usr/share/pkgconfig" PKG_CONFIG_PATH=)
fi
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/twinmix-play bin/rungauge-demo bin/rungauge-report lib/librungauge.so lib/libtwinmix.so lib/libw31.so \
         include/rungauge/rungauge.h include/twinmix/waveprm.h include/w31/kernel.h include/w31/mmsystem.h \
         lib/cmake/w31/w31Config.cmake lib/pkgconfig/rungauge.pc lib/pkgconfig/twinmix.pc \
         bin/boss share/w31/BOSS.BMP; do
  [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# Only headers a host can use, and no empty folder.
extra=$(cd "$work/prefix" && find include \( -name '*_internal.h' -o -path '*/backends*' \) -print; find . -type d -empty)
[ -z "$extra" ] || { echo "installed, but of no use to a host: $extra"; exit 1; }
# The installed libraries export their interface and nothing else, each
# name in the library's version node (nm: GlobalAlloc@@W31_1; the node
# itself is a symbol of type A).
for lib in libw31 libtwinmix librungauge; do
  node=$(echo "${lib#lib}_1" | tr a-z A-Z)
  diff <(grep -v '^#' "$source/cmake/exports/$lib.txt" | sed "s/\$/@@$node/" | sort) \
       <(nm -D --defined-only "$work/prefix/lib/$lib.so" | awk -v node="$node" '!($2 == "A" && $3 == node) {print $3}' | sort) \
       >/dev/null ||
    { echo "installed $lib.so exports other symbols than cmake/exports/$lib.txt, each in $node"; exit 1; }
done
[ ! -e "$work/prefix/lib/internal" ] || { echo "the tests' internal build was installed"; exit 1; }
# Every installed header compiles alone, as C11 (pedantic) and as C++17, with
# the flags pkg-config gives: one -I, under which the layer's headers are
# w31/kernel.h and the rest, the libraries' twinmix/waveprm.h and
# rungauge/rungauge.h.
mapfile -t headers < <(cd "$work/prefix/include" && find . -name '*.h' | sed 's|^\./||' | sort)
[ ${#headers[@]} -ge 8 ] || { echo "only ${#headers[@]} headers installed: ${headers[*]}"; exit 1; }
read -ra flags <<<"$(env "${pkg[@]}" pkg-config --cflags twinmix rungauge)"
for h in "${headers[@]}"; do
  printf '#include <%s>\n' "$h" >"$work/alone.c"
  cp "$work/alone.c" "$work/alone.cpp"
  "$cc" -std=c11 -Wall -Wextra -Werror -pedantic -Wstrict-prototypes "${flags[@]}" -c "$work/alone.c" -o "$work/alone.o" ||
    { echo "$h does not compile alone as C11"; exit 1; }
  "$cxx" -std=c++17 -Wall -Wextra -Werror "${flags[@]}" -c "$work/alone.cpp" -o "$work/alone.o" ||
    { echo "$h does not compile alone as C++17"; exit 1; }
done
cmake -S "$source/examples/rungauge-c-host" -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" "${cross[@]}" >/dev/null
cmake --build "$work/cm" >/dev/null
"${run[@]}" "$work/cm/c-host" "$work/cmake.log" >"$work/cmake.out"
grep -q "Profile Duration = 0.9[0-9] seconds" "$work/cmake.log" || { cat "$work/cmake.log"; exit 1; }
# The read-outs: the run going on, its duration growing, the time charged
# where it was spent; after the log, stopped, with the log's tick figure.
ticks=$(sed -n 's/^Profile Duration = .* \[\([0-9]*\) ticks\]\r$/\1/p' "$work/cmake.log")
grep -Eq "^after Load: running 1, (2[6-9][0-9]|3[0-3][0-9]) ticks of 1 ms, Load (2[6-9][0-9]|3[0-3][0-9]), Compute 0$" "$work/cmake.out" &&
  grep -Eq "^after Compute: running 1, (8[6-9][0-9]|9[0-9][0-9]|1000) ticks of 1 ms, Load [0-9]+, Compute (5[5-9][0-9]|6[0-4][0-9])$" "$work/cmake.out" &&
  grep -q "^after the log: running 0, $ticks ticks of 1 ms" "$work/cmake.out" || { cat "$work/cmake.out"; exit 1; }
# A copy of the example, so that a c-host left in the source by the
# README's own make step is not taken for this one.
mkdir "$work/pc"
cp "$source/examples/rungauge-c-host/main.c" "$source/examples/rungauge-c-host/Makefile" "$work/pc/"
make -s -C "$work/pc" CC="$cc" "${pkg[@]}" c-host >/dev/null
"${run[@]}" "$work/pc/c-host" "$work/pc.log"
grep -q "Compute \[0[56][0-9]%\]" "$work/pc.log" || { cat "$work/pc.log"; exit 1; }
# twinmix-host OUT.wav: 22,050 bytes of 8-bit mono after the 44 of the header;
# its two blocks of 1,102 bytes were filled with silence, then comes the mix.
check_mix() {
  local wav=$1 size
  size=$(stat -c %s "$wav")
  [ "$size" = $((44 + 22050)) ] || { echo "$wav: $size bytes, not one second of 8-bit mono"; exit 1; }
  [ "$(od -An -tu2 -j22 -N2 "$wav" | tr -d ' ')" = 1 ] && [ "$(od -An -tu2 -j34 -N2 "$wav" | tr -d ' ')" = 8 ] ||
    { echo "$wav: not 8-bit mono"; exit 1; }
  [ -z "$(od -An -tu1 -v -j44 -N2204 "$wav" | tr -s ' ' '\n' | grep -vx -e 128 -e '')" ] ||
    { echo "$wav: the first 2,204 samples are not silence"; exit 1; }
  [ -n "$(od -An -tu1 -v -j2248 "$wav" | tr -s ' ' '\n' | grep -vx -e 128 -e '')" ] ||
    { echo "$wav: no mix after the silence"; exit 1; }
}
cmake -S "$source/examples/twinmix-host" -B "$work/mix-cm" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" "${cross[@]}" >/dev/null
cmake --build "$work/mix-cm" >/dev/null
"${run[@]}" "$work/mix-cm/twinmix-host" "$work/mix-cm.wav" >/dev/null
check_mix "$work/mix-cm.wav"
mkdir "$work/mix-pc"
cp "$source/examples/twinmix-host/main.c" "$source/examples/twinmix-host/Makefile" "$work/mix-pc/"
make -s -C "$work/mix-pc" CC="$cc" "${pkg[@]}" twinmix-host >/dev/null
"${run[@]}" "$work/mix-pc/twinmix-host" "$work/mix-pc.wav" >/dev/null
check_mix "$work/mix-pc.wav"
# twinmix-stream OUT.wav: the two blocks of silence, then ten seconds of
# its sweep (streamed through channel 0's ring, far longer than the ring)
# mixed with its looped square wave, every sample as the program makes it:
# in order, none repeated or missing, no refill late.
check_stream() {
  local wav=$1
  grep -Fqx "10.00 s of a sweep streamed to $wav, no late refill" "$2" || { cat "$2"; exit 1; }
  od -An -tu1 -v -j44 "$wav" | tr -s ' ' '\n' | grep -v '^$' | awk -v wav="$wav" '
    NR <= 2204 { if ($1 != 128) { print wav ": sample " NR - 1 " is " $1 ", not silence"; bad = 1; exit } next }
    { k = NR - 2205
      t = (64 + 3 * k + int(k * k / 16384)) % 256
      want = 64 + (t < 128 ? t : 255 - t) + (k % 100 < 50 ? 20 : -20)
      if ($1 != want) { print wav ": sample " NR - 1 " (the sweep'"'"'s " k ") is " $1 ", not " want; bad = 1; exit } }
    END { if (!bad && NR != 2204 + 220500) { print wav ": " NR " samples, not 222,704"; bad = 1 } exit bad }' || exit 1
}
cmake -S "$source/examples/twinmix-stream" -B "$work/stream-cm" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" "${cross[@]}" >/dev/null
cmake --build "$work/stream-cm" >/dev/null
"${run[@]}" "$work/stream-cm/twinmix-stream" "$work/stream-cm.wav" >"$work/stream-cm.out"
check_stream "$work/stream-cm.wav" "$work/stream-cm.out"
mkdir "$work/stream-pc"
cp "$source/examples/twinmix-stream/main.c" "$source/examples/twinmix-stream/Makefile" "$work/stream-pc/"
make -s -C "$work/stream-pc" CC="$cc" "${pkg[@]}" twinmix-stream >/dev/null
"${run[@]}" "$work/stream-pc/twinmix-stream" "$work/stream-pc.wav" >"$work/stream-pc.out"
check_stream "$work/stream-pc.wav" "$work/stream-pc.out"
echo "installed, and built against it with the CMake package and with pkg-config"

# The model host builds from the installed tree: w31-host's own sources, with
# the tools' command line, TWINMIX host, log reader and font beside them (host/
# and tools/ hold no platform header), against the installed headers and libraries
# through pkg-config (RUNGAUGE's header lies beside TWINMIX's; the library
# itself is loaded at run time); the build then runs a headless second into
# a WAV file.
tools=$source/tools/common
# shellcheck disable=SC2046
"$cxx" -std=c++20 -O1 -Wall -Wextra -Werror -DW31_VERSION='"installed"' -I"$tools" -I"$source/host" \
    "$source"/host/*.cpp "$tools/cli.cpp" "$tools/mixhost.cpp" "$tools/audiofile.cpp" "$tools/rgaugelog.cpp" \
    $(env "${pkg[@]}" pkg-config --cflags --libs twinmix w31 sdl2 sndfile samplerate) \
    -Wl,-rpath,"$(env "${pkg[@]}" pkg-config --variable=libdir w31)" -o "$work/w31-host"
(cd "$work" && "${run[@]}" ./w31-host --headless --seconds 1 --out host.wav --log host.log >host.out 2>&1) ||
  { cat "$work/host.out"; exit 1; }
grep -q "sound written to host.wav (1.00 s)" "$work/host.out" || { cat "$work/host.out"; exit 1; }
echo "w31-host built from its sources against the installed tree, and ran"
