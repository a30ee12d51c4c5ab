#!/usr/bin/env bash
# finish-debs.sh PACKAGE...: the repairs of what cpack (CMake 3.25) makes.
# - A -dbgsym .ddeb's md5sums names its files by the staging folder's
#   absolute path; dpkg wants them relative to the package's root. Its
#   debug files are executable, and it has no copyright and changelog: its
#   /usr/share/doc/NAME-dbgsym becomes a link to the folder of the package
#   it depends on, as Debian's own debug packages have it.
# - A library package gets postinst and postrm scripts that run ldconfig,
#   besides the ldconfig trigger we give it: the trigger is enough (and
#   runs once for a whole dpkg run), so a script that does nothing else goes.
# - The packages' programs and libraries keep the compiler's .comment
#   section, and the static library its debug information: both go, as
#   Debian's own packages have them (the debug information of the shared
#   objects and programs is in the .ddeb already).
# A package needing none of this is left as it is.
set -euo pipefail
for pkg in "$@"; do
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  dpkg-deb -R "$pkg" "$work/root"
  changed=
  if [ "${pkg%.ddeb}" != "$pkg" ]; then
    name=$(dpkg-deb -f "$pkg" Package)
    of=$(dpkg-deb -f "$pkg" Depends | sed -n 's/^\([a-z0-9.+-]*\) (= .*)$/\1/p')
    [ -n "$of" ] || { echo "finish-debs.sh: $pkg depends on no one package: $(dpkg-deb -f "$pkg" Depends)" >&2; exit 1; }
    find "$work/root/usr/lib/debug" -type f -exec chmod 0644 {} +
    mkdir -p "$work/root/usr/share/doc"
    ln -sfn "$of" "$work/root/usr/share/doc/$name"
    changed=1
  fi
  if [ "${pkg%.deb}" != "$pkg" ]; then
    while IFS= read -r f; do
      case $(file -b "$f") in
        ELF*) objcopy --remove-section=.comment "$f"; changed=1 ;;
        "current ar archive"*) strip --strip-debug --remove-section=.comment --enable-deterministic-archives "$f"; changed=1 ;;
      esac
    done < <(find "$work/root" -path "$work/root/DEBIAN" -prune -o -type f \( -perm -u+x -o -name '*.so*' -o -name '*.a' \) -print)
  fi
  if [ -n "$changed" ] || { [ -f "$work/root/DEBIAN/md5sums" ] && grep -q '^[0-9a-f]*  /' "$work/root/DEBIAN/md5sums"; }; then
    (cd "$work/root" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort |
       xargs -r md5sum) >"$work/root/DEBIAN/md5sums"
    changed=1
  fi
  if grep -qx 'activate-noawait ldconfig' "$work/root/DEBIAN/triggers" 2>/dev/null; then
    for script in postinst postrm; do
      f=$work/root/DEBIAN/$script
      # What cpack writes: a shebang, set -e, and ldconfig under one if.
      if [ -f "$f" ] && [ -z "$(grep -v -x -e '#!/bin/sh' -e 'set -e' -e 'if \[ "$1" = "[a-z]*" \]; then' \
                                -e '[[:space:]]*ldconfig' -e 'fi' -e '' "$f")" ]; then
        rm "$f"
        changed=1
      fi
    done
  fi
  if [ -n "$changed" ]; then
    dpkg-deb --root-owner-group -Zxz --build "$work/root" "$pkg" >/dev/null
  fi
  rm -rf "$work"
  trap - EXIT
done
