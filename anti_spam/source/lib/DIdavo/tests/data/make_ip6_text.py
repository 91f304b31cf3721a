#!/usr/bin/env python3
"""Writes ip6_text.txt: 16 address bytes in hex, Python's text form and reverse name of each."""
import ipaddress
import random

EDGES = ["::", "::1", "1::", "1::2", "1:0:0:1::1", "1:0:0:1:0:0:0:1", "::ffff:102:304", "::1.2.3.4",
         "0:1:0:1:0:1:0:1", "1:0:1:0:0:1:0:0", "0:0:1:0:0:1::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         "2001:db8::ff00:42:8329", "fe80::", "1:2:3:4:5:6:7:0", "0:2:3:4:5:6:7:8", "1:0:2:0:3:0:4:0"]

rng = random.Random(20261219)
addresses = [ipaddress.IPv6Address(t) for t in EDGES]
for _ in range(300):
    # Random groups, zero with probability one half, so runs of zeros are frequent.
    groups = [0 if rng.random() < 0.5 else rng.choice([rng.randrange(1, 16), rng.randrange(1, 0x10000)])
              for _ in range(8)]
    addresses.append(ipaddress.IPv6Address(b"".join(g.to_bytes(2, "big") for g in groups)))

with open("ip6_text.txt", "w") as out:
    for a in addresses:
        out.write(f"{a.packed.hex()} {a} {a.reverse_pointer}\n")
