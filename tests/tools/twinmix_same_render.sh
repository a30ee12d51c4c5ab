#!/usr/bin/env bash
# twinmix-play built for another processor (run on its emulator) writes the
# same file, byte for byte, as the native build on the same inputs: sample
# conversion, resampling, volumes, block lengths and hand-overs included.
# usage: same_render.sh NATIVE_PLAY OTHER_PLAY
#   OTHER_PLAY: in a cross build, the wrapper that starts the program on the
#   emulator.
set -uo pipefail
native=$1 other=$2
if [ ! -x "$native" ]; then
  echo "skipped: no native twinmix-play at '$native' (configure the cross build with -DW31_NATIVE_BINDIR=<native build>/bin)"
  exit 77
fi
native=$(realpath -- "$native") other=$(realpath -- "$other")
if ! command -v sox >/dev/null 2>&1; then
  echo "skipped: sox is missing (it makes the inputs)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# Inputs of each kind the player converts: 8-bit unsigned at the device rate,
# 16-bit stereo at twice it, 24-bit at 48 kHz; loops that do not divide each other.
sox -q -n -r 22050 -c 1 -b 8 -e unsigned-integer chord.wav synth 2.9 pluck C4 pluck E4 pluck G4 remix - fade 0 2.9 0.4 norm -3
sox -q -n -r 44100 -c 2 -b 16 beat.wav synth 0.5 sine 110 fade q 0 0.5 0.45 norm -6
sox -q -n -r 48000 -c 1 -b 24 tone.wav synth 1.3 sine 440:880 norm -2

cases=(
  "chord.wav beat.wav"
  "--vol0 80 --vol1 150 --seconds 3 chord.wav beat.wav"
  "--rate 44100 beat.wav tone.wav"
  "--rate 11025 --block 1 --seconds 1 tone.wav chord.wav"
  "--block 441 --vol1 50 --seconds 2 --switch0 tone.wav@0.5 chord.wav beat.wav"
  "--block 3675 --seconds 4 --switch0 tone.wav@1.2 --switch1 silence@2.5 chord.wav beat.wav"
  "--rate 8000 --seconds 2 beat.wav silence"
)
failures=0
n=0
for c in "${cases[@]}"; do
  n=$((n + 1))
  # Not quiet: its lines go out while the device runs, as a user sees it.
  # shellcheck disable=SC2086  # each case is a list of words
  if ! "$native" --out "native$n.wav" $c 2>native.err || ! "$other" --out "other$n.wav" $c 2>other.err; then
    echo "FAIL: twinmix-play $c: a run failed"
    cat native.err other.err 2>/dev/null
    failures=$((failures + 1))
    continue
  fi
  if cmp -s "native$n.wav" "other$n.wav"; then
    echo "same: twinmix-play $c ($(stat -c %s "native$n.wav") bytes)"
  else
    echo "FAIL: twinmix-play $c: $(cmp "native$n.wav" "other$n.wav" 2>&1 | head -n 1); $(cmp -l "native$n.wav" "other$n.wav" 2>/dev/null | wc -l) bytes differ"
    failures=$((failures + 1))
  fi
done
# The same to standard output, through a pipe (the streaming sizes).
if "$native" -q --seconds 1 --out - chord.wav beat.wav | cat >native-pipe.wav &&
    "$other" -q --seconds 1 --out - chord.wav beat.wav | cat >other-pipe.wav &&
    [ -s native-pipe.wav ] && cmp -s native-pipe.wav other-pipe.wav; then
  echo "same: twinmix-play --seconds 1 --out - chord.wav beat.wav, through a pipe"
else
  echo "FAIL: twinmix-play --seconds 1 --out - through a pipe: a run failed or the streams differ"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
