#!/usr/bin/env bash
# The whole player against sox: twinmix-play --seconds 600 --out on two 8-bit
# mono 22050 Hz inputs, and sox -m on the same inputs, default block size,
# interleaved runs, medians of wall time. Target: twinmix-play at most sox.
#   bench/bench_player.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
play=$build/bin/twinmix-play
[ -x "$play" ] || { echo "bench_player: no $play (build first)" >&2; exit 1; }
command -v sox >/dev/null || { echo "bench_player: needs sox" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sox -q -n -r 22050 -c 1 -b 8 -e unsigned-integer "$dir/a.wav" synth 600 pluck C4 pluck E4 remix - norm -3
sox -q -n -r 22050 -c 1 -b 8 -e unsigned-integer "$dir/b.wav" synth 600 sine 110 norm -6

ms() {  # wall time of a command in milliseconds
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

p=() s=()
for _ in $(seq "$runs"); do
  p+=("$(ms "$play" -q --seconds 600 --out "$dir/play.wav" "$dir/a.wav" "$dir/b.wav")")
  s+=("$(ms sox -m "$dir/a.wav" "$dir/b.wav" "$dir/sox.wav")")
done
pm=$(printf '%s\n' "${p[@]}" | median)
sm=$(printf '%s\n' "${s[@]}" | median)
echo "twinmix-play --seconds 600 --out: ${pm} ms (runs: ${p[*]})"
echo "sox -m, same inputs:              ${sm} ms (runs: ${s[*]})"
awk -v p="$pm" -v s="$sm" 'BEGIN {printf "ratio %.2f: %s\n", p / s, p <= s ? "target met (at most sox)" : "target missed"}'
