#!/usr/bin/env bash
# Paths a user names are written through, never replaced, and our messages
# never land in the user's files.
#
#   paths_test.sh through PROGRAM-OPTION BINDIR
#     PROGRAM-OPTION is twinmix-play--out, rungauge-demo--log, w31-host--out
#     or w31-host--log. The option is given in turn a symbolic link to a
#     file, one name of a file with two (a hard link), a FIFO with a reader
#     and a device node made with mknod (as root: the null device's numbers);
#     each must be written through, the program ending with 0, and still be
#     what it was afterwards.
#   paths_test.sh closed PROGRAM BINDIR
#     twinmix-play or w31-host writing a WAV with standard output, then
#     standard error, closed: the WAV holds only samples, the same bytes as
#     with both open.
#
# BINDIR holds the programs, or in a cross build the wrappers that start them
# on the emulator. Everything happens in a directory of its own (mktemp -d),
# removed at exit.
set -uo pipefail
mode=$1 what=$2 bin=$3

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The program of PROGRAM-OPTION writing to $1, bounded in time; its exit code.
run() {
  local path=$1
  case $what in
    twinmix-play--out) timeout 20 "$bin/twinmix-play" -q --seconds 0.2 --out "$path" silence silence ;;
    rungauge-demo--log) timeout 20 "$bin/rungauge-demo" --seconds 0.2 --log "$path" ;;
    w31-host--out) timeout 20 "$bin/w31-host" --headless --seconds 0.3 --out "$path" --log "$dir/host.log" ;;
    w31-host--log) timeout 20 "$bin/w31-host" --headless --seconds 0.3 --out "$dir/host.wav" --log "$path" ;;
    *) echo "no such case: $what" >&2; exit 2 ;;
  esac >"$dir/run.out" 2>&1
}

# What the option's file starts with.
case $what in
  *--out) head="RIFF" ;;
  *--log) head="Run Gauge Log [" ;;
esac
starts() { [ "$(head -c ${#head} "$1" 2>/dev/null)" = "$head" ]; }
# The program's last lines, where its error is.
said() { tail -n 2 "$dir/run.out" | tr '\n' ' ' | cut -c1-300; }

through() {
  local name
  [ "${what#*--}" = out ] && name=out.wav || name=out.log

  # A symbolic link: the file it points to is written, the link stays.
  echo old >target
  ln -s target "$name"
  run "$name"
  rc=$?
  [ $rc -eq 0 ] || fail "symbolic link: exit $rc: $(said)"
  [ -L "$name" ] && [ "$(readlink "$name")" = target ] || fail "symbolic link: $name is no longer the link to target"
  starts target || fail "symbolic link: target does not hold what was written"
  rm -f "$name" target

  # A hard link: the one file both names share is written, and still shared.
  echo old >other
  ln other "$name"
  run "$name"
  rc=$?
  [ $rc -eq 0 ] || fail "hard link: exit $rc: $(said)"
  [ "$(stat -c %i "$name")" = "$(stat -c %i other)" ] && [ "$(stat -c %h other)" = 2 ] ||
    fail "hard link: $name and other are no longer one file"
  starts other || fail "hard link: the shared file does not hold what was written"
  rm -f "$name" other

  # A FIFO with a reader: the reader gets it all, the FIFO stays.
  mkfifo fifo
  cat fifo >got &
  reader=$!
  run "$dir/fifo"
  rc=$?
  [ $rc -eq 0 ] || fail "FIFO: exit $rc: $(said)"
  # The reader ends once the writer has closed; one still waiting to open
  # the FIFO was never written to.
  for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$reader" 2>/dev/null || break; sleep 0.1; done
  kill "$reader" 2>/dev/null
  wait "$reader" 2>/dev/null
  [ -p fifo ] || fail "FIFO: fifo is no longer a FIFO"
  starts got || fail "FIFO: the reader did not get what was written"
  rm -f fifo got

  # A device node of our own, with the null device's numbers.
  if [ "$(id -u)" != 0 ] || ! mknod null c 1 3 2>/dev/null; then
    echo "device: skipped (a device node takes root)"
  else
    run "$dir/null"
    rc=$?
    [ $rc -eq 0 ] || fail "device: exit $rc: $(said)"
    [ -c null ] && [ "$(stat -c %t:%T null)" = 1:3 ] || fail "device: null is no longer the character device 1, 3"
  fi
}

# The WAV of PROGRAM into $1, with the descriptor $2 closed (none when empty).
wav() {
  local out=$1 closed=$2
  case $what in
    twinmix-play) set -- timeout 20 "$bin/twinmix-play" --seconds 0.2 --out "$out" silence silence ;;
    w31-host) set -- timeout 20 "$bin/w31-host" --headless --seconds 0.3 --out "$out" --log "$dir/host.log" ;;
    *) echo "no such case: $what" >&2; exit 2 ;;
  esac
  case $closed in
    1) "$@" >&- 2>"$dir/run.out" ;;
    2) "$@" 2>&- >"$dir/run.out" ;;
    *) "$@" >"$dir/run.out" 2>&1 ;;
  esac
}

closed() {
  wav open.wav ""
  rc=$?
  [ $rc -eq 0 ] || fail "with both streams open: exit $rc: $(said)"
  for fd in 1 2; do
    wav "closed$fd.wav" $fd
    rc=$?
    [ $rc -eq 0 ] || fail "descriptor $fd closed: exit $rc"
    cmp -s open.wav "closed$fd.wav" || fail "descriptor $fd closed: the WAV differs from the one written with it open"
    # What a message of ours would look like inside the samples.
    if grep -qaE "$what|played|written|Gauge|Sprites" "closed$fd.wav"; then
      fail "descriptor $fd closed: the WAV holds text: $(grep -aoE "$what[^\n]{0,40}|played|written|Gauge|Sprites" "closed$fd.wav" | head -1)"
    fi
  done
  # The header tells the size of what follows it, and nothing else follows
  # (but the pad byte a chunk of odd length ends with).
  local size data
  size=$(stat -c %s open.wav)
  data=$(od -An -t u4 -j 40 -N 4 open.wav | tr -d ' ')
  [ $((data + data % 2)) = $((size - 44)) ] ||
    fail "the WAV's data chunk says $data bytes, the file holds $((size - 44)) after the header"
  if [ "$what" = twinmix-play ]; then
    # Two silent channels: every sample is the zero level, 128.
    [ -z "$(tail -c +45 open.wav | od -An -v -t u1 | tr -s ' ' '\n' | grep -vE '^(128)?$' | head -1)" ] ||
      fail "two silent channels gave samples other than 128"
  fi
}

case $mode in
  through) through ;;
  closed) closed ;;
  *) echo "usage: paths_test.sh through|closed CASE BINDIR" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ] && echo "ok" || exit 1
