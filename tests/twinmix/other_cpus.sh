#!/bin/sh
# The mixer's tests and whole programs on emulated processors (qemu-user), so
# that the kernels this machine's own processor never picks run too:
# - the mixer's tests must pass and must have chosen, at load, the best kernel
#   that processor allows;
# - twinmix-play's file render with both channels switched must give the same
#   bytes as the native run;
# - w31-host --headless must run to its end (its interrupts included).
# usage: other_cpus.sh TWINMIX_TESTS BINDIR
set -u
bin=$1
bindir=$2
if ! command -v qemu-x86_64 >/dev/null 2>&1; then
  echo "skipped: qemu-x86_64 is missing (Debian package qemu-user)"
  exit 77
fi
if ! command -v sox >/dev/null 2>&1; then
  echo "skipped: sox is missing (it makes the channels)"
  exit 77
fi
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
status=0

# The channels: three short tones; the render switches both channels.
sox -q -n -r 22050 -c 1 -b 8 -e unsigned-integer "$work/a.wav" synth 1 sine 440 || exit 1
sox -q -n -r 22050 -c 1 -b 8 -e unsigned-integer "$work/b.wav" synth 0.7 sine 660 || exit 1
sox -q -n -r 22050 -c 1 -b 8 -e unsigned-integer "$work/c.wav" synth 0.3 square 220 || exit 1
render() {  # output file, then the emulator's words if any
  out=$1
  shift
  "$@" "$bindir/twinmix-play" -q --seconds 1.5 --switch1 "$work/c.wav@0.5" --switch0 "$work/c.wav@1.0" \
    --out "$out" "$work/a.wav" "$work/b.wav"
}
if ! render "$work/native.wav"; then
  echo "FAILED: the native render"
  exit 1
fi

mixer() {  # cpu, kernel it must choose
  if ! out=$(qemu-x86_64 -cpu "$1" "$bin" --gtest_filter='Mixer*:SampleAddTable*' 2>&1); then
    echo "$out"
    echo "FAILED on -cpu $1"
    status=1
    return
  fi
  echo "-cpu $1:"
  echo "$out" | grep -F '[  kernels ]'
  if ! echo "$out" | grep -qF "(chosen at load: $2)"; then
    echo "FAILED on -cpu $1: the mixer did not choose $2"
    status=1
  fi
}

programs() {  # cpu
  # qemu warns about every feature its code generator lacks; only our lines count.
  for run in 1 2 3; do
    rm -f "$work/emulated.wav"
    if ! render "$work/emulated.wav" qemu-x86_64 -cpu "$1" 2>"$work/err"; then
      grep -v '^qemu-x86_64: warning' "$work/err"
      echo "FAILED on -cpu $1: twinmix-play's render (run $run) did not finish"
      status=1
    elif ! cmp "$work/native.wav" "$work/emulated.wav"; then
      echo "FAILED on -cpu $1: twinmix-play's render (run $run) differs from the native one"
      status=1
    fi
  done
  echo "-cpu $1: twinmix-play's two-switch render, three runs, compared with the native one"
  # Without a card the host writes its sound to a file; --out keeps it in here.
  if ! (cd "$work" && timeout 60 qemu-x86_64 -cpu "$1" "$bindir/w31-host" --headless --seconds 1 \
          --out "$work/host.wav" --log "$work/host.log" >"$work/out" 2>"$work/err"); then
    grep -v '^qemu-x86_64: warning' "$work/err"
    echo "FAILED on -cpu $1: w31-host --headless --seconds 1 did not run to its end"
    status=1
  elif ! grep -q 'profile log written' "$work/out"; then
    cat "$work/out"
    echo "FAILED on -cpu $1: w31-host ended without its log"
    status=1
  else
    echo "-cpu $1: w31-host --headless --seconds 1 ran to its end"
  fi
}

mixer max avx2        # all qemu 7.2 emulates: AVX2, no AVX-512 (those kernels run natively only)
mixer Haswell avx2    # AVX2, no AVX-512
mixer Nehalem sse4.1  # SSE4.2, no AVX
mixer qemu64 scalar   # no SSSE3
programs Haswell
programs Nehalem
exit $status
