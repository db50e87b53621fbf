#!/usr/bin/env python3
"""Draws the program's icon (a deep purple rounded square with a hub: a white
central disc joined by short bars to three lavender discs) at 16-256 px and
writes an ICO of PNG images. Standard library only."""
import math
import struct
import sys
import zlib

PURPLE = (74, 12, 157)
WHITE = (255, 255, 255)
LAVENDER = (230, 225, 245)
SIZES = (16, 24, 32, 48, 64, 128, 256)
SS = 4  # supersampling per axis


def inside_rounded(x, y, r):
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def dist_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def shade(x, y):
    """Colour at unit coordinates, or None outside the icon."""
    if not inside_rounded(x, y, 0.22):
        return None
    c = (0.5, 0.53)
    spokes = [(0.5 + 0.30 * math.cos(a), 0.53 - 0.30 * math.sin(a)) for a in (math.pi / 2, math.pi * 7 / 6, -math.pi / 6)]
    for sx, sy in spokes:
        if math.hypot(x - sx, y - sy) <= 0.11:
            return LAVENDER
    if math.hypot(x - c[0], y - c[1]) <= 0.15:
        return WHITE
    for sx, sy in spokes:
        if dist_to_segment(x, y, c[0], c[1], sx, sy) <= 0.035:
            return WHITE
    return PURPLE


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    col = shade((px + (sx + 0.5) / SS) / size, (py + (sy + 0.5) / SS) / size)
                    if col:
                        acc[0] += col[0]
                        acc[1] += col[1]
                        acc[2] += col[2]
                        acc[3] += 1
            n = acc[3]
            if n:
                row += bytes([acc[0] // n, acc[1] // n, acc[2] // n, 255 * n // (SS * SS)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(size, raw):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(ico([(s, render(s)) for s in SIZES]))
