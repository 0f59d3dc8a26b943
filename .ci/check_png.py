#!/usr/bin/env python3
"""Checks that a PNG screenshot is not blank: it must hold many colours and a share of pixels
unlike its background (the colour of its top-left corner). Standard library only.

    check_png.py FILE.png
Exit status 0 when the image shows something, 1 when it is blank or not a PNG it can read.
"""
import struct
import sys
import zlib


def pixels(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise ValueError("unsupported PNG layout (depth %d, colour type %d)" % (depth, colour))
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    rows = []
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            upper_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - upper_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else upper_left)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def main():
    width, height, channels, rows = pixels(sys.argv[1])
    background = rows[0][:3]
    colours, different = set(), 0
    for line in rows[::4]:
        for x in range(0, width, 4):
            rgb = line[x * channels:x * channels + 3]
            colours.add(rgb)
            different += rgb != background
    sampled = len(rows[::4]) * len(range(0, width, 4))
    share = different / sampled
    print("%s: %d x %d pixels, %d colours, %.1f %% unlike the background"
          % (sys.argv[1], width, height, len(colours), 100 * share))
    if len(colours) < 16 or share < 0.02:
        print("the rendering is blank")
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, ValueError, zlib.error, struct.error, TypeError) as e:
        print("%s: %s" % (sys.argv[1], e))
        sys.exit(1)
