#!/usr/bin/env bash
# Makes docs/profile.svg, docs/timeline.svg and docs/flame.svg (and
# docs/flame.png, by rsvg-convert) from one real session: w31-host headless
# for 20 s with 5000 sprites, its profile log, its timeline (one row a
# second, from the profiler's read-out) and its folded paths, drawn by
# rungauge-report.
#
#   docs/make-profile-charts.sh [BUILD_DIR]    default: build
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$PWD/${1:-build}/bin"
for p in w31-host rungauge-report; do
  [ -x "$bin/$p" ] || { echo "make-profile-charts.sh: no $bin/$p (build first: ./run build)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The sound goes to a file in the work directory, so no card is needed.
(cd "$work" && "$bin/w31-host" --headless --seconds 20 --sprites 5000 --out session.wav \
  --log session.log --timeline session.csv --folded session.txt >session.out)
(cd "$work" && "$bin/rungauge-report" session.log -o profile.svg &&
  "$bin/rungauge-report" --timeline session.csv -o timeline.svg &&
  "$bin/rungauge-report" session.txt -o flame.svg && rsvg-convert flame.svg -o flame.png)
cp "$work/profile.svg" "$work/timeline.svg" "$work/flame.svg" "$work/flame.png" docs/
echo "docs/profile.svg, docs/timeline.svg and docs/flame.svg (.png) made from a 20 s session of w31-host"
