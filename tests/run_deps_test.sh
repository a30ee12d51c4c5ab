#!/bin/sh
# ./run deps against a dpkg and an apt-get of the test's own (first on PATH):
# it asks apt-get for what is missing with --no-remove; where PipeWire serves
# the PulseAudio protocol (pipewire-pulse installed) it does not ask for
# PulseAudio; where apt would remove a package it installs nothing and says
# which in one line, exit 1; "deps demo" asks only for the demo's packages.
# Usage: run_deps_test.sh RUN_SCRIPT
set -u
run=$1
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
# dpkg-query -W -f=... PKG: installed when PKG is a line of $dir/installed.
cat >"$dir/bin/dpkg-query" <<'EOS'
#!/bin/sh
for last; do :; done
grep -qx "$last" "$FAKE_DIR/installed" && printf 'install ok installed'
exit 0
EOS
# apt-get: logs each call; a simulation (-s) lists what it would install,
# and, as apt does with --no-remove, the packages of $dir/removes it would
# remove, then fails.
cat >"$dir/bin/apt-get" <<'EOS'
#!/bin/sh
echo "$*" >>"$FAKE_DIR/apt.log"
case " $* " in
  *" -s "*)
    if [ -f "$FAKE_DIR/removes" ]; then
      echo "The following packages will be REMOVED:"
      printf '  %s\n' "$(tr '\n' ' ' <"$FAKE_DIR/removes")"
    fi
    echo "The following NEW packages will be installed:"
    for p; do case "$p" in -*|install) ;; *) echo "  $p" ;; esac; done
    if [ -f "$FAKE_DIR/removes" ]; then
      echo "E: Packages need to be removed but remove is disabled." >&2
      exit 100
    fi
    ;;
esac
exit 0
EOS
printf '#!/bin/sh\necho 0\n' >"$dir/bin/id"
chmod +x "$dir/bin/"*
export FAKE_DIR=$dir PATH="$dir/bin:$PATH"
fail=0
check() {  # what, condition...
  what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
# Everything ./run names is installed but for sox, pulseaudio and wireplumber.
all=$(sed -n '/^DEMO_PKGS=(/,/^)/p; /^TEST_PKGS=(/,/^)/p' "$run" | sed 's/#.*//; s/[A-Z_]*=(//; s/)//' | tr ' ' '\n' | grep -v '^$')
echo "$all" | grep -v -x -e sox -e pulseaudio -e wireplumber >"$dir/installed"

# 1. PipeWire serves the PulseAudio protocol here.
echo pipewire-pulse >>"$dir/installed"
: >"$dir/apt.log"
"$run" deps >"$dir/out" 2>&1
status=$?
install=$(grep -v -e ' -s ' -e '^update' "$dir/apt.log")
check "with pipewire-pulse: exit 0 (got $status)" [ "$status" -eq 0 ]
check "with pipewire-pulse: one install, with --no-remove: $install" sh -c 'echo "$1" | grep -q -- "--no-remove"' - "$install"
check "with pipewire-pulse: sox and wireplumber asked for" sh -c 'echo "$1" | grep -qw sox && echo "$1" | grep -qw wireplumber' - "$install"
check "with pipewire-pulse: PulseAudio not asked for" sh -c '! echo "$1" | grep -qw pulseaudio' - "$install"

# 2. Without it, PulseAudio is asked for; apt would remove two packages.
grep -v -x pipewire-pulse "$dir/installed" >"$dir/i2" && mv "$dir/i2" "$dir/installed"
printf 'pipewire-alsa\npipewire-audio\n' >"$dir/removes"
: >"$dir/apt.log"
"$run" deps >"$dir/out" 2>"$dir/err"
status=$?
check "a conflict: exit 1 (got $status)" [ "$status" -eq 1 ]
check "a conflict: one line naming both: $(cat "$dir/err")" sh -c \
  '[ "$(wc -l <"$1")" -eq 1 ] && grep -q "would remove pipewire-alsa pipewire-audio" "$1"' - "$dir/err"
check "a conflict: PulseAudio was what it would install" grep -q "install.* pulseaudio" "$dir/apt.log"
check "a conflict: nothing installed" sh -c '! grep -v -e " -s " -e "^update" "$1" | grep -q install' - "$dir/apt.log"

# 3. The demo's packages only.
rm -f "$dir/removes"
echo "$all" | grep -v -x cmake >"$dir/installed"
: >"$dir/apt.log"
"$run" deps demo >"$dir/out" 2>&1
status=$?
install=$(grep -v -e ' -s ' -e '^update' "$dir/apt.log")
check "deps demo: exit 0 (got $status)" [ "$status" -eq 0 ]
check "deps demo: asks for cmake alone: $install" sh -c 'echo "$1" | grep -q -- "--no-remove cmake$"' - "$install"
exit $fail
