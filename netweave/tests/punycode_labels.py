#!/usr/bin/env python3
"""Writes random labels and their Punycode, by Python's own codec, one per line: the label's code
points in hexadecimal separated by spaces, a tab, then the code."""
import random
import sys

RANGES = [
    (0x61, 0x7A), (0x30, 0x39), (0x2D, 0x2D),  # ASCII letters, digits, hyphen
    (0xE0, 0xFF), (0x100, 0x17F),              # Latin
    (0x3B1, 0x3C9), (0x430, 0x44F),            # Greek, Cyrillic
    (0x5D0, 0x5EA), (0x627, 0x64A),            # Hebrew, Arabic
    (0x3041, 0x3096), (0x4E00, 0x9FFF),        # Hiragana, CJK
    (0xAC00, 0xD7A3), (0x1F600, 0x1F64F),      # Hangul, emoji
]

rng = random.Random(3492)
with open(sys.argv[1], "w", encoding="ascii") as out:
    for _ in range(1000):
        scripts = rng.sample(RANGES, rng.randint(1, 3))
        points = []
        for _ in range(rng.randint(1, 60)):
            low, high = rng.choice(scripts)
            points.append(rng.randint(low, high))
        label = "".join(map(chr, points))
        out.write(" ".join("%x" % p for p in points) + "\t" + label.encode("punycode").decode("ascii") + "\n")
