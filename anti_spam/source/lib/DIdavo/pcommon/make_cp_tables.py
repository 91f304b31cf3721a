#!/usr/bin/env python3
"""Writes cp_tables.cpp (or the path given): the built-in code-page tables of convert.cpp.

Single-byte tables map windows-1251 to and from koi8-r, ibm866, x-mac-cyrillic and iso-8859-5 by
Python's codecs, with the deviations below. UTF-8 tables map 16-bit code points to ids 4, 5, 11, 12,
13 and 16, with look-alikes for characters a code page lacks. Run it from this folder.
"""
import sys
import unicodedata

CODECS = {4: "cp1251", 5: "latin_1", 11: "mac_cyrillic", 12: "cp866", 13: "koi8_r", 16: "iso8859_5"}
NAMES = {11: "Mac", 12: "Ibm866", 13: "Koi8r", 16: "Iso88595"}

DEVIATIONS = {
    ("cp1251", "iso8859_5"): "82→2C, 84→22, 85→2E, 86→3F, 87→3F, 88→88, 89→25, 8B→22, 91→27, 92→27, 93→22, 94→22, 95→2E, 96→2D, 97→2D, 98→98, 99→54, 9B→22, A4→24, A5→3F, A6→7C, A9→43, AB→22, AC→5E, AE→52, B0→3F, B1→3F, B4→3F, B5→3F, B6→3F, B7→2E, BB→22",
    ("iso8859_5", "cp1251"): ", ".join(f"{b:02X}→3F" for b in range(0x80, 0xA0) if b not in (0x88, 0x98)) + ", 88→88, 98→98",
    ("cp1251", "mac_cyrillic"): "82→2C, 87→3F, 88→3F, 89→25, 8B→22, 98→3F, 9B→22, A4→FF, A5→3F, A6→7C, AD→2D, B4→3F, B7→2E",
    ("mac_cyrillic", "cp1251"): "A2→3F, A3→4C, AD→3F, B0→3F, B2→3F, B3→3F, B6→3F, C3→76, C4→3F, C5→3F, C6→3F, D6→3F, FF→A4",
    ("cp1251", "cp866"): "80→3F, 81→3F, 82→27, 83→3F, 84→22, 85→3A, 86→C5, 87→D8, 88→3F, 89→25, 8A→3F, 8B→22, 8C→3F, 8D→3F, 8E→3F, 8F→3F, 90→3F, 91→27, 92→27, 93→22, 94→22, 95→07, 96→2D, 97→2D, 98→3F, 99→54, 9A→3F, 9B→22, 9C→3F, 9D→3F, 9E→3F, 9F→3F, A3→3F, A5→3F, A6→B3, A7→15, A9→63, AB→22, AC→BF, AD→2D, AE→52, B1→2B, B2→3F, B3→3F, B4→3F, B5→E7, B6→14, BB→22, BC→3F, BD→3F, BE→3F",
    ("cp866", "cp1251"): "B0→2D, B1→2D, B2→2D, B3→A6, B4→2B, B5→A6, B6→A6, B7→AC, B8→AC, B9→A6, BA→A6, BB→AC, BC→2D, BD→2D, BE→2D, BF→AC, C0→4C, C1→2B, C2→54, C3→2B, C4→2D, C5→2B, C6→A6, C7→A6, C8→4C, C9→E3, CA→A6, CB→54, CC→A6, CD→3D, CE→2B, CF→A6, D0→A6, D1→54, D2→54, D3→4C, D4→4C, D5→2D, D6→E3, D7→2B, D8→2B, D9→2D, DA→2D, DB→2D, DC→2D, DD→A6, DE→A6, DF→2D, F9→95, FB→76, FE→A6",
    ("cp1251", "koi8_r"): "80→3F, 81→3F, 82→27, 83→3F, 84→22, 85→3A, 86→8A, 87→BC, 88→3F, 89→25, 8A→3F, 8B→22, 8C→3F, 8D→3F, 8E→3F, 8F→3F, 90→3F, 91→27, 92→27, 93→22, 94→22, 95→07, 96→2D, 97→2D, 98→3F, 99→54, 9A→3F, 9B→22, 9C→3F, 9D→3F, 9E→3F, 9F→3F, A1→3F, A2→3F, A3→3F, A4→2A, A5→3F, A6→81, A7→15, AA→3F, AB→22, AC→83, AD→2D, AE→52, AF→3F, B1→2B, B2→3F, B3→3F, B4→3F, B5→DE, B6→14, B9→23, BA→3F, BB→22, BC→3F, BD→3F, BE→3F, BF→3F",
    ("koi8_r", "cp1251"): "80→2D, 81→A6, 82→2D, 83→AC, 84→4C, 85→2D, 86→2B, 87→2B, 88→54, 89→2B, 8A→2B, 8B→2D, 8C→2D, 8D→2D, 8E→A6, 8F→A6, 90→2D, 91→2D, 92→2D, 93→3F, 94→A6, 95→95, 96→76, 97→3F, 98→3F, 99→3F, 9B→3F, 9D→3F, 9F→3F, A0→3D, A1→A6, A2→2D, A4→E3, A5→E3, A6→AC, A7→AC, A8→AC, A9→4C, AA→4C, AB→4C, AC→2D, AD→2D, AE→2D, AF→A6, B0→A6, B1→A6, B2→A6, B4→A6, B5→A6, B6→54, B7→54, B8→54, B9→A6, BA→A6, BB→A6, BC→2B, BD→2B, BE→2B",
}


