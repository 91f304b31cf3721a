#!/usr/bin/env python3
"""Prints Python's own mappings for the code-page tests: byte to byte between windows-1251 and four
Cyrillic pages ("--" where a codec gives none), and code point to byte for six pages."""
import sys

PAGES = {11: "mac_cyrillic", 12: "cp866", 13: "koi8_r", 16: "iso8859_5"}
UTF8_PAGES = {4: "cp1251", 5: "latin_1", 11: "mac_cyrillic", 12: "cp866", 13: "koi8_r", 16: "iso8859_5"}


def byte_map(src, dst):
    out = []
    for b in range(256):
        try:
            out.append(f"{bytes([b]).decode(src).encode(dst)[0]:02X}")
        except UnicodeError:
            out.append("--")
    return " ".join(out)


for page_id, codec in PAGES.items():
    print(f"pair 4 {page_id} {byte_map('cp1251', codec)}")
    print(f"pair {page_id} 4 {byte_map(codec, 'cp1251')}")
for page_id, codec in UTF8_PAGES.items():
    entries = []
    for cp in list(range(0x0000, 0x0500)) + list(range(0x2000, 0x2600)):
        try:
            encoded = chr(cp).encode(codec)
        except UnicodeError:
            continue
        entries.append(f"{cp:04X}:{encoded[0]:02X}")
    print(f"utf8 {page_id} {' '.join(entries)}")
