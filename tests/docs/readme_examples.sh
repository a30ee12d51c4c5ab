#!/usr/bin/env bash
# Runs every example the README shows and compares what each command prints
# with what the README says it prints:
#   readme_examples.sh README BINDIR
# An example is a ```console block: lines starting "$ " are commands, the lines
# after one are its output (standard output and error together). In an output
# line "…" stands for any text; a line of "..." alone for any lines. Each block
# runs in an empty directory of its own with BINDIR first on PATH (in a cross
# build, the wrappers that start each program on the emulator).
set -uo pipefail
readme=$1 bindir=$(realpath -- "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# boss runs as one copy per user and network namespace: in a namespace of
# their own, the examples never meet a boss that something else runs.
isolate=()
unshare --net true 2>/dev/null && isolate=(unshare --net)

failures=0 examples=0
# match WANT_FILE GOT_FILE: 0 when every line of GOT is matched by WANT.
match() {
  local -a want got
  mapfile -t want <"$1"
  mapfile -t got <"$2"
  local i=0 j=0 n=${#want[@]} m=${#got[@]}
  while [ "$i" -lt "$n" ]; do
    if [ "${want[$i]}" = "..." ]; then
      # Any lines, up to the first that matches the next wanted line.
      i=$((i + 1))
      [ "$i" -eq "$n" ] && return 0
      while [ "$j" -lt "$m" ] && ! line_matches "${want[$i]}" "${got[$j]}"; do j=$((j + 1)); done
      [ "$j" -lt "$m" ] || return 1
    fi
    [ "$j" -lt "$m" ] && line_matches "${want[$i]}" "${got[$j]}" || return 1
    i=$((i + 1)) j=$((j + 1))
  done
  [ "$j" -eq "$m" ]
}
# line_matches WANT GOT: "…" in WANT matches any text; the rest literally.
line_matches() {
  local want=$1 got=$2 pattern="" part
  local IFS=
  while [[ $want == *…* ]]; do
    part=${want%%…*}
    pattern+=$(printf '%q' "$part")'*'
    want=${want#*…}
  done
  pattern+=$(printf '%q' "$want")
  eval "[[ \$got == $pattern ]]"
}

run_block() {  # FILE of the block's lines
  local dir
  dir=$(mktemp -d "$work/example.XXXX")
  local cmd="" want="$dir.want" got="$dir.got"
  : >"$want"
  flush() {
    [ -n "$cmd" ] || return 0
    examples=$((examples + 1))
    (cd "$dir" && PATH="$bindir:$PATH" timeout 60 "${isolate[@]}" bash -c "$cmd" </dev/null >"$got" 2>&1)
    if ! match "$want" "$got"; then
      failures=$((failures + 1))
      echo "FAIL: \$ $cmd"
      echo "--- the README shows:"; cat "$want"
      echo "--- the program printed:"; cat "$got"
    else
      echo "ok: \$ $cmd"
    fi
    : >"$want"
  }
  while IFS= read -r line; do
    if [[ $line == '$ '* ]]; then
      flush
      cmd=${line#\$ }
    else
      printf '%s\n' "$line" >>"$want"
    fi
  done <"$1"
  flush
}

block="$work/block" inside=0
while IFS= read -r line; do
  if [ "$inside" -eq 0 ] && [ "$line" = '```console' ]; then
    inside=1; : >"$block"
  elif [ "$inside" -eq 1 ] && [ "$line" = '```' ]; then
    inside=0; run_block "$block"
  elif [ "$inside" -eq 1 ]; then
    printf '%s\n' "$line" >>"$block"
  fi
done <"$readme"
[ "$examples" -gt 0 ] || { echo "FAIL: no console examples in $readme"; exit 1; }
echo "$examples commands, $failures differ"
[ "$failures" -eq 0 ]
