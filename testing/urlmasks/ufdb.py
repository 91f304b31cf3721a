#!/usr/bin/env python3
"""Independent writer of "UFDB" URL-masks base files, for tests, fuzz seeds and benchmarks.

Usage: ufdb.py OUTDIR < layouts.json     writes OUTDIR/<i>.ufdb for each layout of the list
       ufdb.py --sections OUTDIR < layouts.json
                                       the same bases in the sections form of the section fuzz
                                       target: 8 counts and 8 sizes (u32), then the 8 sections
       ufdb.py --fold TEXT             prints the 64-bit URL key of TEXT in hexadecimal

A layout is an object; every key is optional:
  categories        list of records, each a list of [first, second] entries; when absent and
                    an item takes a link, the one record [(0, 0)]
  words             keywords (text, written as UTF-16LE with a zero unit each)
  word_links        record index per word (default 0)
  word_hashes       number of word hashes
  word_hash_links   record index per word hash (default 0)
  black_urls        masks (text; each character below 256 is one byte)
  black_url_links   record index per black mask (default 0)
  black_hashes      hashes: numbers, or texts whose key is folded from their MD5
  black_hash_links  record index per black hash (default 0)
  white_urls, white_hashes
  synthetic         {"black_hashes": n, "black_urls": n, "white_urls": n, "words": n,
                     "categories": n}: generated content added to the above
  order             section names in file order (default the header's order)
Damage, for the hostile cases:
  magic, version    header values
  header            {"<section>.<offset|size|count>": value} written over the computed header
  link_values       {"<index>": value}: the raw value of a link of the links section
  no_terminator     section names ("words", "black_urls", "white_urls") whose last terminator is cut
  raw               {"<section>": "hex"}: the section's bytes (counts stay as computed or given)
  gap               bytes of zeros before every section
  truncate          cut the file to this length
  append            bytes of zeros added at the end
"""
import hashlib
import json
import os
import struct
import sys

SECTIONS = ["categories", "words", "word_hashes", "black_urls", "black_url_hashes",
            "white_urls", "white_url_hashes", "links"]
HASH_SECTIONS = {"word_hashes", "black_url_hashes", "white_url_hashes"}


def fold(text):
    """The URL key: (D xor B) << 32 | (C xor A) over the digest's little-endian words."""
    a, b, c, d = struct.unpack("<4I", hashlib.md5(text.encode("utf-8")).digest())
    return (d ^ b) << 32 | (c ^ a)


def hash_value(item):
    return fold(item) if isinstance(item, str) else int(item) & 0xFFFFFFFFFFFFFFFF


def mask_bytes(masks):
    return b"".join(m.encode("latin-1") + b"\0" for m in masks)


def word_bytes(words):
    return b"".join(w.encode("utf-16-le", "surrogatepass") + b"\0\0" for w in words)


