#!/usr/bin/python3
"""Emulator of a first-generation cloud checksum server: authenticated UDP on 127.0.0.1.

A stand-in for tests only. Every datagram's authenticator is checked with MD5 over a 32-byte key
and everything before the authenticator; the key is the script's "password" padded with zero
bytes, or, without a password, the datagram's own first 8 bytes followed by 24 zero bytes.

Each datagram is logged as one line of space-separated key=value fields, flushed before any reply:
time (seconds, float), attempt, op, opnum, pid, hostid, length, auth (1 or 0), kinds (the record
kinds of a QUERY, REPORT, DEL or NOTIFY body, comma-separated), value (of REPORT and NOTIFY) and,
for NOTIFY records of kind 15, info=version:first:last:start:sent:retransmissions per record,
joined with ";".

Script (JSON, re-read whenever its file changes), every key optional:
  "password"       the sender password the key is made of
  "verdict"        the reply value of QUERY, REPORT and DEL (default 0x0364)
  "delay_ms"       a wait before each reply
  "silent"         true: never reply
  "bad_auth"       true: replies carry a wrong authenticator
  "opcode"         the reply's operation code instead of the request's + 127
  "reply_attempt"  reply only to datagrams with this attempt number
  "attempt_byte"   the reply's attempt number instead of the request's
NOTIFY is never answered.
"""

import argparse
import hashlib
import json
import os
import socket
import struct
import time

HEADER = 24
AUTH = 16
NOTIFY = 5
WITH_VALUE = (3, 5)
WITH_RECORDS = (2, 3, 4, 5)


def key_of(password, datagram):
    if password:
        return password.encode()[:32].ljust(32, b"\0")
    return datagram[:8] + b"\0" * 24


def authenticator(password, datagram):
    return hashlib.md5(key_of(password, datagram) + datagram).digest()


class Script:
    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.values = {}

    def current(self):
        try:
            info = os.stat(self.path)
            stamp = (info.st_ino, info.st_mtime_ns)
        except OSError:
            return self.values
        if stamp != self.stamp:
            try:
                with open(self.path, encoding="utf-8") as f:
                    self.values = json.load(f)
                self.stamp = stamp
            except (OSError, ValueError):
                pass
        return self.values


def decode_body(op, body):
    """The record kinds, the carried value and the kind-15 records of a request body."""
    fields = {}
    lead = 2 if op in WITH_VALUE else 0
    if op not in WITH_RECORDS or len(body) < lead:
        return fields
    if lead:
        fields["value"] = str(struct.unpack(">H", body[:2])[0])
    # n kinds, padding to a multiple of 4, n digests: the one n that fits the length.
    count = None
    for n in range(1, len(body) // 17 + 1):
        padded = (lead + n + 3) // 4 * 4
        if padded + 16 * n == len(body):
            count = n
            break
    if count is None:
        return fields
    padded = (lead + count + 3) // 4 * 4
    kinds = list(body[lead:lead + count])
    fields["kinds"] = ",".join(str(k) for k in kinds)
    infos = []
    for i, kind in enumerate(kinds):
        if kind != 15:
            continue
        record = body[padded + 16 * i:padded + 16 * (i + 1)]
        version, first, last, start, sent, retrans = struct.unpack(">HBBIII", record)
        infos.append("%d:%d:%d:%d:%d:%d" % (version, first, last, start, sent, retrans))
    if infos:
        fields["info"] = ";".join(infos)
    return fields


def serve(port, log_path, script_path):
    script = Script(script_path)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    with open(log_path, "a", encoding="utf-8") as log:
        while True:
            datagram, peer = sock.recvfrom(65535)
            values = script.current()
            password = values.get("password", "")
            if len(datagram) < HEADER + AUTH:
                log.write("time=%.6f length=%d short=1\n" % (time.time(), len(datagram)))
                log.flush()
                continue
            signed = datagram[:-AUTH]
            good = authenticator(password, signed) == datagram[-AUTH:]
            opnum, pid, hostid = struct.unpack("<III", datagram[8:20])
            attempt, op = datagram[20], datagram[21]
            fields = {"time": "%.6f" % time.time(), "attempt": str(attempt), "op": str(op), "opnum": str(opnum),
                      "pid": str(pid), "hostid": str(hostid), "length": str(len(datagram)),
                      "auth": "1" if good else "0"}
            fields.update(decode_body(op, datagram[HEADER:-AUTH]))
            log.write(" ".join("%s=%s" % item for item in fields.items()) + "\n")
            log.flush()
            if not good or op == NOTIFY or values.get("silent"):
                continue
            if "reply_attempt" in values and attempt != values["reply_attempt"]:
                continue
            if values.get("delay_ms"):
                time.sleep(values["delay_ms"] / 1000.0)
            body = b""
            if op in (2, 3, 4):
                body = struct.pack(">H", values.get("verdict", 0x0364) & 0xFFFF)
            reply = bytearray(datagram[:HEADER])
            struct.pack_into(">H", reply, 4, HEADER + len(body) + AUTH)
            reply[20] = values.get("attempt_byte", attempt) & 0xFF
            reply[21] = values.get("opcode", op + 127) & 0xFF
            reply[22:24] = b"\0\0"
            reply = bytes(reply) + body
            tag = authenticator(password, reply)
            if values.get("bad_auth"):
                tag = bytes(b ^ 0xFF for b in tag)
            sock.sendto(reply + tag, peer)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script", required=True)
    args = parser.parse_args()
    try:
        serve(args.port, args.log, args.script)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
