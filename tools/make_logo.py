#!/usr/bin/env python3
"""Draws the KZ Loudness logo (360 x 360 RGBA PNG) with nothing but the standard library.

A cyan arc with a gap at the bottom (the rider's range), a cream level meter of five bars
riding up to a dashed orange target line. Shapes are sampled 4 x 4 per pixel for smooth edges.
Usage: make_logo.py OUTPUT.png
"""
import math
import struct
import sys
import zlib

SIZE = 360
SUB = 4
CYAN = (0x19, 0xF0, 0xD8)
CREAM = (0xF7, 0xEC, 0xD2)
ORANGE = (0xFF, 0x9F, 0x43)
PANEL = (0x18, 0x1D, 0x2A)

CX = CY = SIZE / 2


def in_disc(x, y, r):
    return (x - CX) ** 2 + (y - CY) ** 2 <= r * r


def in_arc(x, y, r_in, r_out, gap_deg):
    d2 = (x - CX) ** 2 + (y - CY) ** 2
    if d2 < r_in * r_in or d2 > r_out * r_out:
        return False
    # angle measured from straight down, so the gap sits at the bottom
    ang = math.degrees(math.atan2(x - CX, y - CY))
    return abs(ang) > gap_deg / 2


def in_round_rect(x, y, x0, y0, x1, y1, rad):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + rad), x1 - rad)
    cy = min(max(y, y0 + rad), y1 - rad)
    return (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad


BARS = [(0.38), (0.58), (0.82), (0.66), (0.48)]  # heights relative to the meter
BAR_W, BAR_GAP = 26, 12
METER_BOTTOM, METER_TOP = 262, 118
TARGET_Y = METER_BOTTOM - 0.72 * (METER_BOTTOM - METER_TOP)


def colour_at(x, y):
    """Top-most layer's colour and coverage at a sub-pixel position, or None."""
    # dashed target line over everything
    if abs(y - TARGET_Y) <= 3.5 and 82 <= x <= 278 and int((x - 82) // 14) % 2 == 0:
        return ORANGE
    left = CX - (len(BARS) * BAR_W + (len(BARS) - 1) * BAR_GAP) / 2
    for i, h in enumerate(BARS):
        x0 = left + i * (BAR_W + BAR_GAP)
        y0 = METER_BOTTOM - h * (METER_BOTTOM - METER_TOP)
        if in_round_rect(x, y, x0, y0, x0 + BAR_W, METER_BOTTOM, 6):
            return CREAM if y0 >= TARGET_Y - 1 else CYAN
    if in_arc(x, y, 150, 170, 70):
        return CYAN
    if in_disc(x, y, 140):
        return PANEL
    return None


def render():
    rows = []
    step = 1.0 / SUB
    for py in range(SIZE):
        row = bytearray([0])  # filter type none
        for px in range(SIZE):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    c = colour_at(px + (sx + 0.5) * step, py + (sy + 0.5) * step)
                    if c is not None:
                        hits += 1
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
            if hits:
                row += bytes((acc[0] // hits, acc[1] // hits, acc[2] // hits, round(255 * hits / (SUB * SUB))))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(png(render()))
