#!/usr/bin/env bash
# The installed tree is right wherever it goes. The build (configured for
# /usr/local, a prefix the loader does not search by itself) is installed
#   staged: with DESTDIR, under its own prefix: the .pc files name
#           /usr/local, and PKG_CONFIG_SYSROOT_DIR finds the staged tree;
#   opt:    with --prefix into an /opt-like folder, and
#   moved:  that folder then moved elsewhere whole: the .pc files find the
#           tree from their own place, the programs and libraries their
#           libraries from theirs ($ORIGIN/../lib).
# In each, the example C host builds through pkg-config (whose Libs name no
# run path) and runs, and w31-selfcheck runs from the tree.
#   install_layout_test.sh BUILD SOURCE
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" != /usr ] || { echo "skipped: this build is for /usr, whose tree has no run path to move with it"; exit 77; }

DESTDIR=$work/staged cmake --install "$build" >/dev/null
cmake --install "$build" --prefix "$work/opt/w31" >/dev/null
cmake --install "$build" --prefix "$work/first/w31" >/dev/null
mkdir "$work/elsewhere"
mv "$work/first/w31" "$work/elsewhere/w31"
relative=prefix=\${pcfiledir}/$(realpath -m --relative-to="/p/$libdir/pkgconfig" /p)

# case  tree  what the .pc file's prefix line says  pkg-config's environment
cases=(
  "staged $work/staged$prefix prefix=$prefix PKG_CONFIG_SYSROOT_DIR=$work/staged"
  "opt $work/opt/w31 $relative PKG_CONFIG_SYSROOT_DIR="
  "moved $work/elsewhere/w31 $relative PKG_CONFIG_SYSROOT_DIR="
)
for c in "${cases[@]}"; do
  read -r name tree line env <<<"$c"
  pc=$tree/$libdir/pkgconfig
  for f in w31 twinmix rungauge; do
    [ "$(head -1 "$pc/$f.pc")" = "$line" ] || fail "$name: $f.pc begins '$(head -1 "$pc/$f.pc")', not '$line'"
    ! grep -q rpath "$pc/$f.pc" || fail "$name: $f.pc: $(grep rpath "$pc/$f.pc")"
  done
  got=$(env "$env" PKG_CONFIG_LIBDIR="$pc" PKG_CONFIG_PATH= pkg-config --variable=libdir rungauge)
  [ "$(realpath "$got")" = "$(realpath "$tree/$libdir")" ] || fail "$name: pkg-config's libdir is $got, not $tree/$libdir"
  host=$work/host-$name
  mkdir "$host"
  cp "$source/examples/rungauge-c-host/main.c" "$source/examples/rungauge-c-host/Makefile" "$host/"
  env "$env" PKG_CONFIG_LIBDIR="$pc" PKG_CONFIG_PATH= make -s -C "$host" c-host >/dev/null ||
    fail "$name: the example host did not build through pkg-config"
  "$host/c-host" "$host/c-host.log" >/dev/null || fail "$name: the example host failed"
  grep -q "Profile Duration = 0.9[0-9] seconds" "$host/c-host.log" || { cat "$host/c-host.log"; fail "$name: no 0.9 s profile"; }
  "$tree/bin/w31-selfcheck" | grep -qx "self-check passed" || fail "$name: w31-selfcheck from the tree failed"
  for f in "$tree/bin/w31-selfcheck" "$tree/$libdir/librungauge.so.1"; do
    [ "$(readelf -d "$f" | sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p')" = "\$ORIGIN/../$libdir" ] ||
      fail "$name: ${f#"$tree/"}: $(readelf -d "$f" | grep -i path || echo no run path), not \$ORIGIN/../$libdir"
  done
done
echo "installed staged under $prefix and into a folder moved whole: built against and ran in each"
