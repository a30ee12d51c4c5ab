#!/usr/bin/env python3
# Writes the mixer fuzzer's seed corpus (fuzz/corpus/mixer_fuzzer), one file per
# case, in the input layout described at the top of mixer_fuzzer.cpp.
import os
import struct

R0, R1, R2, R3, RECORD, SUM, ANY, NULL = range(8)
REL = 0x80
RANDOM, RAMP, SILENCE = range(3)


def length(n):
    for mode, bits in ((0, 6), (1, 12), (2, 17)):
        if n < (1 << bits):
            return (mode << 30) | n
    return n


def ptr(where, offset, selector=0):
    b = struct.pack('<BH', where, offset & 0xFFFF)
    return b + (struct.pack('<H', selector) if (where & 7) == ANY else b'')


def case(regions, count, len0, len1, buf0, pos0, buf1, pos1, block, vol0, vol1, seed=1):
    out = struct.pack('<Q', seed)
    for size, content in regions:
        out += struct.pack('<IB', length(size - 1), content)
    out += struct.pack('<III', length(count), length(len0), length(len1))
    for p in (buf0, pos0, buf1, pos1, block, vol0, vol1):
        out += ptr(*p)
    return out


FULL = [(0x10000, RANDOM), (0x10000, RANDOM), (4096, RANDOM), (0x14000, RANDOM)]
VOLS = ((R2, 0), (R2, 300))
CASES = {
    'block_one_byte_after_channel_start': case(FULL, 3675, 4000, 3000, (R0, 999), (R0 | REL, 0), (R1, 500), (R1 | REL, 100), (R0, 1000), *VOLS),
    'block_one_byte_before_channel_start': case(FULL, 3675, 4000, 3000, (R0, 1001), (R0 | REL, 0), (R1, 500), (R1 | REL, 100), (R0, 1000), *VOLS),
    'one_byte_block': case(FULL, 1, 1, 1, (R0, 10), (R0 | REL, 0), (R1, 5), (R1 | REL, 0), (R3, 0), *VOLS),
    'short_channels': case(FULL, 3675, 3, 40, (R0, 100), (R0 | REL, 2), (R1, 7), (R1 | REL, 39), (R3, 0), *VOLS),
    'volume_tables_in_block': case(FULL, 3675, 4000, 3000, (R1, 0), (R1 | REL, 0), (R1, 9000), (R1 | REL, 5), (R0, 1000), (R0, 2000), (R0, 2301)),
    'block_across_a_tile': case(FULL, 0x3000, 0x10000, 0x8000, (R0, 0), (R0 | REL, 0x1234), (R1, 0x8000), (R1 | REL, 0), (R3, 0xF000), *VOLS),
    'buffer_at_segment_end': case(FULL, 7, 2, 1, (R0, 65534), (R0 | REL, 1), (R1, 0), (R1 | REL, 0), (R3, 0), *VOLS),
    'channel_in_sum_table': case(FULL, 3675, 1000, 0x10000, (SUM, 0x1234), (SUM | REL, 999), (SUM, 0), (SUM | REL, 0x8080), (R3, 64), *VOLS),
    'block_over_record': case(FULL, 100, 4000, 3000, (R0, 0), (R0 | REL, 0), (R1, 0), (R1 | REL, 0), (RECORD, 0), *VOLS),
    'ramp_and_silence': case([(0x10000, RAMP), (64, SILENCE), (512, RAMP), (3675, SILENCE)], 3675, 0x10000, 64, (R0, 0), (R0 | REL, 77), (R1, 0), (R1 | REL, 0), (R3, 0), (R2, 0), (R2, 256)),
    'outside_count_zero': case(FULL, 0, 4000, 3000, (R0, 0), (R0 | REL, 0), (R1, 0), (R1 | REL, 0), (R3, 0), *VOLS),
    'outside_position_before_buffer': case(FULL, 100, 50, 3000, (R0, 100), (R0, 99), (R1, 0), (R1 | REL, 0), (R3, 0), *VOLS),
    'outside_volume_table_wraps': case(FULL, 100, 50, 3000, (R0, 100), (R0 | REL, 0), (R1, 0), (R1 | REL, 0), (R3, 0), (R1, 0), (R1, 0xFF01)),
    'outside_selector_not_present': case(FULL, 100, 50, 3000, (ANY, 0, 0x7FF7), (ANY | REL, 0), (R1, 0), (R1 | REL, 0), (R3, 0), *VOLS),
    'outside_block_past_segment': case(FULL, 5000, 50, 3000, (R0, 0), (R0 | REL, 0), (R1, 0), (R1 | REL, 0), (R2, 0), *VOLS),
    # The sum table is the first selector the harness's process takes
    # (0x000F): a block through it is moved to region 0.
    'block_names_sum_table_selector': case(FULL, 3675, 4000, 3000, (R0, 0), (R0 | REL, 0), (R1, 0), (R1 | REL, 0), (ANY, 0x100, 0x000F), *VOLS),
    'outside_buffer_past_region': case(FULL, 100, 5000, 3000, (R2, 0), (R2 | REL, 0), (R1, 0), (R1 | REL, 0), (R3, 0), (R0, 0), (R0, 256)),
}

if __name__ == '__main__':
    d = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'mixer_fuzzer')
    os.makedirs(d, exist_ok=True)
    for name, data in CASES.items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(data)
