#!/usr/bin/env python3
"""Independent writer and reader of the list blocks, for the tests.

ipblock          entries on stdin, one a line -> address block as hex
ipcontains E Q   entry file E, query file Q   -> one 0/1 a query, by the ipaddress module
nameblock        hex-encoded texts on stdin   -> name block as hex
solid TAG PIECES hex data area on stdin       -> user-list block (header, digest) as hex
dnsbl            "zone weight" lines on stdin -> DNSBL user-list block as hex
iptrie           hex IP user-list block       -> its entries as networks, sorted, one a line,
                                                after checking every link of the trie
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


def iptrie(block):
    total, offset = struct.unpack('>II', block[5:13])
    root, = struct.unpack('<I', block[offset:offset + 4])
    entries = []

    def walk(at, parent, parent_bits):
        bits, key, prefix, child0, child1, up, entry = struct.unpack('<B4sBIIIB', block[at:at + 19])
        assert at + 19 <= total and up == parent and bits > parent_bits, 'bad node at %d' % at
        if entry:
            assert prefix == bits, 'entry prefix at %d' % at
            entries.append(ipaddress.IPv4Network((key, bits), strict=False))
        for side, child in ((0, child0), (1, child1)):
            if child:
                # The child's key agrees with this node's on its bits and takes the side's bit next.
                ckey = block[child + 1:child + 5]
                cnet = ipaddress.IPv4Network((ckey, bits), strict=False)
                assert bits == 0 or cnet == ipaddress.IPv4Network((key, bits), strict=False), 'key at %d' % child
                assert (int.from_bytes(ckey, 'big') >> (31 - bits)) & 1 == side, 'side at %d' % child
                walk(child, at, bits)

    if root:
        walk(root, 0, -1)
    return ''.join('%s\n' % n for n in sorted(entries))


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
    elif mode == 'dnsbl':
        records = b''
        for line in lines:
            zone, weight = line.split()
            records += struct.pack('<II', int(weight), len(zone)) + zone.encode() + b'\0'
        sys.stdout.write(solid(0x306C7376, len(lines) + 1, records).hex())
    elif mode == 'iptrie':
        sys.stdout.write(iptrie(bytes.fromhex(lines[0])))
    elif mode == 'header':
        sys.stdout.write(header(bytes.fromhex(lines[0])))


main()
