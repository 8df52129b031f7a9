#!/usr/bin/env python3
"""Draws the three 64x64 RGBA menu-bar images into src/tray/icons/, and the package's application
icon and KVX document icon into packaging/icons/.

The logo mark is a rounded blue tile with a white "T" and a pen stroke under it. The warning and
error images are the same mark with an orange or red dot, ringed in white, at the lower right.
The application icon is the plain mark; the document icon is a white page with a folded corner and
the mark, smaller, on it. Run it again after changing the drawing; the output is deterministic.
"""
import os
import struct
import sys
import zlib

SIZE = 64
BLUE = (0x1E, 0x5A, 0xA8)
WHITE = (0xFF, 0xFF, 0xFF)
ORANGE = (0xFF, 0x8C, 0x00)
RED = (0xE0, 0x20, 0x20)
# Lower-right badge: centre and radii (the coloured disc and its white ring).
DOT_CENTRE = (51.5, 51.5)
DOT_RADIUS = 9.0
RING_RADIUS = 12.0


def coverage(inside, x, y, samples=4):
    """Fraction of the pixel (x, y) covered by the shape, by supersampling."""
    hit = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hit += 1
    return hit / (samples * samples)


def in_rounded_tile(px, py, margin=4.0, radius=12.0):
    lo, hi = margin, SIZE - margin
    if not (lo <= px <= hi and lo <= py <= hi):
        return False
    cx = min(max(px, lo + radius), hi - radius)
    cy = min(max(py, lo + radius), hi - radius)
    return (px - cx) ** 2 + (py - cy) ** 2 <= radius ** 2


def in_letter(px, py):
    bar = 15.0 <= px <= 49.0 and 14.0 <= py <= 22.0
    stem = 28.0 <= px <= 36.0 and 14.0 <= py <= 42.0
    stroke = 18.0 <= px <= 46.0 and 46.0 <= py <= 50.0
    return bar or stem or stroke


def in_disc(radius):
    cx, cy = DOT_CENTRE
    return lambda px, py: (px - cx) ** 2 + (py - cy) ** 2 <= radius ** 2


def over(dst, colour, alpha):
    """Source-over compositing of a straight-alpha colour onto a straight-alpha pixel."""
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a == 0:
        return (0, 0, 0, 0)
    mix = lambda s, d: (s * alpha + d * a * (1 - alpha)) / out_a
    return (mix(colour[0], r), mix(colour[1], g), mix(colour[2], b), out_a)


def draw(dot_colour):
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            px = (0.0, 0.0, 0.0, 0.0)
            px = over(px, BLUE, coverage(in_rounded_tile, x, y))
            px = over(px, WHITE, coverage(in_letter, x, y) * px[3])
            if dot_colour is not None:
                px = over(px, WHITE, coverage(in_disc(RING_RADIUS), x, y))
                px = over(px, dot_colour, coverage(in_disc(DOT_RADIUS), x, y))
            row.append(tuple(int(round(c)) for c in px[:3]) + (int(round(px[3] * 255)),))
        rows.append(row)
    return rows


GREY = (0x70, 0x70, 0x70)
PAGE = (10.0, 4.0, 54.0, 60.0)  # left, top, right, bottom
FOLD = 14.0


def in_page(px, py, inset=0.0):
    left, top, right, bottom = PAGE
    left, top, right, bottom = left + inset, top + inset, right - inset, bottom - inset
    if not (left <= px <= right and top <= py <= bottom):
        return False
    # The folded corner cuts the upper right.
    return (right - px) + (py - top) >= FOLD - inset


def in_fold(px, py):
    right, top = PAGE[2], PAGE[1]
    return px <= right and py >= top and (right - px) + (py - top) <= FOLD and px >= right - FOLD and py <= top + FOLD


def in_small_mark(px, py):
    # The mark, scaled to half size, centred in the page's lower part.
    return in_rounded_tile((px - 16.0) * 2.0, (py - 24.0) * 2.0)


def in_small_letter(px, py):
    return in_letter((px - 16.0) * 2.0, (py - 24.0) * 2.0)


def draw_document():
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            px = (0.0, 0.0, 0.0, 0.0)
            px = over(px, GREY, coverage(in_page, x, y))
            px = over(px, WHITE, coverage(lambda a, b: in_page(a, b, 1.5), x, y))
            px = over(px, GREY, coverage(in_fold, x, y))
            px = over(px, BLUE, coverage(in_small_mark, x, y))
            px = over(px, WHITE, coverage(in_small_letter, x, y) * coverage(in_small_mark, x, y))
            row.append(tuple(int(round(c)) for c in px[:3]) + (int(round(px[3] * 255)),))
        rows.append(row)
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src", "tray", "icons")
    os.makedirs(out, exist_ok=True)
    for name, dot in (("tray_active.png", None), ("tray_warning.png", ORANGE), ("tray_error.png", RED)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(draw(dot)))
    package = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "packaging", "icons")
    os.makedirs(package, exist_ok=True)
    with open(os.path.join(package, "tarvikvx-helper.png"), "wb") as f:
        f.write(png(draw(None)))
    with open(os.path.join(package, "application-x-tarvikvx-kvx.png"), "wb") as f:
        f.write(png(draw_document()))


if __name__ == "__main__":
    main()
