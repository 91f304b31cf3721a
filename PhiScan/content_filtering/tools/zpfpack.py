#!/usr/bin/env python3
"""Packs files into the anti-phishing database container, or lists one.

  zpfpack.py -o OUT [options] NAME=FILE ...   entries in the order given
  zpfpack.py --list FILE                      names, sizes and sums; exit 1 when a sum is wrong

Layout (little-endian): 3 leading bytes, u32 total length L, u32 CRC-32 of bytes [11, L),
u32 count N, N u32 header positions relative to the end of that table, then per entry a header
(u64 size, u64 absolute data offset, u32 CRC-32 of the data, u16 name length, name) and its data.
The damage switches exist so that tests can make broken containers with an independent writer.
"""
import argparse
import struct
import sys
import zlib


def pack(entries, lead=b"\0\0\0", bad_crc=()):
    """entries: list of (name bytes, data bytes). Returns the container bytes."""
    count = len(entries)
    table_end = 15 + 4 * count
    headers_size = sum(22 + len(name) for name, _ in entries)
    data_at = table_end + headers_size
    table, headers, blobs = [], [], []
    header_at = 0
    for name, data in entries:
        crc = zlib.crc32(data)
        if name in bad_crc:
            crc ^= 0xFFFFFFFF
        table.append(struct.pack("<I", header_at))
        headers.append(struct.pack("<QQIH", len(data), data_at, crc, len(name)) + name)
        header_at += 22 + len(name)
        data_at += len(data)
        blobs.append(data)
    body = struct.pack("<I", count) + b"".join(table) + b"".join(headers) + b"".join(blobs)
    length = 11 + len(body)
    return lead + struct.pack("<II", length, zlib.crc32(body)) + body


def read_entries(blob):
    """The container's entries as (name, data, data sum ok); raises ValueError on a bad outer sum."""
    if len(blob) < 15:
        raise ValueError("container too short")
    length, control, count = struct.unpack_from("<III", blob, 3)
    if length > len(blob) or zlib.crc32(blob[11:length]) != control:
        raise ValueError("control sum is invalid")
    table_end = 15 + 4 * count
    out = []
    for i in range(count):
        (position,) = struct.unpack_from("<I", blob, 15 + 4 * i)
        at = (table_end + position) & 0xFFFFFFFF
        size, offset, crc, name_length = struct.unpack_from("<QQIH", blob, at)
        name = blob[at + 22:at + 22 + name_length]
        data = blob[offset:offset + size]
        out.append((name, data, zlib.crc32(data) == crc))
    return out


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pairs", nargs="*", metavar="NAME=FILE")
    parser.add_argument("-o", "--output")
    parser.add_argument("--list", metavar="FILE", help="read a container back and check both sums")
    parser.add_argument("--lead", default="000000", help="the three leading bytes, in hexadecimal")
    parser.add_argument("--allow-duplicate", action="store_true", help="accept a name given twice")
    parser.add_argument("--empty", action="append", default=[], metavar="NAME", help="add a size-0 entry")
    parser.add_argument("--bad-crc", action="append", default=[], metavar="NAME",
                        help="write a wrong data sum for this entry (the outer sum stays right)")
    parser.add_argument("--utf32", action="append", default=[], metavar="NAME",
                        help="convert this entry's file from UTF-8 to UTF-32BE")
    args = parser.parse_args(argv)

    if args.list:
        with open(args.list, "rb") as f:
            blob = f.read()
        try:
            entries = read_entries(blob)
        except (ValueError, struct.error) as e:
            print(f"{args.list}: {e}", file=sys.stderr)
            return 1
        ok = True
        for name, data, good in entries:
            print(f"{name.decode('utf-8', 'backslashreplace')}\t{len(data)}\t{'ok' if good else 'BAD CRC'}")
            ok = ok and good
        return 0 if ok else 1

    if not args.output:
        parser.error("-o is required when packing")
    lead = bytes.fromhex(args.lead)
    if len(lead) != 3:
        parser.error("--lead takes exactly three bytes")
    utf32 = {n.encode() for n in args.utf32}
    entries = []
    for pair in args.pairs:
        name, sep, path = pair.partition("=")
        if not sep or not name:
            parser.error(f"not NAME=FILE: {pair}")
        with open(path, "rb") as f:
            data = f.read()
        if name.encode() in utf32:
            data = data.decode("utf-8").encode("utf-32-be")
        entries.append((name.encode(), data))
    entries += [(n.encode(), b"") for n in args.empty]
    names = [n for n, _ in entries]
    if len(set(names)) != len(names) and not args.allow_duplicate:
        parser.error("a name is given twice (use --allow-duplicate)")
    with open(args.output, "wb") as f:
        f.write(pack(entries, lead, {n.encode() for n in args.bad_crc}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
