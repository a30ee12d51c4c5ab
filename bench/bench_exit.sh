#!/usr/bin/env bash
# How long w31-host takes to end once asked: from SIGTERM, or from Escape
# sent to its window, until the process has exited. Headless, and with a
# window on an Xvfb of the script's own, each beside a minimal SDL program
# (bench/minimal_sdl.cpp) asked the same way in the same run; five runs of
# each, interleaved, and their median. Targets: w31-host at most 30 ms
# headless and 50 ms in a window.
#   bench/bench_exit.sh [BUILD_DIR] [RUNS]
# The Escape times include xdotool's own start (3 to 6 ms here), the same
# for both programs. Where PulseAudio is installed, every case runs again with
# a sound card: a server of the script's own with a null sink.
set -euo pipefail
build=${1:-build}
runs=${2:-5}
host=$build/bin/w31-host minimal=$build/test-bin/bench_minimal_sdl
for p in "$host" "$minimal"; do
  [ -x "$p" ] || { echo "bench_exit: no $p (build first)" >&2; exit 1; }
done
for c in Xvfb xdotool; do
  command -v $c >/dev/null || { echo "bench_exit: needs $c (Debian's xvfb, xdotool)" >&2; exit 1; }
done
host=$(realpath "$host") minimal=$(realpath "$minimal")
dir=$(mktemp -d)
xvfb= pulse= keeper=
cleanup() {
  for p in $keeper $pulse $xvfb; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"

# Xvfb picks a free display and names it once it takes connections.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
read -r -t 10 -u "$fd" number || { echo "bench_exit: Xvfb did not start" >&2; exit 1; }
exec {fd}>&-
display=:$number

now_us() { echo "${EPOCHREALTIME/./}"; }

# One run: start the program, let it settle, ask it to end, time the exit.
#   once headless|window term|escape PROGRAM ARGS...
once() {
  local mode=$1 how=$2 pid t0 t1
  shift 2
  if [ "$mode" = window ]; then
    env "${card[@]}" DISPLAY=$display "$@" >/dev/null 2>&1 &
    pid=$!
    DISPLAY=$display timeout 10 xdotool search --sync --onlyvisible --pid "$pid" >/dev/null 2>&1 || true
  else
    env -u DISPLAY -u WAYLAND_DISPLAY "${card[@]}" "$@" >/dev/null 2>&1 &
    pid=$!
  fi
  sleep 1.5  # under way: frames drawn, sound queued, the profiler ticking
  t0=$(now_us)
  if [ "$how" = term ]; then
    kill -TERM "$pid"
  else
    DISPLAY=$display xdotool key --delay 0 Escape
  fi
  wait "$pid" || true
  t1=$(now_us)
  echo $(((t1 - t0) / 1000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

report() {  # report LABEL TARGET_MS HOST_TIMES... -- MINIMAL_TIMES...
  local label=$1 target=$2 h=() m=() side=h
  shift 2
  for v in "$@"; do
    if [ "$v" = -- ]; then side=m; continue; fi
    if [ $side = h ]; then h+=("$v"); else m+=("$v"); fi
  done
  local hm mm
  hm=$(median "${h[@]}") mm=$(median "${m[@]}")
  printf '%-36s w31-host %4d ms (runs: %s), minimal SDL %3d ms (runs: %s): ' "$label" "$hm" "${h[*]}" "$mm" "${m[*]}"
  if [ "$hm" -le "$target" ]; then echo "target met (at most $target ms)"; else echo "target missed ($target ms)"; fi
}

# Every case, with the sound where it goes now: w31-host without a card
# writes w31-host.wav (headless) or runs silent (window); the minimal program
# plays only on a card.
cases() {  # cases WHERE
  for mode in "headless term" "window term" "window escape"; do
    set -- $mode
    local h=() m=() target
    for _ in $(seq "$runs"); do
      if [ "$1" = headless ]; then
        h+=("$(once headless "$2" "$host" --headless --seconds 600 --log h.log)")
        m+=("$(once headless "$2" "$minimal")")
      else
        h+=("$(once window "$2" "$host" --log w.log)")
        m+=("$(once window "$2" "$minimal" --window)")
      fi
    done
    target=$([ "$1" = headless ] && echo 30 || echo 50)
    report "$where, $1, $([ "$2" = term ] && echo SIGTERM || echo Escape):" "$target" "${h[@]}" -- "${m[@]}"
  done
}

card=(SDL_AUDIODRIVER=none-here) where="no card"
cases

# A sound server of our own: a null sink, and a reader of its monitor that
# keeps it prompt (an idle sink answers a new stream late).
command -v pulseaudio >/dev/null && command -v parec >/dev/null || { echo "(no PulseAudio here: no runs on a card)"; exit 0; }
mkdir -m 700 "$dir/pa" "$dir/pa/run"
card=(XDG_RUNTIME_DIR=$dir/pa/run HOME=$dir/pa PULSE_SERVER=unix:$dir/pa/run/pulse/native SDL_AUDIODRIVER=pulseaudio)
env "${card[@]}" pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no \
  --load="module-null-sink sink_name=bench" --load=module-native-protocol-unix --log-target=file:$dir/pa/pa.log &
pulse=$!
for _ in $(seq 100); do env "${card[@]}" pactl info >/dev/null 2>&1 && break; sleep 0.1; done
env "${card[@]}" pactl set-default-sink bench
env "${card[@]}" parec -d bench.monitor --raw --format=u8 --channels=1 --rate=8000 --latency-msec=20 >/dev/null &
keeper=$!
where="a card"
cases
