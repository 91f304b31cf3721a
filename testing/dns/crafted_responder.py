#!/usr/bin/env python3
"""A DNS responder that answers each query by the first label of its name with a crafted,
mostly hostile, message: the far end of the stub resolvers' hostile-answer tests.

    crafted_responder.py <address> <port> <ready port>

It serves UDP on <address>:<port> and binds 127.0.0.1:<ready port> once it is ready.
First labels: ok (one A record 192.0.2.99), loop (a compression loop), outside (a pointer past
the end), trailing (a byte after the records), big (600 bytes), short (5 bytes), tc (TC with an
answer), tcempty (TC without answers), wrongid, wrongsource (from another port), refused,
servfail, formerr, notimp, rcode9, nxdomain, empty (NOERROR without answers), silent."""
import signal
import socket
import struct
import sys


def question_end(query):
    at = 12
    while at < len(query) and query[at] != 0:
        at += 1 + query[at]
    return at + 5


def first_label(query):
    if len(query) < 13:
        return ""
    n = query[12]
    return query[13:13 + n].decode("ascii", "replace").lower()


def answer(query, rcode=0, records=(), flags=0x8180, ancount=None):
    qend = question_end(query)
    count = len(records) if ancount is None else ancount
    header = struct.pack(">HHHHHH", struct.unpack(">H", query[:2])[0], flags | rcode, 1, count, 0, 0)
    return header + query[12:qend] + b"".join(records)


A_RECORD = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([192, 0, 2, 99])


def craft(query):
    kind = first_label(query)
    if kind == "silent":
        return None
    if kind == "loop":
        qend = question_end(query)
        return answer(query, records=[struct.pack(">H", 0xC000 | qend) + struct.pack(">HHIH", 1, 1, 60, 4) + b"\1\2\3\4"])
    if kind == "outside":
        return answer(query, records=[b"\xc3\xff" + struct.pack(">HHIH", 1, 1, 60, 4) + b"\1\2\3\4"])
    if kind == "trailing":
        return answer(query, records=[A_RECORD]) + b"\0"
    if kind == "big":
        return answer(query, records=[A_RECORD] * 38)
    if kind == "short":
        return query[:5]
    if kind == "tc":
        return answer(query, records=[A_RECORD], flags=0x8380)
    if kind == "tcempty":
        return answer(query, flags=0x8380)
    if kind == "wrongid":
        message = bytearray(answer(query, records=[A_RECORD]))
        message[1] ^= 1
        return bytes(message)
    codes = {"formerr": 1, "servfail": 2, "nxdomain": 3, "notimp": 4, "refused": 5, "rcode9": 9}
    if kind in codes:
        return answer(query, rcode=codes[kind])
    if kind == "empty":
        return answer(query)
    return answer(query, records=[A_RECORD])


def main():
    address, port, ready_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, port))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((address, 0))
    ready = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ready.bind(("127.0.0.1", ready_port))
    while True:
        query, peer = server.recvfrom(4096)
        reply = craft(query)
        if reply is not None:
            (other if first_label(query) == "wrongsource" else server).sendto(reply, peer)


if __name__ == "__main__":
    main()
