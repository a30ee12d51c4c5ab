#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds the example C host
# against it twice, through the CMake package and through pkg-config; each
# host must run and write its log.
#   install_test.sh BUILD SOURCE [TOOLCHAIN_FILE C_COMPILER EMULATOR...]
# A cross build gives its toolchain file, C compiler and emulator: the hosts
# are built with them and run on the emulator.
set -euo pipefail
build=$1 source=$2
toolchain=${3:-} cc=${4:-cc}
run=("${@:5}")
cross=()
[ -n "$toolchain" ] && cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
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
cmake -S "$source/examples/rungauge-c-host" -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" "${cross[@]}" >/dev/null
cmake --build "$work/cm" >/dev/null
"${run[@]}" "$work/cm/c-host" "$work/cmake.log"
grep -q "Profile Duration = 0.9[0-9] seconds" "$work/cmake.log" || { cat "$work/cmake.log"; exit 1; }
# A copy of the example, so that a c-host left in the source by the
# README's own make step is not taken for this one.
mkdir "$work/pc"
cp "$source/examples/rungauge-c-host/main.c" "$source/examples/rungauge-c-host/Makefile" "$work/pc/"
if [ -n "$toolchain" ]; then  # pkg-config reads only the prefix's and the other processor's files
  arch=$("$cc" -dumpmachine)
  make -s -C "$work/pc" CC="$cc" PKG_CONFIG_LIBDIR="$work/prefix/lib/pkgconfig:/usr/lib/$arch/pkgconfig:/usr/share/pkgconfig" \
    c-host >/dev/null
else
  make -s -C "$work/pc" PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" c-host >/dev/null
fi
"${run[@]}" "$work/pc/c-host" "$work/pc.log"
grep -q "Compute \[0[56][0-9]%\]" "$work/pc.log" || { cat "$work/pc.log"; exit 1; }
echo "installed, and built against it with the CMake package and with pkg-config"
