#!/bin/sh
# TWINMIX_KERNEL, read when the mixer is loaded: a kernel this processor runs
# is the one used, with nothing on standard error; an unknown name, or one
# this processor cannot run, is one line on standard error and the best
# kernel is used. The mixer's tests print the kernel chosen at load.
# usage: [W31_EMULATOR=COMMAND] kernel_env.sh TWINMIX_TESTS
set -u
bin=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
status=0

load() {  # value of TWINMIX_KERNEL; the chosen kernel goes to $chosen, stderr to $work/err
  # shellcheck disable=SC2086  # the emulator's command is words
  if ! TWINMIX_KERNEL=$1 ${W31_EMULATOR:-} "$bin" --gtest_filter=Mixer.AllSamplePairsThroughRandomVolumeTables >"$work/out" \
       2>"$work/err"; then
    cat "$work/out" "$work/err"
    echo "FAILED: the mixer's tests with TWINMIX_KERNEL=$1"
    exit 1
  fi
  chosen=$(sed -n 's/.*(chosen at load: \([^)]*\)).*/\1/p' "$work/out")
  runs=$(sed -n 's/.*\[  kernels \] \(.*\) (chosen at load.*/\1/p' "$work/out")
}

load ""
best=$chosen
supported=$runs
echo "this processor runs: $supported; the best: $best"
if [ -s "$work/err" ]; then
  cat "$work/err"
  echo "FAILED: TWINMIX_KERNEL empty wrote to standard error"
  status=1
fi

for k in $supported sse41; do
  want=$k
  [ "$k" = sse41 ] && want=sse4.1
  case " $supported " in *" $want "*) ;; *) continue ;; esac
  load "$k"
  if [ "$chosen" != "$want" ] || [ -s "$work/err" ]; then
    cat "$work/err"
    echo "FAILED: TWINMIX_KERNEL=$k chose $chosen, not $want (or said something on standard error)"
    status=1
  else
    echo "TWINMIX_KERNEL=$k: $chosen"
  fi
done

# Unknown names, and every kernel name this processor cannot run.
bad="avx9 AVX2 scalar,"
for k in scalar sse4.1 avx2 avx512vbmi neon; do
  case " $supported " in *" $k "*) ;; *) bad="$bad $k" ;; esac
done
for k in $bad; do
  load "$k"
  lines=$(wc -l <"$work/err")
  if [ "$chosen" != "$best" ] || [ "$lines" -ne 1 ] || ! grep -q "^twinmix: TWINMIX_KERNEL=$k[: ].*using $best\$" "$work/err"; then
    cat "$work/err"
    echo "FAILED: TWINMIX_KERNEL=$k chose $chosen (the best is $best), with $lines lines on standard error"
    status=1
  else
    echo "TWINMIX_KERNEL=$k: $chosen; $(cat "$work/err")"
  fi
done
exit $status
