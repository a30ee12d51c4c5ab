#!/usr/bin/env bash
# Takes the picture of w31-host's window in the README: the program on a
# virtual X display (Xvfb) of the window's size, an effect key pressed (with
# xdotool, when it is there), the screen read from Xvfb's frame-buffer file
# and written as a PNG by a few lines of Python (zlib only).
#
#   docs/screenshot.sh [BUILD_DIR] [OUT.png]    default: build, docs/w31-host.png
#
# Needs: xvfb, python3; xdotool for the effect (optional).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-docs/w31-host.png}
host="$PWD/$build/bin/w31-host"
[ -x "$host" ] || { echo "screenshot.sh: no $host (build first: ./run build)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "screenshot.sh: needs Xvfb (apt-get install xvfb)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "screenshot.sh: needs python3" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and names it on fd 3 once it takes connections.
Xvfb -displayfd 3 -screen 0 800x600x24 -fbdir "$work" -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

(cd "$work" && exec "$host" --out sound.wav --log profile.log --seconds 6 >/dev/null) &
host_pid=$!
sleep 2.6  # two read-outs of the profile, the scene well under way
if command -v xdotool >/dev/null; then
  xdotool key 4  # power-up: a burst of stars, the effects meter up
  sleep 0.2
fi
cp "$work/Xvfb_screen0" "$work/shot.xwd"  # the screen as it is now, converted at leisure

python3 - "$work/shot.xwd" "$out" <<'PY'
import struct, sys, zlib
src, dst = sys.argv[1], sys.argv[2]
d = open(src, 'rb').read()
h = struct.unpack('>25I', d[:100])          # the XWD header, big-endian words
header, width, height, bpp, stride, ncolors = h[0], h[4], h[5], h[11], h[12], h[19]
assert bpp == 32, 'a 24-bit Xvfb screen keeps 32 bits a pixel'
at = header + ncolors * 12
rows = []
for y in range(height):
    line = d[at + y * stride: at + y * stride + width * 4]   # B G R X
    rgb = bytearray(width * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
    rows.append(b'\0' + bytes(rgb))
def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
png += chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b'')
open(dst, 'wb').write(png)
print('screenshot.sh: %s, %d x %d' % (dst, width, height))
PY
