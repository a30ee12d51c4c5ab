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
unset TWINMIX_KERNEL  # the kernels chosen at load are the point here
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

# A kernel the emulated processor lacks, named from outside: one line on
# standard error, and the best kernel it has.
named_kernel() {  # cpu, kernel named, kernel it must choose
  if ! out=$(TWINMIX_KERNEL=$2 qemu-x86_64 -cpu "$1" "$bin" \
               --gtest_filter=Mixer.AllSamplePairsThroughRandomVolumeTables 2>"$work/err"); then
    echo "$out"
    cat "$work/err"
    echo "FAILED on -cpu $1 with TWINMIX_KERNEL=$2"
    status=1
    return
  fi
  grep -v '^qemu-x86_64: warning' "$work/err" >"$work/ours"
  if [ "$(wc -l <"$work/ours")" -ne 1 ] || ! grep -q "TWINMIX_KERNEL=$2: .*; using $3\$" "$work/ours" ||
     ! echo "$out" | grep -qF "(chosen at load: $3)"; then
    echo "$out" | grep -F '[  kernels ]'
    cat "$work/ours"
    echo "FAILED on -cpu $1: TWINMIX_KERNEL=$2 did not give one line and $3"
    status=1
  else
    echo "-cpu $1, TWINMIX_KERNEL=$2: $(cat "$work/ours")"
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
named_kernel Haswell avx512vbmi avx2
named_kernel qemu64 sse4.1 scalar
programs Haswell
programs Nehalem
exit $status
