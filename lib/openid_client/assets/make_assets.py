#!/usr/bin/env python3
"""Writes ../assets_data.cpp: the result page's files, each stored gzip-compressed.

Run from this folder after changing an asset: python3 make_assets.py
"""
import gzip
import os
import struct


def favicon():
    # One 32 x 32 image at 32 bits per pixel: a violet disc on a transparent ground.
    size = 32
    header = struct.pack("<HHH", 0, 1, 1)
    pixels = bytearray()
    for y in range(size):
        for x in range(size):
            dx, dy = x - 15.5, y - 15.5
            inside = dx * dx + dy * dy <= 15.0 * 15.0
            pixels += bytes((0x4D, 0x1F, 0x2A, 0xFF)) if inside else bytes(4)
    mask = bytes(size * size // 8)
    bmp = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask),
                      0, 0, 0, 0) + bytes(pixels) + mask
    entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(bmp), 6 + 16)
    return header + entry + bmp


def read(name):
    with open(name, "rb") as f:
        return f.read()


def c_bytes(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + "".join("\\x%02x" % b for b in data[i:i + 16]))
    return "\n".join('"' + line.strip() + '"' for line in lines) if lines else '""'


assets = [
    ("favicon.ico", "image/x-icon", favicon()),
    ("kestro-logo-horizontal-white.svg", "image/svg+xml", read("kestro-logo-horizontal-white.svg")),
    ("fa-light-300-subset.woff2", "application/font-woff2", read("fa-light-300-subset.woff2")),
]

out = ['// Written by assets/make_assets.py: the result page\'s files, gzip-compressed.',
       '#include "openid_client/callback_server.hpp"', '',
       'namespace kestro::openid_client {', '', 'namespace {', '']
for i, (name, _, data) in enumerate(assets):
    packed = gzip.compress(data, compresslevel=9, mtime=0)
    out.append("// %s: %d bytes, %d stored" % (name, len(data), len(packed)))
    out.append("constexpr char kAsset%d[] =\n%s;" % (i, c_bytes(packed)))
    out.append("constexpr size_t kAsset%dSize = %d;" % (i, len(packed)))
    out.append("")
out += ['}  // namespace', '', 'const std::vector<KnownAsset>& known_assets() {',
        '  static const std::vector<KnownAsset> assets = {']
for i, (name, ctype, _) in enumerate(assets):
    out.append('      {"%s", "%s", std::string_view(kAsset%d, kAsset%dSize)},' % (name, ctype, i, i))
out += ['  };', '  return assets;', '}', '', '}  // namespace kestro::openid_client', '']
with open(os.path.join("..", "assets_data.cpp"), "w") as f:
    f.write("\n".join(out))