def parse(text):
    pairs = {}
    for item in text.split(","):
        src, dst = item.strip().split("→")
        pairs[int(src, 16)] = int(dst, 16)
    return pairs


def single_byte(src, dst):
    deviations = parse(DEVIATIONS[(src, dst)])
    table = []
    for b in range(256):
        if b in deviations:
            table.append(deviations[b])
            continue
        # Outside the deviations every entry must be defined by the codecs.
        table.append(bytes([b]).decode(src).encode(dst)[0])
    return table


def base_letter(ch):
    special = {"Ø": "O", "ø": "o", "Đ": "D", "đ": "d", "Ħ": "H", "ħ": "h", "ı": "i", "Ł": "L", "ł": "l",
               "Ŧ": "T", "ŧ": "t", "ƀ": "b", "Ɓ": "B", "Ƈ": "C", "ƈ": "c", "Ɗ": "D", "Ƒ": "F", "Ɠ": "G",
               "Ɨ": "I", "Ƙ": "K", "ƙ": "k", "ƚ": "l", "Ɲ": "N", "ƞ": "n", "Ƥ": "P", "ƥ": "p", "ƫ": "t",
               "Ƭ": "T", "ƭ": "t", "Ʈ": "T", "Ʋ": "V", "Ƴ": "Y", "ƴ": "y", "Ƶ": "Z", "ƶ": "z"}
    if ch in special:
        return special[ch]
    decomposed = unicodedata.normalize("NFD", ch)
    if len(decomposed) > 1 and decomposed[0].isascii() and decomposed[0].isalpha():
        return decomposed[0]
    return None


# Look-alikes of this system's own choosing for characters that only some pages have.
QUOTES_AND_DASHES = {0x2018: "'", 0x2019: "'", 0x201A: "'", 0x201C: '"', 0x201D: '"', 0x201E: '"',
                     0x2013: "-", 0x2014: "-", 0x2022: "*", 0x2026: "."}
ISO_SIGNS = {"¡": "!", "¢": "c", "¤": "$", "¥": "Y", "¦": "|", "©": "C", "ª": "a", "«": "<", "®": "R",
             "²": "2", "³": "3", "·": ".", "¸": ",", "¹": "1", "º": "o", "»": ">", "™": "T"}
CONSOLE = [0x2190, 0x2191, 0x2192, 0x2193, 0x2194, 0x2195, 0x21A8, 0x221F, 0x25AC, 0x25B2, 0x25BA, 0x25BC,
           0x25C4, 0x25CB, 0x25D8, 0x25D9]
