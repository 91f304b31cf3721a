#!/usr/bin/python3
"""Encoder of the real-time delivery records, on the cloud emulator's wire codec.

Values are JSON:
  packets: [{"operation": {"type", "flags", "timestamp", "items": [item...], "signature": hex,
             "continue"}}, {"too_old": {"flags"}}, {"unknown": [number, hex]}, {"raw": hex}]
  base items: {"ivh": [type, hex]}, {"term": [text, ttl]}, {"config": [config item...]},
              {"darod": hex}
  config items: {"servers": [[address, port], ...]}, {"cacert": text}, {"keepalive": n},
                {"timeout": n}, {"heartbeat_timeout": n}, {"raw": [number, hex]}
  internal items: {"timestamp": n}, {"config": [config item...]}, {"raw": [number, hex]}

Command line: rt_records.py packets|internal|base JSON prints the encoding in hex.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud"))
from cloud_emulator import e_bytes, e_choice, varint  # noqa: E402


def e_seq(encoded):
    return varint(len(encoded)) + b"".join(encoded)


def config_item(item):
    (key, value), = item.items()
    if key == "servers":
        return e_choice(9, e_seq([e_bytes(a.encode("latin-1")) + varint(p) for a, p in value]))
    if key == "cacert":
        return e_choice(11, e_bytes(value.encode("latin-1")))
    numbers = {"keepalive": 12, "heartbeat_timeout": 14, "timeout": 15}
    if key in numbers:
        return e_choice(numbers[key], varint(value))
    if key == "raw":
        return e_choice(value[0], bytes.fromhex(value[1]))
    raise ValueError("unknown config item " + key)


def config_list(items):
    return e_seq([config_item(i) for i in items])


def base_item(item):
    (key, value), = item.items()
    if key == "ivh":
        return e_choice(2, varint(value[0]) + e_bytes(bytes.fromhex(value[1])))
    if key == "term":
        return e_choice(1, e_bytes(value[0].encode("utf-8")) + varint(0) + varint(value[1]))
    if key == "config":
        return e_choice(3, config_list(value))
    if key == "darod":
        return e_choice(5, e_bytes(bytes.fromhex(value)))
    raise ValueError("unknown base item " + key)


def packet(item):
    (key, value), = item.items()
    if key == "operation":
        body = (varint(value.get("type", 0)) + varint(value.get("flags", 0)) + varint(value.get("timestamp", 0))
                + e_seq([base_item(i) for i in value.get("items", [])])
                + e_bytes(bytes.fromhex(value.get("signature", "")))
                + varint(value.get("continue", 0)))
        return e_choice(9, body)
    if key == "too_old":
        return e_choice(7, varint(value.get("flags", 0)))
    if key == "unknown":
        return e_choice(value[0], bytes.fromhex(value[1]))
    if key == "raw":
        return bytes.fromhex(value)
    raise ValueError("unknown packet " + key)


def packets(items):
    return b"".join(packet(p) for p in items)


def internal_item(item):
    (key, value), = item.items()
    if key == "timestamp":
        return e_choice(3, varint(value))
    if key == "config":
        return e_choice(1, config_list(value))
    if key == "raw":
        return e_choice(value[0], bytes.fromhex(value[1]))
    raise ValueError("unknown internal item " + key)


def main():
    kind, value = sys.argv[1], json.loads(sys.argv[2])
    if kind == "packets":
        out = packets(value)
    elif kind == "internal":
        out = b"".join(internal_item(i) for i in value)
    elif kind == "base":
        out = base_item(value)
    else:
        raise SystemExit("kind: packets, internal or base")
    print(out.hex())


if __name__ == "__main__":
    main()
