#!/usr/bin/env bash
# The read-out of the counts against libc's memcpy of the same 400 bytes, at
# each width of copy this processor runs: for each, libc is held to its
# memcpy of that width (as on a processor that has no wider one), and the
# read-out to its own copy of that width, in one run of
# bench_rungauge_inside, interleaved, medians of ten. Then the tick with its
# paths against the tick before them. Target: the read-out at most 1.1x
# memcpy at every width; the tick at most 1.2x.
#   bench/bench_readout.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
bench=$build/test-bin/bench_rungauge_inside
[ -x "$bench" ] || { echo "bench_readout: no $bench (build with -DW31_BENCH=ON first)" >&2; exit 1; }
flags=(--benchmark_repetitions=10 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
# width, our copy's number (COPY_PLAIN 0, COPY_AVX2 1, COPY_AVX512 2), the
# tunables that hold glibc's memcpy to that width, and the flag it needs.
levels=("64-byte:2::avx512f"
        "32-byte:1:glibc.cpu.hwcaps=-AVX512F,-AVX512VL:avx2"
        "16-byte:0:glibc.cpu.hwcaps=-AVX512F,-AVX512VL,-AVX2,-AVX,-AVX_Fast_Unaligned_Load,-SSSE3:sse2")
for level in "${levels[@]}"; do
  IFS=: read -r width copy tunables flag <<<"$level"
  if ! grep -qw "$flag" /proc/cpuinfo; then echo "$width: this processor has no $flag"; continue; fi
  out=$(GLIBC_TUNABLES=$tunables "$bench" --benchmark_filter="BM_Memcpy400|BM_ReadCountsBy/$copy/" "${flags[@]}" 2>/dev/null)
  for at in 0 8; do
    memcpy=$(awk -v a="$at" '$1 == "BM_Memcpy400/" a "_median" {print $2}' <<<"$out")
    read=$(awk -v a="$at" '$1 ~ "^BM_ReadCountsBy/[0-9]/" a "_median$" {print $2}' <<<"$out")
    awk -v w="$width" -v a="$at" -v m="$memcpy" -v r="$read" \
      'BEGIN {printf "%s copies, the record %d bytes into a line: read-out %.2f ns, memcpy %.2f ns: %.2fx\n", w, a, r, m, r / m}'
  done
done
out=$("$bench" --benchmark_filter='BM_Tick/' "${flags[@]}" 2>/dev/null)
for depth in 3 12; do
  old=$(awk -v d="$depth" '$1 == "BM_Tick/CountsOnly/" d "_median" {print $2}' <<<"$out")
  new=$(awk -v d="$depth" '$1 == "BM_Tick/WithPaths/" d "_median" {print $2}' <<<"$out")
  awk -v d="$depth" -v o="$old" -v n="$new" \
    'BEGIN {printf "tick, %d regions open: with paths %.2f ns, before them %.2f ns: %.2fx\n", d, n, o, n / o}'
done