def add_synthetic(layout):
    syn = layout.get("synthetic")
    if not syn:
        return
    n = syn.get("categories", 0)
    if n:
        layout.setdefault("categories", []).extend([[i % 256, i // 256 % 256]] for i in range(n))
    records = max(1, len(layout.get("categories", [])))
    n = syn.get("black_hashes", 0)
    if n:
        layout.setdefault("black_hashes", []).extend((i * 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF for i in range(n))
        layout.setdefault("black_hash_links", []).extend(i % records for i in range(n))
    n = syn.get("black_urls", 0)
    if n:
        layout.setdefault("black_urls", []).extend(
            "h%d.example%d.test/p%d/*" % (i, i % 97, i % 13) for i in range(n))
        layout.setdefault("black_url_links", []).extend(i % records for i in range(n))
    n = syn.get("white_urls", 0)
    if n:
        layout.setdefault("white_urls", []).extend("*.w%d.test" % i for i in range(n))
    n = syn.get("words", 0)
    if n:
        layout.setdefault("words", []).extend("kw%dx%d" % (i, i * 7919 % 1000) for i in range(n))
        layout.setdefault("word_links", []).extend(i % records for i in range(n))


def build(layout):
    add_synthetic(layout)
    linked = ("words", "word_hashes", "black_urls", "black_hashes")
    if "categories" not in layout and any(layout.get(k) for k in linked):
        layout["categories"] = [[[0, 0]]]
    records = layout.get("categories", [])
    cat = bytearray()
    starts = []
    for rec in records:
        starts.append(len(cat))
        cat.append(len(rec) & 0xFF)
        for first, second in rec:
            cat += bytes([first, second])

    def offsets(key, count):
        links = layout.get(key, [])
        vals = []
        for i in range(count):
            r = links[i] if i < len(links) else 0
            vals.append(starts[r] if r < len(starts) else r)
        return vals

    words = layout.get("words", [])
    black = layout.get("black_urls", [])
    white = layout.get("white_urls", [])
    bh = [hash_value(h) for h in layout.get("black_hashes", [])]
    wh = [hash_value(h) for h in layout.get("white_hashes", [])]
    nwh = layout.get("word_hashes", 0)
    links = (offsets("word_links", len(words)) + offsets("word_hash_links", nwh)
             + offsets("black_url_links", len(black)) + offsets("black_hash_links", len(bh)))
    for index, value in layout.get("link_values", {}).items():
        links[int(index)] = value
    body = {
        "categories": bytes(cat),
        "words": word_bytes(words),
        "word_hashes": b"".join(struct.pack("<Q", i) for i in range(nwh)),
        "black_urls": mask_bytes(black),
        "black_url_hashes": b"".join(struct.pack("<Q", h) for h in bh),
        "white_urls": mask_bytes(white),
        "white_url_hashes": b"".join(struct.pack("<Q", h) for h in wh),
        "links": b"".join(struct.pack("<H", v & 0xFFFF) for v in links),
    }
    counts = {"categories": len(records), "words": len(words), "black_urls": len(black),
              "white_urls": len(white), "links": len(links)}
    for name in layout.get("no_terminator", []):
        unit = 2 if name == "words" else 1
        body[name] = body[name][:-unit]
    for name, text in layout.get("raw", {}).items():
        body[name] = bytes.fromhex(text)

    out = bytearray(92)
    place = {}
    gap = layout.get("gap", 0)
    for name in layout.get("order", SECTIONS):
        out += bytes(gap)
        place[name] = len(out)
        out += body[name]
    fields = [layout.get("magic", 0x42444655), layout.get("version", 0x00010000)]
    header = {}
    for name in SECTIONS:
        header[name + ".offset"] = place.get(name, 0)
        header[name + ".size"] = len(body[name])
        header[name + ".count"] = counts.get(name, 0)
    header.update(layout.get("header", {}))
    for name in SECTIONS:
        fields += [header[name + ".offset"], header[name + ".size"]]
        if name not in HASH_SECTIONS:
            fields.append(header[name + ".count"])
    out[0:92] = struct.pack("<23I", *[f & 0xFFFFFFFF for f in fields])
    out += bytes(layout.get("append", 0))
    if "truncate" in layout:
        del out[layout["truncate"]:]
    return bytes(out)


def sections_form(data):
    fields = struct.unpack_from("<23I", data)
    counts, sizes, bodies = [], [], b""
    at = 2
    for name in SECTIONS:
        offset, size = fields[at], fields[at + 1]
        at += 2
        count = size // 8
        if name not in HASH_SECTIONS:
            count = fields[at]
            at += 1
        counts.append(count)
        sizes.append(size)
        bodies += data[offset:offset + size]
    return struct.pack("<16I", *(counts + sizes)) + bodies


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--fold":
        print("%016x" % fold(sys.argv[2]))
        return
    form = None
    if len(sys.argv) == 3 and sys.argv[1] == "--sections":
        form = sections_form
        del sys.argv[1]
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    layouts = json.load(sys.stdin)
    for i, layout in enumerate(layouts):
        data = build(layout)
        if form:
            data = form(data)
        tmp = os.path.join(sys.argv[1], "%d.ufdb.tmp" % i)
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, os.path.join(sys.argv[1], "%d.ufdb" % i))


if __name__ == "__main__":
    main()
