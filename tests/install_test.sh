#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds the example C host
# against it twice, through the CMake package and through pkg-config; each
# host must run and write its log.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/twinmix-play bin/rungauge-demo lib/librungauge.so lib/libtwinmix.so lib/libw31.so \
         include/rungauge/rungauge.h include/twinmix/waveprm.h include/w31/kernel/kernel.h \
         lib/cmake/w31/w31Config.cmake lib/pkgconfig/rungauge.pc lib/pkgconfig/twinmix.pc \
         bin/boss share/w31/BOSS.BMP; do
  [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# Only headers a host can use, and no empty folder.
extra=$(cd "$work/prefix" && find include \( -name '*_internal.h' -o -path '*/backends*' \) -print; find . -type d -empty)
[ -z "$extra" ] || { echo "installed, but of no use to a host: $extra"; exit 1; }
cmake -S "$source/examples/rungauge-c-host" -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
"$work/cm/c-host" "$work/cmake.log"
grep -q "Profile Duration = 0.9[0-9] seconds" "$work/cmake.log" || { cat "$work/cmake.log"; exit 1; }
# A copy of the example, so that a c-host left in the source by the
# README's own make step is not taken for this one.
mkdir "$work/pc"
cp "$source/examples/rungauge-c-host/main.c" "$source/examples/rungauge-c-host/Makefile" "$work/pc/"
make -s -C "$work/pc" PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" c-host >/dev/null
"$work/pc/c-host" "$work/pc.log"
grep -q "Compute \[0[56][0-9]%\]" "$work/pc.log" || { cat "$work/pc.log"; exit 1; }
echo "installed, and built against it with the CMake package and with pkg-config"

# The model host builds from the installed tree: w31-host's own sources, with
# the tools' command line and TWINMIX host beside them (tools/ holds no
# platform header), against the installed headers and libraries through
# pkg-config; the build then runs a headless second into a WAV file.
tools=$source/tools
# shellcheck disable=SC2046
c++ -std=c++20 -O1 -Wall -Wextra -Werror -DW31_VERSION='"installed"' -I"$tools" -I"$tools/host" \
    "$tools"/host/*.cpp "$tools/cli.cpp" "$tools/mixhost.cpp" \
    $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs twinmix w31 sdl2 sndfile samplerate) \
    -o "$work/w31-host"
(cd "$work" && ./w31-host --headless --seconds 1 --out host.wav --log host.log >host.out 2>&1) ||
  { cat "$work/host.out"; exit 1; }
grep -q "sound written to host.wav (1.00 s)" "$work/host.out" || { cat "$work/host.out"; exit 1; }
echo "w31-host built from its sources against the installed tree, and ran"
