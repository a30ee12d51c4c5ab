#!/bin/bash
# Every program a user is pointed to, with no room to queue a signal
# (ulimit -i 0: timer_create and sigqueue fail with EAGAIN): each must exit 1
# within two seconds with one line on standard error that names the limit,
# having made no file; none may hang.
# usage: no_signal_room.sh BINDIR
#   BINDIR: the programs, or in a cross build the wrappers that start them
#   on the emulator.
set -u
bindir=$(cd "$1" && pwd) || exit 1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
# Two channels of a second, written by hand: a WAV header and 8-bit samples.
channel() {
  printf 'RIFF\x4c\x56\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x22\x56\x00\x00\x22\x56\x00\x00\x01\x00\x08\x00data\x22\x56\x00\x00' >"$1"
  head -c 22050 /dev/zero | tr '\0' "$2" >>"$1"
}
channel "$work/a.wav" '\100'
channel "$work/b.wav" '\200'
status=0
check() {  # what, then the command
  local what=$1
  shift
  rm -rf "$work/run"
  mkdir "$work/run"
  local start end rc
  start=$(date +%s%N)
  (cd "$work/run" && timeout 10 bash -c 'ulimit -i 0 && exec "$@"' sh "$@" >"$work/out" 2>"$work/err")
  rc=$?
  end=$(date +%s%N)
  local ms=$(((end - start) / 1000000))
  local lines
  lines=$(wc -l <"$work/err")
  local fault=""
  if [ "$rc" -eq 124 ]; then fault="hung (killed after 10 s)"
  elif [ "$rc" -ne 1 ]; then fault="exit status $rc, not 1"
  elif [ "$ms" -gt 2000 ]; then fault="took $ms ms"
  elif [ "$lines" -ne 1 ]; then fault="$lines lines on standard error, not one"
  elif ! grep -qF 'ulimit -i' "$work/err"; then fault="its line does not name the limit (ulimit -i)"
  elif [ -n "$(ls -A "$work/run")" ]; then fault="it made $(ls -A "$work/run" | tr '\n' ' ')"
  fi
  if [ -n "$fault" ]; then
    echo "FAILED: $what: $fault"
    sed 's/^/  stderr: /' "$work/err"
    status=1
  else
    echo "ok: $what: exit 1 in $ms ms: $(cat "$work/err")"
  fi
}
check "w31-host --headless" "$bindir/w31-host" --headless --seconds 1
check "twinmix-play into a file" "$bindir/twinmix-play" --seconds 1 --out "$work/run/mix.wav" "$work/a.wav" "$work/b.wav"
check "twinmix-play --realtime" "$bindir/twinmix-play" --realtime --seconds 1 --out "$work/run/mix.wav" "$work/a.wav" "$work/b.wav"
check "rungauge-demo" "$bindir/rungauge-demo" --seconds 1
check "w31-selfcheck" "$bindir/w31-selfcheck"
exit $status
