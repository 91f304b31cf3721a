#!/usr/bin/env python3
"""Independent writer and reader of the list blocks, for the tests.

ipblock          entries on stdin, one a line -> address block as hex
ipcontains E Q   entry file E, query file Q   -> one 0/1 a query, by the ipaddress module
nameblock        hex-encoded texts on stdin   -> name block as hex
solid TAG PIECES hex data area on stdin       -> user-list block (header, digest) as hex
header           hex block on stdin           -> the header fields, one "name value" a line
"""
import hashlib
import ipaddress
import struct
import sys


def parse(entry):
    address, _, prefix = entry.partition('/')
    return int(ipaddress.IPv4Address(address)), int(prefix) if prefix else 32


def interval(address, prefix):
    net = ipaddress.IPv4Network((address, prefix), strict=False)
    return int(net.network_address), int(net.broadcast_address)


def ipblock(entries):
    singles, ranges = set(), []
    for entry in entries:
        address, prefix = parse(entry)
        if prefix == 32:
            singles.add(address)
        else:
            ranges.append((interval(address, prefix)[0], prefix, address))
    kept = []
    for first, prefix, address in sorted(ranges):
        if kept and first <= interval(kept[-1][1], kept[-1][0])[1]:
            continue  # inside a range already kept
        kept.append((prefix, address))
    out = struct.pack('<QQ', len(singles), len(kept))
    out += b''.join(struct.pack('<I', a) for a in sorted(singles))
    out += b''.join(struct.pack('<IB', a, p) for p, a in kept)
    return out


def ipcontains(entries, queries):
    nets = [ipaddress.IPv4Network(e, strict=False) for e in entries]
    return ''.join('1' if any(ipaddress.IPv4Address(q) in n for n in nets) else '0' for q in queries)


def nameblock(texts):
    return b''.join(t + b'\0' for t in sorted(set(texts)))


def solid(tag, pieces, data):
    total = 40 + len(data)
    header = struct.pack('>IBIII', tag, 3, total, 40, pieces) + b'\1\1' + hashlib.md5(data).digest()
    return header + b'\0' * 5 + data


def header(block):
    tag, version, total, offset, pieces = struct.unpack('>IBIII', block[:17])
    fields = {'tag': tag, 'version': version, 'total': total, 'offset': offset, 'pieces': pieces,
              'flag17': block[17], 'flag18': block[18], 'digest': block[19:35].hex(),
              'digest_ok': int(hashlib.md5(block[offset:total]).digest() == block[19:35]),
              'zeros': int(block[35:40] == b'\0' * 5)}
    return ''.join('%s %s\n' % item for item in fields.items())


def main():
    mode = sys.argv[1]
    lines = [line for line in sys.stdin.read().split('\n') if line]
    if mode == 'ipblock':
        sys.stdout.write(ipblock(lines).hex())
    elif mode == 'ipcontains':
        entries = open(sys.argv[2]).read().split()
        queries = open(sys.argv[3]).read().split()
        sys.stdout.write(ipcontains(entries, queries))
    elif mode == 'nameblock':
        sys.stdout.write(nameblock([bytes.fromhex(line) if line != '-' else b'' for line in lines]).hex())
    elif mode == 'solid':
        data = bytes.fromhex(lines[0]) if lines else b''
        sys.stdout.write(solid(int(sys.argv[2], 0), int(sys.argv[3]), data).hex())
    elif mode == 'header':
        sys.stdout.write(header(bytes.fromhex(lines[0])))


main()
