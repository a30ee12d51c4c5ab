#!/usr/bin/env bash
# Runs a case that must fail, and checks that it fails for exactly the reasons
# given, in order: each FAIL line of its output starts with the next reason.
#   expect_failures.sh 'REASON|REASON...' COMMAND ARGS...
set -uo pipefail
IFS='|' read -r -a reasons <<<"$1"
shift
output=$("$@")
status=$?
printf '%s\n' "$output"
[ "$status" -ne 0 ] || { echo "expected the case to fail"; exit 1; }
mapfile -t got < <(printf '%s\n' "$output" | sed -n 's/^FAIL: //p')
ok=1
[ ${#got[@]} -eq ${#reasons[@]} ] || ok=0
for i in "${!reasons[@]}"; do
  [ "$ok" -eq 1 ] && [[ "${got[$i]}" == "${reasons[$i]}"* ]] || ok=0
done
[ "$ok" -eq 1 ] || { printf 'expected to fail with:\n'; printf '  %s\n' "${reasons[@]}"; exit 1; }
echo "failed as expected"
