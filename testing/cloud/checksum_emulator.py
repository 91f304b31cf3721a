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

With "generation": 2 in the script it is a second-generation server instead: the trailer is MD5
over the 32-byte password field (the password padded with zero bytes) or, without a password, the
packet's own first 16 bytes, followed by the packet without its trailer. Its log lines carry time,
attempt, opnum, hostid, kind, sets, length, trailer (1 or 0), port (the sender's) and nh (the hash
counts of the sets, comma-separated). Every set is answered with its cluster; further keys:
  "clusters"       per set, {"clid", "dist", "flags", "clnum", "status"}; by default clid is the
                   set's first hash, status 2 and the other fields 0
  "expand"         true: every result carries FL_CLUST_EXP_HASHES and the set's hashes
  "status"         the reply's status byte (an error status sends no results)
  "host_id"        the reply's host id instead of the echoed one
  "attempt_add"    added to the echoed attempt
  "other_port"     true: the reply leaves from another port
  "cut"            bytes taken off the end of the results (the length field follows)
  "silent", "delay_ms", "reply_attempt" as above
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


GEN2_HEADER = 48
FL_CLUST_EXP_HASHES = 2


def trailer2(password, packet):
    key = password.encode()[:31].ljust(32, b"\0") if password else packet[:16]
    return hashlib.md5(key + packet[:-AUTH]).digest()


def sets_of(packet):
    """(nh, flags, hashes) of every set of a second-generation request."""
    sets = []
    at = GEN2_HEADER
    for _ in range(packet[17]):
        if at + 8 > len(packet) - AUTH:
            break
        nh = packet[at]
        hashes = struct.unpack(">%dI" % nh, packet[at + 8:at + 8 + 4 * nh])
        sets.append((nh, packet[at + 1], hashes))
        at += 8 + 4 * nh
    return sets


def serve2(sock, other, packet, peer, values, log):
    password = values.get("password", "")
    good = len(packet) >= GEN2_HEADER + AUTH and trailer2(password, packet) == packet[-AUTH:]
    sets = sets_of(packet) if good else []
    fields = {"time": "%.6f" % time.time(), "attempt": str(packet[7] if len(packet) > 7 else -1),
              "opnum": str(struct.unpack(">I", packet[8:12])[0] if len(packet) >= 12 else 0),
              "hostid": str(struct.unpack("<I", packet[12:16])[0] if len(packet) >= 16 else 0),
              "kind": str(packet[16] if len(packet) > 16 else 0), "sets": str(len(sets)),
              "length": str(len(packet)), "trailer": "1" if good else "0", "port": str(peer[1]),
              "nh": ",".join(str(nh) for nh, _, _ in sets) or "-"}
    log.write(" ".join("%s=%s" % item for item in fields.items()) + "\n")
    log.flush()
    if not good or values.get("silent"):
        return
    if "reply_attempt" in values and packet[7] != values["reply_attempt"]:
        return
    if values.get("delay_ms"):
        time.sleep(values["delay_ms"] / 1000.0)
    status = values.get("status", 0) & 0xFF
    body = b""
    if status == 0:
        clusters = values.get("clusters", [])
        for i, (nh, flags, hashes) in enumerate(sets):
            cluster = clusters[i] if i < len(clusters) else {}
            result_flags = cluster.get("flags", 0) | (FL_CLUST_EXP_HASHES if values.get("expand") else 0)
            body += struct.pack(">BBH4xIIIIHHHBBI", nh, flags, nh, cluster.get("clid", hashes[0] if hashes else 0),
                                cluster.get("dist", 0), result_flags, cluster.get("clnum", 0), 0, 0, 0,
                                cluster.get("status", 2), 0, 0)
            if result_flags & FL_CLUST_EXP_HASHES:
                body += struct.pack(">%dI" % nh, *hashes)
    if values.get("cut"):
        body = body[:max(0, len(body) - values["cut"])]
    reply = bytearray(packet[:GEN2_HEADER])
    struct.pack_into(">H", reply, 4, GEN2_HEADER + len(body) + AUTH)
    reply[7] = (packet[7] + values.get("attempt_add", 0)) & 0xFF
    if "host_id" in values:
        struct.pack_into("<I", reply, 12, values["host_id"] & 0xFFFFFFFF)
    reply[16] = status
    reply[17] = max(len(sets), 1)
    reply[20:GEN2_HEADER] = bytes(GEN2_HEADER - 20)
    reply = bytes(reply) + body + bytes(AUTH)
    reply = reply[:-AUTH] + trailer2(password, reply)
    (other if values.get("other_port") else sock).sendto(reply, peer)


def serve(port, log_path, script_path):
    script = Script(script_path)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    with open(log_path, "a", encoding="utf-8") as log:
        while True:
            datagram, peer = sock.recvfrom(65535)
            values = script.current()
            if values.get("generation") == 2:
                serve2(sock, other, datagram, peer, values, log)
                continue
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
