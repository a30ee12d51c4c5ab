#!/usr/bin/env bash
# The command-line convention of every program a user runs, one case at a time:
#   convention_test.sh CASE PROGRAM VERSION MANPAGE [OPTION GOOD BAD]
# OPTION is one of the program's options that takes a value, GOOD a value it
# accepts and BAD one it refuses; without them the program has no such option.
# Each case runs the program in an empty directory, with its own empty HOME,
# TMPDIR and XDG_RUNTIME_DIR and no display, and fails if any file appears there.
set -uo pipefail

case_name=$1 prog=$2 version=$3 manpage=$4
opt=${5:-} good=${6:-} bad=${7:-}
name=$(basename "$prog")
prog=$(realpath -- "$prog")
[ -f "$prog" ] && [ -x "$prog" ] || { echo "FAIL: $prog is not a program"; exit 1; }

work=$(mktemp -d) io=$(mktemp -d)
trap 'rm -rf "$work" "$io"' EXIT
mkdir -m 700 "$work/home" "$work/tmp" "$work/run"
before=$(cd "$work" && find . | sort)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run ARGS...: runs the program; sets status, out and err.
run() {
  echo "\$ $name $*"
  (cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/run" \
     timeout 20 "$prog" "$@" >"$io/out" 2>"$io/err" </dev/null)
  status=$?
  out=$(cat "$io/out") err=$(cat "$io/err")
  [ "$status" -eq 124 ] && fail "still running after 20 s"
  local after
  after=$(cd "$work" && find . | sort)
  [ "$after" = "$before" ] || fail "files created: $(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ')"
}

lines() { [ -z "$1" ] && echo 0 || printf '%s\n' "$1" | wc -l; }

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }
expect_quiet() { [ -z "$err" ] || fail "standard error not empty: $err"; }
expect_usage() {
  case "$out" in
    "usage: $name"*) ;;
    *) fail "standard output does not start with 'usage: $name': $(printf '%s' "$out" | head -n 3)" ;;
  esac
}
# One line on standard error, "name: ...", that contains each word given; nothing on standard output.
expect_error() {
  expect_status 1
  [ -z "$out" ] || fail "standard output not empty: $(printf '%s' "$out" | head -n 3)"
  [ "$(lines "$err")" -eq 1 ] || fail "$(lines "$err") lines on standard error, expected 1: $err"
  case "$err" in "$name: "*) ;; *) fail "the error does not start with '$name: ': $err" ;; esac
  local word
  for word in "$@"; do
    case "$err" in *"$word"*) ;; *) fail "the error does not name '$word': $err" ;; esac
  done
}

# Long options a text names, one a line, sorted; --help and --version have cases of their own.
long_options() {
  grep -oE -- '(^|[^a-zA-Z0-9-])--[a-z0-9][a-z0-9-]*' | sed 's/^[^-]*--/--/' | grep -vxE -e '--(help|version)' | sort -u
}

case "$case_name" in
  help)           run --help;   expect_status 0; expect_usage; expect_quiet ;;
  short-help)     run -h;       expect_status 0; expect_usage; expect_quiet ;;
  version)
    run --version; expect_status 0; expect_quiet
    [ "$(lines "$out")" -eq 1 ] && [[ "$out" == "$name "* ]] && [[ "$out" == *" $version" ]] ||
      fail "expected one line '$name ... $version', got: $(printf '%s' "$out" | head -n 3)"
    ;;
  value-equals)   # --opt=value is accepted (then --help ends the run), or refused for an option without a value
    if [ -n "$opt" ]; then
      run "$opt=$good" --help; expect_status 0; expect_usage
    else
      run --version=yes; expect_error --version
    fi
    ;;
  value-next)     run "$opt" "$good" --help; expect_status 0; expect_usage ;;
  bad-value)      run "$opt=$bad";           expect_error "$opt" ;;
  missing-value)  run "$opt";                expect_error "$opt" ;;
  unknown)        run --no-such-option;      expect_error --no-such-option ;;
  end-of-options) # after --, --version is an operand that none of these programs accepts there
    run -- --version; expect_error
    ;;
  documented)     # the long options of --help are those of the manual page (--help and --version aside)
    command -v man >/dev/null || { echo "skipped: man is not installed (./run deps installs it)"; exit 77; }
    [ -f "$manpage" ] || { echo "FAIL: no manual page $manpage"; exit 1; }
    run --help; expect_status 0; expect_usage
    page=$(LC_ALL=C MANWIDTH=200 man -l "$manpage" 2>/dev/null)
    diff -u --label "$name --help" --label "$(basename "$manpage")" \
      <(printf '%s\n' "$out" | long_options) <(printf '%s\n' "$page" | long_options) ||
      fail "the options of --help and of the manual page differ (above)"
    ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac

[ "$failures" -eq 0 ] && echo "ok" || exit 1
