#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/ (run once; the files are
committed). Each seed reaches one path of its target; libFuzzer grows the rest from them."""
import os
import random
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def utf16(text):
    return text.encode("utf-16-le", "surrogatepass")


def utf32(points):
    return b"".join(struct.pack("<I", c) for c in points)


# strings: [host] [encoding] [mode] [tweak] [raw version, 8 bytes] [raw encoding, 4 bytes] payload
def header(host, encoding, mode=0, tweak=0, version=0.0, raw_encoding=0):
    return bytes([host, encoding, mode, tweak]) + struct.pack("<d", version) + struct.pack("<I", raw_encoding)


DEBUG, CSTRING, NULLBYTES = 1, 2, 16
SHORTER, HUGE, NONPOSITIVE = 1 << 2, 2 << 2, 3 << 2
write("strings", "utf8-new-host", header(10, 6) + "h\u00e9llo".encode())
write("strings", "latin1-old-host-debug", header(0, 2, DEBUG) + b"caf\xe9")
write("strings", "utf16-pair-and-lone-surrogate", header(4, 1) + utf16("h\u00e9\U0001F600") + b"\x00\xd8!")
write("strings", "utf32-heap-block", header(4, 7) + utf32([0x1F600 + i for i in range(250)]))
write("strings", "utf32-new-host-bad-values", header(10, 7) + utf32([0x41, 0xD800, 0x110000, 0xFFFFFFFF]) + b"\x01\x02\x03")
write("strings", "utf32-old-host-trailing", header(3, 7, SHORTER, 5) + utf32([0x10FFFF, 0xDFFF, 0x7F]) + b"\x00")
write("strings", "cstring-ascii-not-ascii", header(1, 4, DEBUG | CSTRING) + b"na\xefve\x00tail")
write("strings", "cstring-utf16-noted", header(5, 1, DEBUG | CSTRING) + b"wide text")
write("strings", "unknown-encoding", header(10, 9, DEBUG, 0, 0.0, 0x1234) + b"abc")
write("strings", "count-too-big", header(10, 6, DEBUG | HUGE, 7) + b"x")
write("strings", "null-bytes", header(7, 0, NULLBYTES | NONPOSITIVE) + b"ignored")
write("strings", "nan-version-windows-latin1", header(12, 3, 0, 0, float("nan")) + b"pure ascii text, forty bytes long......")
write("strings", "long-note", header(2, 4, DEBUG | CSTRING) + b"\xff" * 5000)

# utf32: [alignment] code points
write("utf32", "ascii", bytes([0]) + utf32([ord(c) for c in "sixteen letters!"]))
mixed = [0x41, 0xE9, 0x1F600, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x110000, 0xFFFF, 0x10000, 0x10FFFF, 0xFFFFFFFF]
write("utf32", "mixed-unaligned", bytes([1]) + utf32(mixed * 4))
write("utf32", "short-with-trailing-bytes", bytes([3]) + utf32([0x20AC] * 7) + b"\x01\x02")
write("utf32", "astral-blocks", bytes([2]) + utf32([0x1F600 + i for i in range(33)]))
write("utf32", "surrogates-in-a-block", bytes([0]) + utf32([0x61, 0xD801, 0x62, 0xDFFE] * 8))

# records: a stream of decisions; zeros read as "nothing", the rest is random.
write("records", "all-null", bytes(64))
rng = random.Random(20261222)
for i, size in enumerate([24, 48, 96, 160, 256, 384, 512, 768]):
    write("records", "random-%d" % i, bytes(rng.randrange(256) for _ in range(size)))
# setting, version 15, a name from the pool, no superclass, data size 0, forSystemUse 0, two
# functions, then a property table of 1001 entries (one past the limit; all-zero entries).
write("records", "property-table-past-the-limit", bytes([0x14, 1, 1, 0, 0, 1, 2, 2, 0xFF, 0xFF]) + bytes(32))