CONSOLE_BYTES = [0x1B, 0x18, 0x1A, 0x19, 0x1D, 0x12, 0x17, 0x1C, 0x16, 0x1E, 0x10, 0x1F, 0x11, 0x09, 0x08, 0x0A]
CONSOLE_SIGNS = {"«": "<", "»": ">", "®": "R", "±": "+", "©": "C", "¬": "-", "µ": "u", "§": "\x15", "¶": "\x14"}


def utf8_table(page_id):
    codec = CODECS[page_id]
    table = {}
    for cp in range(0x10000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        try:
            encoded = chr(cp).encode(codec)
        except UnicodeEncodeError:
            continue
        if len(encoded) == 1:
            table[cp] = encoded[0]

    def fill(cp, value):
        if cp not in table:
            table[cp] = ord(value) if isinstance(value, str) else value

    for cp in range(0xC0, 0x100):
        letter = base_letter(chr(cp))
        if letter:
            fill(cp, letter)
    for cp, value in QUOTES_AND_DASHES.items():
        fill(cp, value)
    if page_id == 16:
        for ch, value in {"Æ": "A", "æ": "a", "Ð": "D", **ISO_SIGNS}.items():
            fill(ord(ch), value)
    if page_id in (12, 13):
        for cp, value in zip(CONSOLE, CONSOLE_BYTES):
            fill(cp, value)
        for ch, value in CONSOLE_SIGNS.items():
            fill(ord(ch), value)
    if page_id == 4:
        for cp in range(0x95, 0x99):
            table[cp] = cp
        for cp, value in {0x203C: "!", 0x2190: "<", 0x2191: "^", 0x2192: ">", 0x2193: "v", 0x2194: "-",
                          0x2195: 0xA6, 0x21A8: 0xA6}.items():
            fill(cp, value)
    if page_id == 5:
        for cp in range(0x400, 0x500):
            try:
                fill(cp, chr(cp).encode("cp1251")[0])
            except UnicodeEncodeError:
                pass
        for cp in range(0x100, 0x200):
            letter = base_letter(chr(cp))
            if letter:
                fill(cp, letter)
        for ch in "ŒœŠšŽžŸƒ":
            table[ord(ch)] = ch.encode("cp1252")[0]
        for cp in range(0x80, 0xA0):
            table[cp] = cp if cp in (0x81, 0x8D, 0x8F, 0x90, 0x95, 0x96, 0x97, 0x9D) else 0x3F
    return table


def c_bytes(values):
    lines = []
    for i in range(0, len(values), 16):
        lines.append("    " + " ".join(f"0x{v:02X}," for v in values[i:i + 16]))
    return "\n".join(lines)


def main():
    out = ["// Generated by make_cp_tables.py from Python's codecs and the deviation lists there; do not edit.",
           '#include "cp_tables.h"', "", "namespace cp_tables {", ""]
    for page_id, name in NAMES.items():
        codec = CODECS[page_id]
        out.append(f"const uint8_t k1251To{name}[256] = {{\n{c_bytes(single_byte('cp1251', codec))}\n}};\n")
        out.append(f"const uint8_t k{name}To1251[256] = {{\n{c_bytes(single_byte(codec, 'cp1251'))}\n}};\n")
    out.append("namespace {\n")
    out.append(f"const uint8_t kUnknownPage[256] = {{\n{c_bytes([0x3F] * 256)}\n}};\n")
    indexes = []
    for page_id in CODECS:
        table = utf8_table(page_id)
        pages = []
        for high in range(256):
            values = [table.get(high * 256 + low, 0x3F) for low in range(256)]
            if all(v == 0x3F for v in values):
                pages.append("kUnknownPage")
                continue
            label = f"kPage{page_id}_{high:02X}"
            out.append(f"const uint8_t {label}[256] = {{\n{c_bytes(values)}\n}};\n")
            pages.append(label)
        indexes.append((page_id, pages))
    out.append("}  // namespace\n")
    for page_id, pages in indexes:
        body = "\n".join("    " + ", ".join(pages[i:i + 4]) + "," for i in range(0, 256, 4))
        out.append(f"const uint8_t* const kUtf8To{page_id}[256] = {{\n{body}\n}};\n")
    out.append("}  // namespace cp_tables")
    with open(sys.argv[1] if len(sys.argv) > 1 else "cp_tables.cpp", "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
