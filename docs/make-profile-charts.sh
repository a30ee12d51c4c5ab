#!/usr/bin/env bash
# Makes docs/profile.svg and docs/timeline.svg from one real session: w31-host
# headless for 20 s with 5000 sprites, its profile log and its timeline (one
# row a second, from the profiler's read-out), drawn by rungauge-report.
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
  --log session.log --timeline session.csv >session.out)
(cd "$work" && "$bin/rungauge-report" session.log -o profile.svg &&
  "$bin/rungauge-report" --timeline session.csv -o timeline.svg)
cp "$work/profile.svg" "$work/timeline.svg" docs/
echo "docs/profile.svg and docs/timeline.svg made from a 20 s session of w31-host"
