#!/usr/bin/env python3
"""Draws the application mark and writes every icon the project ships.

The mark: a rounded square in #0b0d10 with transparent corners, a large off-white disc
(#eceee8) to the lower left and a small blue disc (#3d6bff) to the upper right. Edges are
anti-aliased from the exact distance to each shape. Standard library only.

Run from the repository root:  python3 tools/make_icons.py
"""
import math
import os
import struct
import zlib

DARK = (0x0B, 0x0D, 0x10)
WHITE = (0xEC, 0xEE, 0xE8)
BLUE = (0x3D, 0x6B, 0xFF)

# Geometry in units of the icon's side.
CORNER = 0.22
BIG = (0.41, 0.60, 0.25)    # centre x, centre y, radius
SMALL = (0.71, 0.30, 0.115)


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def rounded_square_coverage(px, py, size, radius):
    # Signed distance to a rounded box filling the canvas, in pixels.
    half = size / 2.0
    qx = abs(px - half) - (half - radius)
    qy = abs(py - half) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return clamp01(0.5 - (outside + inside - radius))


def disc_coverage(px, py, cx, cy, r):
    return clamp01(r - math.hypot(px - cx, py - cy) + 0.5)


def over(dst, color, alpha):
    """Straight-alpha 'over' of a solid colour with the given coverage."""
    r, g, b, a = dst
    if alpha <= 0.0:
        return dst
    out_a = alpha + a * (1.0 - alpha)
    mix = lambda c_src, c_dst: (c_src * alpha + c_dst * a * (1.0 - alpha)) / out_a
    return (mix(color[0], r), mix(color[1], g), mix(color[2], b), out_a)


def draw(size, opaque):
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            if opaque:
                pixel = (DARK[0], DARK[1], DARK[2], 1.0)
            else:
                pixel = over((0.0, 0.0, 0.0, 0.0), DARK, rounded_square_coverage(px, py, size, CORNER * size))
            for (cx, cy, r), color in ((BIG, WHITE), (SMALL, BLUE)):
                pixel = over(pixel, color, disc_coverage(px, py, cx * size, cy * size, r * size))
            row.append(pixel)
        rows.append(row)
    return rows


def png_bytes(rows, with_alpha):
    height = len(rows)
    width = len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none
        for r, g, b, a in row:
            raw += bytes((round(r), round(g), round(b)))
            if with_alpha:
                raw.append(round(a * 255))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    color_type = 6 if with_alpha else 2
    ihdr = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


# (path, side, transparent corners)
ICONS = [
    ("icons/32x32.png", 32, True),
    ("icons/128x128.png", 128, True),
    ("icons/128x128@2x.png", 256, True),
    ("client/icons/favicon.png", 64, True),
    # Home-screen and manifest icons are opaque: the system applies its own mask.
    ("client/icons/icon-192.png", 192, False),
    ("client/icons/icon-512.png", 512, False),
    ("client/icons/apple-touch-icon.png", 180, False),
]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for rel, side, transparent in ICONS:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png_bytes(draw(side, opaque=not transparent), with_alpha=transparent))
        print(rel, side)


if __name__ == "__main__":
    main()
