#!/usr/bin/env bash
# One manual page, as troff: no formatter warnings, and man renders it cleanly
# with its NAME line for the program.   man_page_test.sh PAGE.1 NAME
set -uo pipefail
page=$1 name=$2
for tool in groff mandoc man; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (./run deps installs it)"; exit 77; }
done
[ -f "$page" ] || { echo "FAIL: $page was not built"; exit 1; }

err=$(mktemp)
trap 'rm -f "$err"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# groff with every warning on.
warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff -man -ww -z: $warnings"
# mandoc's errors (its style warnings are about the generator's paragraph macros).
warnings=$(mandoc -T lint -W error "$page" 2>&1)
[ -z "$warnings" ] || fail "mandoc -T lint: $warnings"
# man itself, in a plain and a UTF-8 locale.
for locale in C C.UTF-8; do
  text=$(LC_ALL=$locale MANWIDTH=80 man -l "$page" 2>"$err")
  [ -s "$err" ] && fail "man -l ($locale) warns: $(cat "$err")"
  grep -qE "^ +$name - [a-z]" <<<"$text" || fail "man -l ($locale): no NAME line '$name - ...'"
  grep -q '^SYNOPSIS' <<<"$text" || fail "man -l ($locale): no SYNOPSIS"
done
[ "$failures" -eq 0 ] && echo "ok" || exit 1
