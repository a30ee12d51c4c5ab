#!/usr/bin/env bash
# make-debs.sh BUILD_DIR: the Debian packages of this source tree. BUILD_DIR
# is configured for /usr (the programs and libraries alone, with Debian's
# build flags: hardening, debug information), built, and packaged by cpack
# into BUILD_DIR/debs/; lintian then reads every package, its report is
# printed, and an error in it fails the run. JOBS=N builds N at a time.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: make-debs.sh BUILD_DIR}
jobs=${JOBS:-$(nproc)}

flags=()
if command -v dpkg-buildflags >/dev/null; then
  # From the source folder: its path becomes "." in the debug information.
  get() { (cd "$source" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
  cpp=$(get CPPFLAGS)
  flags=("-DCMAKE_C_FLAGS=$(get CFLAGS) $cpp" "-DCMAKE_CXX_FLAGS=$(get CXXFLAGS) $cpp"
         "-DCMAKE_EXE_LINKER_FLAGS=$(get LDFLAGS)" "-DCMAKE_SHARED_LINKER_FLAGS=$(get LDFLAGS)")
fi
mkdir -p "$build"
if ! { cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
         -DW31_PACKAGE=ON -DW31_TESTS=OFF -DW31_BENCH=OFF -DW31_WERROR=ON "${flags[@]}" &&
       cmake --build "$build" -j "$jobs"; } >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "make-debs.sh: the build in $build failed (all of it in $build/build.log)" >&2
  exit 1
fi
rm -rf "$build/debs"
if ! (cd "$build" && cpack -B "$build/debs") >"$build/cpack.log" 2>&1; then
  cat "$build/cpack.log"
  echo "make-debs.sh: cpack failed in $build" >&2
  exit 1
fi
rm -rf "$build/debs/_CPack_Packages"
shopt -s nullglob
debs=("$build"/debs/*.deb "$build"/debs/*.ddeb)
[ ${#debs[@]} -gt 0 ] || { echo "make-debs.sh: cpack made no package in $build/debs" >&2; exit 1; }
printf '%s\n' "${debs[@]}"
if command -v lintian >/dev/null; then
  echo "lintian:"
  status=0
  # (It warns that it runs as root, where it does.)
  lintian --fail-on error "${debs[@]}" 2>&1 | grep -v '^running with root privileges' || status=${PIPESTATUS[0]}
  [ "$status" -eq 0 ] || { echo "make-debs.sh: lintian found errors in the packages" >&2; exit 1; }
  echo "lintian: no error"
fi
