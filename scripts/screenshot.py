#!/usr/bin/env python3
"""Saves an X display's screen, or one window, as PNG:
    scripts/screenshot.py :99 out.png [window-name | 0x-window-id]

Reads `xwd -root` (x11-apps) and writes the PNG with the standard library
alone, so CI needs no image toolkit. Handles the 24-bit TrueColor
ZPixmap that Xvfb gives, in 24- or 32-bit pixels.
"""
import struct
import subprocess
import sys
import zlib


def xwd_to_rgb(data):
    fields = struct.unpack(">25I", data[:100])
    header_size, _, fmt, depth, width, height = fields[:6]
    byte_order, bpp, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    ncolors = fields[19]
    if fmt != 2 or bpp not in (24, 32) or depth < 24:
        raise SystemExit(f"screenshot: unsupported xwd image (format {fmt}, {bpp} bits)")
    pixels = data[header_size + ncolors * 12:]
    order = "<" if byte_order == 0 else ">"

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    step = bpp // 8
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * step]
        if step == 3:
            # Packed 24-bit pixels: pad each to four bytes in the image's order.
            line = b"".join(line[i:i + 3] + b"\x00" if order == "<" else b"\x00" + line[i:i + 3]
                            for i in range(0, len(line), 3))
        row = bytearray(b"\x00")
        for (p,) in struct.iter_unpack(order + "I", line):
            row += bytes(((p & red_mask) >> rs, (p & green_mask) >> gs, (p & blue_mask) >> bs))
        rows.append(bytes(row))
    return width, height, b"".join(rows)


def png(width, height, raw):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    head = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    display, out = sys.argv[1], sys.argv[2]
    which = ["-root"]
    if len(sys.argv) > 3:
        which = ["-id", sys.argv[3]] if sys.argv[3].startswith("0x") else ["-name", sys.argv[3]]
    data = subprocess.run(["xwd", *which, "-silent", "-display", display], check=True, capture_output=True).stdout
    with open(out, "wb") as f:
        f.write(png(*xwd_to_rgb(data)))


if __name__ == "__main__":
    main()
