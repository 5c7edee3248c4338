#!/usr/bin/env python3
"""Draws the program's mark (a white T on a violet rounded square) into the
window icon (raw 16x16 RGBA) and the bundle icons (PNG and ICO)."""
import struct
import zlib
from pathlib import Path

VIOLET = (0x5B, 0x4B, 0xC4)
WHITE = (0xFF, 0xFF, 0xFF)


def pixel(x, y, size):
    # Coordinates in units of the icon's size, with a little supersampling.
    samples = 4
    cover = 0
    letter = 0
    for sy in range(samples):
        for sx in range(samples):
            u = (x + (sx + 0.5) / samples) / size
            v = (y + (sy + 0.5) / samples) / size
            r = 0.2
            cu = min(max(u, r), 1 - r)
            cv = min(max(v, r), 1 - r)
            if (u - cu) ** 2 + (v - cv) ** 2 <= r * r:
                cover += 1
                bar = 0.22 <= v <= 0.36 and 0.22 <= u <= 0.78
                stem = 0.22 <= v <= 0.80 and 0.42 <= u <= 0.58
                if bar or stem:
                    letter += 1
    n = samples * samples
    if cover == 0:
        return (0, 0, 0, 0)
    t = letter / cover
    rgb = tuple(round(VIOLET[i] * (1 - t) + WHITE[i] * t) for i in range(3))
    return rgb + (round(255 * cover / n),)


def rgba(size):
    return b"".join(bytes(pixel(x, y, size)) for y in range(size) for x in range(size))


def png(size):
    raw = rgba(size)
    rows = b"".join(b"\0" + raw[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


here = Path(__file__).resolve().parent
(here / "window-icon.rgba").write_bytes(rgba(16))
(here / "icons" / "32x32.png").write_bytes(png(32))
(here / "icons" / "128x128.png").write_bytes(png(128))
(here / "icons" / "128x128@2x.png").write_bytes(png(256))
(here / "icons" / "icon.ico").write_bytes(ico([16, 32, 48, 256]))
