#!/usr/bin/python3
"""Emulator of the cloud reputation service over the loopback framing (platform/cloud_loopback).

A stand-in for tests only: it binds 127.0.0.1, serves one exchange per connection, one thread per
connection, and writes one JSON line per exchange to its log, flushed before the answer goes out.

Script (JSON): {"rules": [rule, ...]}. A rule matches on "service", "prefix" (hex of the payload's
start) and "item" (the name of an item the decoded packet holds); "times" limits it to its first n
matches. Its "action" is one of: {"answer": hex}, {"empty": true}, {"garbage": n},
{"cut_answer": k, "answer": hex} (the answer's first k bytes in a whole frame), {"cut_frame": true}
(a header announcing more than is sent), {"announce": n} (a header announcing n bytes, no payload),
{"close": true}, {"silence": true} (nothing until the client goes), {"response2": [item, ...]}
with items {"answer_strings": {key: value}} or {"blobs": [hex, ...]}; any action may carry
"delay_ms". Without a matching rule, a "vex" request gets a response2 with no items and a
notification an empty answer. "emulator-control" replaces the script with its payload.

Reputation requests ("vex" payloads that begin 01 00 00 FF, packet alternative 7) are logged entry
by entry, with the address a reversed dotted quad names. They are answered with packet
alternative 8 unless a rule says otherwise; {"reputation": true} asks for that answer explicitly,
so that "cut_answer" and "delay_ms" apply to it. The script's "reputation" maps an address or an
entry to {"verdict": n, "answers": [text, ...]}: the answer's verdict is that of the first scripted
entry in request order (else 6), and it holds one part per entry with the entry's verdict (6 when
unscripted) and its answers (by default the entry), or no parts when "reputation_parts" is false.

URL-reputation requests (one URL per line) are logged with their "urls" and answered with one line
per URL, "<verdict> <ttl>[ <flags>]", from the script's "urls", which maps a URL to that line's text
(unscripted: "0 0", no verdict); a rule on the service "url-reputation" (garbage, silence, delay,
...) takes precedence, and {"url_reputation": true} asks for the scripted answer explicitly.
"""

import argparse
import json
import os
import socket
import socketserver
import threading
import time

MAGIC = b"VXC1"
MAX_PAYLOAD = 16 * 1024 * 1024
VEX_HEADER = b"\x06\x01\x01"
REPUTE_HEADER = b"\x01\x00\x00\xff"
NOT_DETECTED = 6


