#!/usr/bin/env bash
# Makes the Debian packages (packaging/make-debs.sh: a build for /usr,
# cpack, lintian with no error), unpacks them with dpkg-deb -x into a folder
# of the test's own (nothing is installed into the machine) and checks them
# as a user would meet them:
#  - every file the build installs is in a package;
#  - the programs and libraries are stripped, their debug information is in
#    a .ddeb under their build id, and none has a run path;
#  - each program has its manual page and each page its program;
#  - the run-time package holds the libraries under their sonames alone, and
#    a program run from a tree of it and the programs' package (no -dev
#    links) loads TWINMIX by name;
#  - the -dev package's /usr/include is the source's include/, file for file;
#  - the -dev package has every example's sources under /usr/share/doc; the
#    example C host, as it has them, builds against the unpacked tree
#    through pkg-config (with PKG_CONFIG_SYSROOT_DIR) and through CMake
#    (CMAKE_PREFIX_PATH), and runs.
#   package_test.sh SOURCE
set -euo pipefail
source=$1
for tool in dpkg-deb dpkg-shlibdeps lintian file objcopy readelf pkg-config; do
  command -v "$tool" >/dev/null ||
    { echo "skipped: $tool is not installed (./run deps installs dpkg-dev, lintian, file and binutils)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

"$source/packaging/make-debs.sh" "$work/build" >"$work/make-debs.out" 2>&1 ||
  { cat "$work/make-debs.out"; fail "make-debs.sh failed"; }
grep -q '^lintian: no error$' "$work/make-debs.out" || { cat "$work/make-debs.out"; fail "lintian did not run"; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
version=$(dpkg-parsechangelog -l "$source/packaging/changelog" -S Version)
debs=$work/build/debs
made=$(cd "$debs" && ls | LC_ALL=C sort | tr '\n' ' ')
expected="libw31-1-dbgsym_${version}_$arch.ddeb libw31-1_${version}_$arch.deb libw31-dev_${version}_$arch.deb "
expected+="w31-dbgsym_${version}_$arch.ddeb w31_${version}_$arch.deb "
[ "$made" = "$expected" ] || fail "packages made: $made; expected: $expected"

for p in "$debs"/*.deb; do dpkg-deb -x "$p" "$work/root"; done
for p in "$debs"/*.ddeb; do dpkg-deb -x "$p" "$work/dbg"; done
dpkg-deb -x "$debs/libw31-1_${version}_$arch.deb" "$work/run"
dpkg-deb -x "$debs/w31_${version}_$arch.deb" "$work/run"
lib=usr/lib/$multiarch

# Everything the build installs is in a package (an install rule without
# a component, or of another one, would be left out).
DESTDIR=$work/plain cmake --install "$work/build" >/dev/null
missing=$(cd "$work/plain" && find . ! -type d | while IFS= read -r f; do [ -e "$work/root/$f" ] || echo "${f#./}"; done)
[ -z "$missing" ] || fail "installed by the build but in no package: $missing"

# Stripped, the debug information apart, no run path.
elves=0
while IFS= read -r f; do
  file -b "$f" | grep -q '^ELF' || continue
  elves=$((elves + 1))
  name=${f#"$work/root/"}
  ! readelf -S "$f" | grep -q -e '\.debug_info' -e '\.symtab' || fail "$name is not stripped"
  ! readelf -d "$f" | grep -q -e RUNPATH -e RPATH || fail "$name has a run path: $(readelf -d "$f" | grep PATH)"
  id=$(readelf -n "$f" | sed -n 's/^ *Build ID: *//p')
  [ -n "$id" ] || fail "$name has no build id"
  dbg=$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$dbg" ] && readelf -S "$dbg" 2>/dev/null | grep -q '\.debug_info' || fail "$name: no debug information in a .ddeb ($id)"
done < <(find "$work/root/usr/bin" "$work/root/$lib" -type f)
[ "$elves" = 9 ] || fail "$elves programs and shared libraries in the packages, not 9 (six programs, three libraries)"

# A manual page for each program, a program for each page.
programs=$(ls "$work/root/usr/bin" | tr '\n' ' ')
pages=$(cd "$work/root/usr/share/man/man1" && ls | sed 's/\.1\.gz$//' | tr '\n' ' ')
[ "$programs" = "$pages" ] || fail "programs: $programs; manual pages: $pages"
[ -f "$work/root/usr/share/w31/BOSS.BMP" ] || fail "no /usr/share/w31/BOSS.BMP"

# The run-time package: each library under its soname, and no plain name.
for l in libw31 libtwinmix librungauge; do
  soname=$(readelf -d "$work/run/$lib/$l.so.1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = "$l.so.1" ] || fail "$lib/$l.so.1: soname '$soname'"
  [ ! -e "$work/run/$lib/$l.so" ] || fail "the run-time package holds $lib/$l.so"
  [ -L "$work/root/$lib/$l.so" ] || fail "the -dev package has no $lib/$l.so"
done
# The -dev package's headers are the source's include/ as it is, nothing
# added or left out (a host writes <w31/mmsystem.h>, <twinmix/waveprm.h>).
dev=$work/dev
dpkg-deb -x "$debs/libw31-dev_${version}_$arch.deb" "$dev"
[ -d "$dev/usr/include" ] || fail "the -dev package has no /usr/include"
headers=$(diff <(cd "$source/include" && find . -type f | sort) <(cd "$dev/usr/include" && find . -type f | sort)) ||
  fail "the -dev package's /usr/include is not the source's include/: $headers"
# A program run from that tree, the libraries found there by the loader:
# twinmix-play loads TWINMIX by name (libtwinmix.so.1), one second into a
# WAV file, 22,050 bytes of silence after the 44 of the header.
LD_LIBRARY_PATH=$work/run/$lib "$work/run/usr/bin/twinmix-play" -q --seconds 1 --out "$work/mix.wav" silence silence ||
  fail "twinmix-play from the unpacked packages failed"
[ "$(stat -c %s "$work/mix.wav")" = $((44 + 22050)) ] || fail "mix.wav: $(stat -c %s "$work/mix.wav") bytes, not 22,094"

# The .pc files name /usr and its multiarch libdir, and no run path.
for pc in w31 twinmix rungauge; do
  f=$work/root/$lib/pkgconfig/$pc.pc
  grep -qx 'prefix=/usr' "$f" && grep -qx "libdir=\${prefix}/lib/$multiarch" "$f" || fail "$pc.pc: $(head -3 "$f")"
  ! grep -q rpath "$f" || fail "$pc.pc: $(grep rpath "$f")"
done

# The example host from the -dev package's documentation, built against
# the unpacked tree both ways, and run. The libraries carry no run path
# (librungauge finds libw31 where the system keeps it), so the run names
# the tree's libdir, as a user of an unpacked tree does.
docs=$work/root/usr/share/doc/libw31-dev/examples
shipped=$(cd "$source/examples" && find . -name main.c -o -name CMakeLists.txt -o -name Makefile | sort |
  while IFS= read -r f; do cmp -s "$f" "$docs/$f" || echo "${f#./}"; done)
[ -z "$shipped" ] || fail "not in the -dev package's examples as in the source: $shipped"
example=$docs/rungauge-c-host
check_log() {  # the log's duration: 0.3 s in one region, 0.6 s in the other
  grep -q "Profile Duration = 0.9[0-9] seconds" "$1" || { cat "$1"; fail "$1: not a 0.9 s profile"; }
}
mkdir "$work/pc"
cp "$example/main.c" "$example/Makefile" "$work/pc/"
PKG_CONFIG_SYSROOT_DIR=$work/root PKG_CONFIG_LIBDIR=$work/root/$lib/pkgconfig PKG_CONFIG_PATH= \
  make -s -C "$work/pc" c-host >/dev/null || fail "the example host did not build through pkg-config"
LD_LIBRARY_PATH=$work/root/$lib "$work/pc/c-host" "$work/pc.log" >/dev/null || fail "the example host built through pkg-config failed"
check_log "$work/pc.log"
cmake -S "$example" -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$work/root/usr" >"$work/cm.out" 2>&1 &&
  cmake --build "$work/cm" >>"$work/cm.out" 2>&1 || { cat "$work/cm.out"; fail "the example host did not build through CMake"; }
grep -q "$work/root/$lib/cmake/w31" "$work/cm/CMakeCache.txt" || fail "CMake did not take w31 from the unpacked tree"
LD_LIBRARY_PATH=$work/root/$lib "$work/cm/c-host" "$work/cm.log" >/dev/null || fail "the example host built through CMake failed"
check_log "$work/cm.log"
echo "packaged, lintian-clean, unpacked, and a host built against the packages both ways"
