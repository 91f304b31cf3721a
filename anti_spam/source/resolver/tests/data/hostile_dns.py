#!/usr/bin/env python3
"""A DNS responder on 127.0.0.1 (UDP and TCP, one port) that answers with hostile packets.

The first label of the question picks the answer: "trunc" cuts a valid answer in the middle,
"garbled" claims more record data than it sends, "loop" points a name at itself, "txt60" sends
one TXT record of 60 strings of 255 bytes, "mx255" an MX whose exchange name is 320 characters
long. Answers over 512 bytes go over TCP (truncated over UDP).
"""
import socket
import struct
import sys
import threading


def encode_name(name):
    return b"".join(bytes([len(label)]) + label for label in name.split(b".")) + b"\0"


def long_name():
    return b".".join([b"a" * 63] * 5)


def parse_question(query):
    at = 12
    labels = []
    while at < len(query) and query[at] != 0:
        length = query[at]
        labels.append(query[at + 1:at + 1 + length])
        at += 1 + length
    qtype, qclass = struct.unpack(">HH", query[at + 1:at + 5])
    return labels, query[12:at + 5], qtype


def answer(query, tcp):
    labels, question, qtype = parse_question(query)
    kind = labels[0].decode(errors="replace") if labels else ""
    ident = query[:2]

    def packet(records, flags=0x8180, count=None):
        count = len(records) if count is None else count
        head = ident + struct.pack(">HHHHH", flags, 1, count, 0, 0)
        body = b"".join(b"\xc0\x0c" + struct.pack(">HHIH", qtype, 1, 60, len(r)) + r for r in records)
        return head + question + body

    if kind == "trunc":
        full = packet([bytes([192, 0, 2, 1])])
        return full[:len(full) - 6]
    if kind == "garbled":
        head = ident + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0)
        return head + question + b"\xc0\x0c" + struct.pack(">HHIH", qtype, 1, 60, 400) + b"\x01\x02"
    if kind == "loop":
        head = ident + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0)
        at = 12 + len(question)
        return head + question + struct.pack(">H", 0xC000 | at) + struct.pack(">HHIH", qtype, 1, 60, 4) + b"\x7f\0\0\2"
    if kind == "txt60":
        data = packet([b"".join(b"\xff" + bytes([65 + i % 26]) * 255 for i in range(60))])
    elif kind == "mx255":
        data = packet([struct.pack(">H", 10) + encode_name(long_name())])
    else:
        data = packet([], flags=0x8183)
    if len(data) > 512 and not tcp:
        return ident + struct.pack(">HHHHH", 0x8380, 1, 0, 0, 0) + question
    return data


def serve_tcp(listener):
    while True:
        conn, _ = listener.accept()
        with conn:
            try:
                while True:
                    size = conn.recv(2)
                    if len(size) < 2:
                        break
                    (length,) = struct.unpack(">H", size)
                    query = b""
                    while len(query) < length:
                        chunk = conn.recv(length - len(query))
                        if not chunk:
                            return
                        query += chunk
                    reply = answer(query, True)
                    conn.sendall(struct.pack(">H", len(reply)) + reply)
            except OSError:
                pass


def main():
    port = int(sys.argv[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    threading.Thread(target=serve_tcp, args=(listener,), daemon=True).start()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))
    while True:
        query, peer = udp.recvfrom(4096)
        try:
            udp.sendto(answer(query, False), peer)
        except (IndexError, struct.error):
            pass


if __name__ == "__main__":
    main()
