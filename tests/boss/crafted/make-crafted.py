#!/usr/bin/env python3
"""Writes the crafted pictures, one file per way of misleading a loader that
trusts the headers, named after it. Each is read with the fixed layout or,
where it claims far more pixels than it holds, refused; the loader's test
says what each shows. They are also seeds of its fuzzer. Run from anywhere:
./make-crafted.py"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def bmp(width, height, info_size=40, off_bits=None, clr_used=0, pixels=None, truncate=None):
    """An 8-bit BMP with a full colour table and the plain layout unless told."""
    stride = (abs(width) + 3) // 4 * 4
    table_at = 14 + 40 if info_size > 4096 else 14 + info_size
    entries = clr_used or 256
    off = table_at + 4 * entries if off_bits is None else off_bits
    head = struct.pack('<2sIHHI', b'BM', 0, 0, 0, off)
    info = struct.pack('<IiiHHIIiiII', info_size, width, height, 1, 8, 0, 0, 2835, 2835, clr_used, 0)
    f = bytearray(head + info)
    f += bytes(max(0, table_at - len(f)))
    for i in range(entries):
        f += bytes((i, i * 3 % 256, 255 - i, 0))
    if pixels is None:
        pixels = bytes((1 + k % 250) for k in range(stride * abs(height)))
    f += pixels
    if truncate is not None:
        f = f[:truncate]
    return bytes(f)


CASES = {
    # 14 + biSize wraps in 32 bits to 6: the table would be read from the file header.
    'bisize-wraps.bmp': bmp(8, 2, info_size=0xFFFFFFF8),
    # The info header claims to run past the end of the file.
    'bisize-past-end.bmp': bmp(8, 2, info_size=100000),
    # Pixel rows said to start inside the headers, inside the colour table, past the end.
    'offbits-in-headers.bmp': bmp(8, 2, off_bits=20),
    'offbits-in-table.bmp': bmp(8, 2, off_bits=54 + 512),
    'offbits-past-end.bmp': bmp(8, 2, off_bits=1078 + 16 + 1),
    # A file cut inside its colour table: the rows would start past the end.
    'ends-in-table.bmp': bmp(8, 2, truncate=54 + 40),
    # Less than one row of a 64 x 4 picture: what it holds, zeros after.
    'less-than-a-row.bmp': bmp(64, 4, truncate=1078 + 63),
    # 1078 bytes that claim 16000 x 16000 (256 MB).
    'claims-16000x16000-no-rows.bmp': bmp(16000, 16000, pixels=b''),
    # One row of 16000 x 16000: all but 16 KB of 256 MB missing.
    'claims-16000x16000-one-row.bmp': bmp(16000, 16000, pixels=bytes(16000)),
}

for name, data in CASES.items():
    with open(os.path.join(HERE, name), 'wb') as out:
        out.write(data)