class Truncated(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def varint(self):
        value = 0
        shift = 0
        for count in range(11):
            if self.pos >= len(self.data):
                raise Truncated()
            byte = self.data[self.pos]
            self.pos += 1
            if shift < 64:
                value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value & 0xFFFFFFFFFFFFFFFF
        raise ValueError("varint too long")

    def take(self, n):
        if self.pos + n > len(self.data):
            raise Truncated()
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk


def signed(value):
    return value - (1 << 64) if value >= 1 << 63 else value


# Value kinds of the record tables: a kind decodes from a Reader.
def k_uint(r):
    return r.varint()


def k_int(r):
    return signed(r.varint())


def k_string(r):
    return r.take(r.varint()).decode("latin-1")


def k_octets(r):
    return r.take(r.varint()).hex()


def k_md5(r):
    return r.take(16).hex()


def seq(kind):
    def decode(r):
        return [kind(r) for _ in range(r.varint())]
    return decode


def k_map(r):
    out = {}
    for _ in range(r.varint()):
        key = k_string(r)
        out[key] = k_string(r)
    return out


def record(*fields):
    def decode(r):
        return {name: kind(r) for name, kind in fields}
    return decode


def choice(table):
    """Returns {name: value}; an unknown number is skipped by its length."""
    def decode(r):
        number = r.varint() & 0xFFFFFFFF
        if number == 0xFFFFFFFF:
            return None
        length = r.varint()
        end = r.pos + length
        if number not in table:
            r.take(length)
            return {"unknown": number}
        name, kind = table[number]
        value = kind(r)
        r.pos = max(r.pos, min(end, len(r.data)))
        return {name: value}
    return decode


HASHES_HDR = record(("nh", k_uint), ("flags", k_uint), ("nh_real", k_uint))
HASHES_SET = record(("hashes", seq(k_uint)), ("hashes_hdr", HASHES_HDR), ("sh_ver", k_uint))
PQM2_REQUEST = record(("pqm2hashes_set", seq(HASHES_SET)))
EXECUTED_RULE = record(("rule_id", k_string), ("weight_added", k_int))
IVH2 = record(("type", k_uint), ("signature", k_octets))

REQUEST2_ITEM = choice({
    1: ("sender_ip", seq(k_uint)), 2: ("b_sender_ip", seq(k_uint)), 3: ("sender_email_md5", k_md5),
    4: ("urls", seq(k_string)), 5: ("ivh_signatures", seq(IVH2)), 6: ("categories", k_string),
    7: ("attachments_names_md5_summs", seq(k_md5)), 8: ("pqm2requests", seq(PQM2_REQUEST)),
    9: ("lua_strings", k_map), 10: ("pqm2protocol_version", k_uint), 11: ("pqm2requests_as_blobs", seq(k_octets)),
})
NOTIFY2_ITEM = choice({
    1: ("sender_ip", seq(k_uint)), 2: ("b_sender_ip", seq(k_uint)), 3: ("status", k_uint), 4: ("method", k_uint),
    5: ("rate", k_int), 6: ("application_id", k_uint), 7: ("application_version_maj", k_uint),
    8: ("application_version_min", k_uint), 9: ("application_version_build", k_uint), 10: ("system_os", k_string),
    11: ("rules", seq(EXECUTED_RULE)), 12: ("lua_notify_strings", k_map),
})
PACKET = choice({4: ("request2", seq(REQUEST2_ITEM)), 6: ("notify2", seq(NOTIFY2_ITEM))})
REPUTE_PACKET = choice({7: ("reputation_request", choice({1: ("p_Requests", seq(k_string))}))})


def varint(value):
    value &= 0xFFFFFFFFFFFFFFFF
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def e_bytes(data):
    return varint(len(data)) + data


def e_choice(number, value):
    return varint(number) + varint(len(value)) + value


def e_map(mapping):
    keys = sorted((k.encode("latin-1"), v.encode("latin-1")) for k, v in mapping.items())
    return varint(len(keys)) + b"".join(e_bytes(k) + e_bytes(v) for k, v in keys)


def response2(items):
    encoded = []
    for item in items:
        if "answer_strings" in item:
            encoded.append(e_choice(1, e_map(item["answer_strings"])))
        else:
            blobs = [bytes.fromhex(b) for b in item["blobs"]]
            encoded.append(e_choice(2, varint(len(blobs)) + b"".join(e_bytes(b) for b in blobs)))
    return e_choice(5, varint(len(encoded)) + b"".join(encoded))


def e_answer(number):
    """A reputation answer alternative with its boolean, true."""
    return e_choice(number, b"\x01")


def quad_address(entry):
    """The address a reversed dotted quad names, or None."""
    parts = entry.split(".")
    if len(parts) != 4 or not all(p.isdigit() and int(p) <= 255 for p in parts):
        return None
    return ".".join(reversed(parts))


def decode_repute(payload):
    try:
        packet = REPUTE_PACKET(Reader(payload[4:]))
        entries = packet["reputation_request"]["p_Requests"]
    except (Truncated, ValueError, UnicodeDecodeError, KeyError, TypeError):
        return {"malformed": True}
    items = []
    for entry in entries:
        item = {"entry": entry}
        address = quad_address(entry)
        if address is not None:
            item["address"] = address
        items.append(item)
    return {"reputation_request": items}


def decode_vex(payload):
    """The packet kind and its items, or None when the payload is no engine packet."""
    if payload[:4] == REPUTE_HEADER:
        return decode_repute(payload)
    if len(payload) < 4 or payload[:3] != VEX_HEADER:
        return None
    try:
        packet = PACKET(Reader(payload[4:]))
    except (Truncated, ValueError, UnicodeDecodeError):
        return {"malformed": True}
    return packet or {}


class Emulator:
    def __init__(self, script, log_path):
        self.lock = threading.Lock()
        self.rules = []
        self.reputation = {}
        self.reputation_parts = True
        self.sequence = 0
        self.log = open(log_path, "a", encoding="utf-8")
        self.replace(script)

    def replace(self, script):
        rules = script.get("rules", [])
        with self.lock:
            self.rules = [dict(rule, used=0) for rule in rules]
            self.reputation = dict(script.get("reputation", {}))
            self.reputation_parts = bool(script.get("reputation_parts", True))
            self.urls = dict(script.get("urls", {}))

    def url_answer(self, urls):
        with self.lock:
            table = dict(self.urls)
        return "".join(table.get(url, "0 0") + "\n" for url in urls).encode("latin-1")

    def reputation_answer(self, entries):
        """Packet alternative 8 for the entries of a reputation request."""
        with self.lock:
            table = dict(self.reputation)
            with_parts = self.reputation_parts
        verdict = None
        parts = []
        for item in entries:
            rule = table.get(item.get("address"), table.get(item["entry"]))
            code = rule["verdict"] if rule else NOT_DETECTED
            if rule and verdict is None:
                verdict = code
            answers = rule.get("answers", [item["entry"]]) if rule else [item["entry"]]
            parts.append(e_answer(code) + varint(len(answers)) + b"".join(e_bytes(a.encode("latin-1")) for a in answers))
        if not with_parts:
            parts = []
        body = e_answer(NOT_DETECTED if verdict is None else verdict) + varint(len(parts)) + b"".join(parts)
        return e_choice(8, body)

    def match(self, service, payload, decoded):
        names = set()
        if decoded:
            for value in decoded.values():
                if isinstance(value, list):
                    for item in value:
                        if isinstance(item, dict):
                            names.update(item.keys())
        with self.lock:
            for rule in self.rules:
                if "service" in rule and rule["service"] != service:
                    continue
                if "prefix" in rule and not payload.hex().startswith(rule["prefix"].lower()):
                    continue
                if "item" in rule and rule["item"] not in names:
                    continue
                if "times" in rule and rule["used"] >= rule["times"]:
                    continue
                rule["used"] += 1
                return rule["action"]
        return None

    def write_log(self, service, action, payload, decoded):
        with self.lock:
            self.sequence += 1
            line = {"seq": self.sequence, "service": service, "action": action, "payload": payload.hex(),
                    "items": decoded}
            self.log.write(json.dumps(line, sort_keys=True) + "\n")
            self.log.flush()


def frame(payload):
    return MAGIC + len(payload).to_bytes(4, "big") + payload


class Handler(socketserver.BaseRequestHandler):
    def read_exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.request.recv(n - len(data))
            if not chunk:
                raise Truncated()
            data += chunk
        return bytes(data)

    def handle(self):
        emulator = self.server.emulator
        try:
            first = self.request.recv(1)
        except OSError:
            return
        if not first:
            # A probe that only connects (the test harness waiting for the port).
            return
        try:
            head = first + self.read_exact(4)
            if head[:4] != MAGIC or not 1 <= head[4] <= 64:
                raise ValueError("bad frame")
            service = self.read_exact(head[4]).decode("ascii")
            if not all(c.islower() or c.isdigit() or c in "-." for c in service):
                raise ValueError("bad service name")
            length = int.from_bytes(self.read_exact(4), "big")
            if length > MAX_PAYLOAD:
                raise ValueError("payload too long")
            payload = self.read_exact(length)
        except (Truncated, ValueError, UnicodeDecodeError, OSError) as error:
            emulator.write_log("", "malformed: %s" % error, b"", None)
            return
        if service == "emulator-control":
            try:
                emulator.replace(json.loads(payload.decode("utf-8")))
                emulator.write_log(service, "script", payload, None)
                self.request.sendall(frame(b""))
            except ValueError as error:
                emulator.write_log(service, "bad script: %s" % error, payload, None)
            return
        if service not in self.server.services:
            emulator.write_log(service, "unknown service", payload, None)
            return
        if service == "vex":
            decoded = decode_vex(payload)
        elif service == "url-reputation":
            decoded = {"urls": payload.decode("latin-1").split("\n")[:-1]}
        else:
            decoded = None
        action = emulator.match(service, payload, decoded)
        if action is None:
            if decoded is not None and "request2" in decoded:
                action = {"response2": []}
            elif decoded is not None and "reputation_request" in decoded:
                action = {"reputation": True}
            elif service == "url-reputation":
                action = {"url_reputation": True}
            else:
                action = {"empty": True}
        emulator.write_log(service, action, payload, decoded)
        self.act(action, decoded)

    def act(self, action, decoded):
        if action.get("delay_ms"):
            time.sleep(action["delay_ms"] / 1000.0)
        sock = self.request
        if action.get("silence"):
            # Until the client goes.
            while sock.recv(4096):
                pass
            return
        if action.get("close"):
            return
        if action.get("cut_frame"):
            sock.sendall(MAGIC + (100).to_bytes(4, "big") + b"\x00" * 10)
            return
        if "announce" in action:
            sock.sendall(MAGIC + int(action["announce"]).to_bytes(4, "big"))
            return
        if "garbage" in action:
            answer = os.urandom(int(action["garbage"]))
        elif action.get("reputation"):
            entries = (decoded or {}).get("reputation_request", [])
            answer = self.server.emulator.reputation_answer(entries)
        elif action.get("url_reputation"):
            answer = self.server.emulator.url_answer((decoded or {}).get("urls", []))
        elif "response2" in action:
            answer = response2(action["response2"])
        elif "answer" in action:
            answer = bytes.fromhex(action["answer"])
        else:
            answer = b""
        if "cut_answer" in action:
            answer = answer[:int(action["cut_answer"])]
        sock.sendall(frame(answer))


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script", help="JSON script file")
    parser.add_argument("--services", default="vex,url-reputation")
    args = parser.parse_args()
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    server = Server(("127.0.0.1", args.port), Handler)
    server.emulator = Emulator(script, args.log)
    server.services = set(args.services.split(","))
    server.serve_forever()


if __name__ == "__main__":
    main()
