#!/usr/bin/env python3
"""Draws the program's two icons, main.png (MAIN_ICO) and error.png (ERROR_ICO), 64 x 64, and
the same as Windows icon files, main.ico and error.ico, each with the sizes a tray, a title
bar and Explorer ask for (16, 24, 32, 48 and 64 pixels, 32-bit with alpha).

A plug on a rounded square: blue while the host works, red once a start step failed, with
a white exclamation badge so the two differ in shape as well as in colour. Shapes are
sampled 4 x 4 per pixel for smooth edges. Only the standard library is needed:
    python3 resources/icons/draw_icons.py     (writes the files beside this script)
"""
import os
import struct
import zlib

SIZE = 64
SAMPLES = 4


def rounded_rect(x, y, left, top, right, bottom, radius):
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and left <= x <= right and top <= y <= bottom


def circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def plug(x, y):
    return (rounded_rect(x, y, 18, 24, 46, 42, 5)      # body
            or rounded_rect(x, y, 23, 10, 28, 26, 2)   # prongs
            or rounded_rect(x, y, 36, 10, 41, 26, 2)
            or rounded_rect(x, y, 29, 40, 35, 56, 2))  # cord


def badge(x, y):
    return circle(x, y, 49, 49, 13)


def badge_mark(x, y):
    return rounded_rect(x, y, 47, 38, 51, 52, 2) or circle(x, y, 49, 57, 2.3)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def colour_at(x, y, top, bottom, error):
    """RGBA of one sample point, or None outside the icon."""
    if error and badge(x, y):
        if badge_mark(x, y):
            return (200, 30, 30, 255)
        if not circle(x, y, 49, 49, 11):
            return (200, 30, 30, 255)
        return (255, 255, 255, 255)
    if not rounded_rect(x, y, 2, 2, 62, 62, 13):
        return None
    if plug(x, y):
        return (255, 255, 255, 255)
    return mix(top, bottom, y / SIZE) + (255,)


def draw(top, bottom, error, size=SIZE):
    """RGBA rows of the icon at size x size pixels, each row led by PNG's filter byte."""
    scale = SIZE / size
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) * scale, (py + (sy + 0.5) / SAMPLES) * scale,
                                  top, bottom, error)
                    if c is None:
                        continue
                    a = c[3] / 255.0
                    for i in range(3):
                        acc[i] += c[i] * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if acc[3] > 0:
                rgb = [int(round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [int(round(alpha * 255))])
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9))
            + chunk(b"IEND", b""))


ICO_SIZES = (16, 24, 32, 48, 64)


def ico(top, bottom, error):
    """An icon file of 32-bit device-independent bitmaps: rows bottom-up in BGRA, then an
    all-clear AND mask (the alpha channel does the masking)."""
    images = []
    for size in ICO_SIZES:
        rows = draw(top, bottom, error, size)
        stride = size * 4 + 1
        pixels = bytearray()
        for y in reversed(range(size)):
            row = rows[y * stride + 1:(y + 1) * stride]
            for x in range(size):
                r, g, b, a = row[x * 4:x * 4 + 4]
                pixels += bytes((b, g, r, a))
        mask = bytes(((size + 31) // 32 * 4) * size)
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
        images.append((size, header + bytes(pixels) + mask))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    icons = {
        "main.png": ((64, 140, 235), (25, 90, 190), False),
        "error.png": ((235, 80, 70), (180, 30, 30), True),
    }
    for name, (top, bottom, error) in icons.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(png(draw(top, bottom, error)))
        with open(os.path.join(here, name.replace(".png", ".ico")), "wb") as f:
            f.write(ico(top, bottom, error))


if __name__ == "__main__":
    main()
