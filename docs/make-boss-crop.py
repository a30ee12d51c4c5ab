#!/usr/bin/env python3
"""A zoomed crop of BOSS.BMP as a PNG, to show its text at a glance.

    docs/make-boss-crop.py [BOSS.BMP [OUT.PNG]]

Defaults: build/share/w31/BOSS.BMP (made by the build) and docs/boss-crop.png.
The crop is the picture's top-left corner (title, menu, formula bar and the
first rows of the sheet), every pixel drawn as a 3 x 3 block. Python's
standard library only."""
import os
import struct
import sys
import zlib

X, Y, W, H, ZOOM = 0, 0, 320, 200, 3

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, 'build/share/w31/BOSS.BMP')
out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, 'docs/boss-crop.png')

data = open(src, 'rb').read()
if data[:2] != b'BM':
    sys.exit(f'make-boss-crop: {src} is not a BMP file')
off_bits, = struct.unpack_from('<I', data, 10)
info_size, width, height, _, bits = struct.unpack_from('<IiiHH', data, 14)
if bits != 8 or width < X + W or abs(height) < Y + H:
    sys.exit(f'make-boss-crop: {src} is not an 8-bit picture of at least {X + W} x {Y + H}')
table = 14 + info_size
stride = (width + 3) // 4 * 4

rows = []
for y in range(Y, Y + H):
    row = off_bits + (abs(height) - 1 - y if height > 0 else y) * stride
    line = bytearray()
    for x in range(X, X + W):
        b, g, r = data[table + 4 * data[row + x]:table + 4 * data[row + x] + 3]
        line += bytes((r, g, b)) * ZOOM
    rows += [b'\0' + bytes(line)] * ZOOM  # filter type 0 on every line


def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))


png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W * ZOOM, H * ZOOM, 8, 2, 0, 0, 0))
png += chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b'')
with open(out, 'wb') as f:
    f.write(png)
print(f'{out}: {W} x {H} pixels at ({X}, {Y}) of {src}, zoomed {ZOOM} times')
