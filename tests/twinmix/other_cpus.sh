#!/bin/sh
# The mixer's tests on emulated processors (qemu-user), so that the kernels
# this machine's own processor never picks run too: each run must pass and
# must have chosen, at load, the best kernel that processor allows.
# usage: other_cpus.sh TWINMIX_TESTS
set -u
bin=$1
if ! command -v qemu-x86_64 >/dev/null 2>&1; then
  echo "skipped: qemu-x86_64 is missing (Debian package qemu-user)"
  exit 77
fi
status=0
run() {  # cpu, kernel it must choose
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
run Haswell avx2    # AVX2, no AVX-512
run Nehalem sse4.1  # SSE4.2, no AVX
run qemu64 scalar   # no SSSE3
exit $status
