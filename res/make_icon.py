#!/usr/bin/env python3
"""Builds the updater's icon file from its artwork.

The artwork is kept as text, one file per image size (res/icon/torvupd-N.txt):
N lines of N characters, each a hexadecimal digit naming one of the 16
standard colours below, or '.' for a transparent pixel. Edit the text, rebuild.

Usage: make_icon.py OUTPUT.ico ART.txt [ART.txt ...]
"""
import struct
import sys

# The 16 standard colours (red, green, blue), digits 0 to F.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]


def read_art(path):
    rows = [line.rstrip("\n") for line in open(path, encoding="ascii")]
    size = len(rows)
    if size == 0 or size > 255 or any(len(r) != size for r in rows):
        sys.exit(f"{path}: want N lines of N characters")
    for y, row in enumerate(rows):
        for x, c in enumerate(row):
            if c != "." and c not in "0123456789ABCDEFabcdef":
                sys.exit(f"{path}:{y + 1}:{x + 1}: '{c}' is neither a colour digit nor '.'")
    return rows


def padded(row_bytes):
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def image(rows):
    """One icon image: header, palette, 4-bit colour rows, 1-bit mask rows,
    both bottom row first."""
    size = len(rows)
    colour = b""
    mask = b""
    for row in reversed(rows):
        nibbles = [0 if c == "." else int(c, 16) for c in row]
        if size % 2:
            nibbles.append(0)
        colour += padded(bytes(nibbles[i] << 4 | nibbles[i + 1] for i in range(0, len(nibbles), 2)))
        bits = [1 if c == "." else 0 for c in row] + [0] * (-size % 8)
        mask += padded(bytes(sum(b << (7 - k) for k, b in enumerate(bits[i:i + 8]))
                             for i in range(0, len(bits), 8)))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, len(colour) + len(mask),
                         0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    return header + palette + colour + mask


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    arts = [read_art(p) for p in sys.argv[2:]]
    images = [image(rows) for rows in arts]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for rows, data in zip(arts, images):
        size = len(rows)
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
