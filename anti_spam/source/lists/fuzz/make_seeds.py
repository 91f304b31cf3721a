#!/usr/bin/env python3
"""Writes the seed data areas of the user-list fuzz target (kind byte, piece count, data area).
Compiled patterns come from this machine's PCRE through ctypes, as the lists store them."""
import ctypes
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'seeds', 'user_lists')
pcre = ctypes.CDLL('libpcre.so.3')
pcre.pcre_compile.restype = ctypes.c_void_p
pcre.pcre_compile.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_char_p),
                              ctypes.POINTER(ctypes.c_int), ctypes.c_void_p]
pcre.pcre_fullinfo.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
UTF8, CASELESS, INFO_SIZE = 0x800, 0x1, 1


def compiled(pattern, options):
    error, offset = ctypes.c_char_p(), ctypes.c_int()
    re = pcre.pcre_compile(pattern, options | UTF8, ctypes.byref(error), ctypes.byref(offset), None)
    size = ctypes.c_size_t()
    pcre.pcre_fullinfo(re, None, INFO_SIZE, ctypes.byref(size))
    return ctypes.string_at(re, size.value)


def records(patterns):
    out = b''
    for pattern, weight in patterns:
        code = compiled(pattern, CASELESS)
        out += struct.pack('<I', len(code)) + code + struct.pack('<I', 0) + struct.pack('<HI', weight, len(pattern)) + pattern
    return struct.pack('<I', 40 + 4 + len(out)) + out


def node(bits, key, prefix, child0, child1, parent, entry):
    return struct.pack('<B4sBIIIB', bits, bytes(key), prefix, child0, child1, parent, entry)


def write(name, kind, pieces, area):
    with open(os.path.join(here, name), 'wb') as f:
        f.write(bytes([kind, pieces]) + area)


os.makedirs(here, exist_ok=True)
# 10.0.0.0/8 at 44 with 10.1.0.0/16 at 63 on its bit-0 side.
write('ip', 0, 3, struct.pack('<I', 44) + node(8, [10, 0, 0, 0], 8, 63, 0, 0, 1) + node(16, [10, 1, 0, 0], 16, 0, 0, 44, 1))
zones = b''.join(struct.pack('<II', w, len(z)) + z + b'\0' for z, w in [(b'bl.example.test', 5), (b'x.test', 7)])
write('dnsbl', 1, 3, zones)
write('phrase', 2, 3, records([(b'buy.*now', 60), (b'a\\.b', 50)]))
write('email', 4, 3, records([(b'^(\\S*@example\\.test)$', 100)]) + struct.pack('<I', 0))
