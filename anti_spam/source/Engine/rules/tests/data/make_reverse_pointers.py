#!/usr/bin/env python3
"""Writes reverse_pointers.txt: an address and its DNS reverse name per line, by Python's ipaddress."""
import ipaddress
import pathlib

ADDRESSES = [
    "192.0.2.1", "192.0.2.255", "198.51.100.7", "203.0.113.42", "0.0.0.0", "255.255.255.255",
    "10.1.2.3", "127.0.0.1",
    "::1", "::", "2001:db8::1", "2001:db8::", "2001:db8:0:1:2:3:4:5", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
    "2001:db8::ab:cdef", "::ffff:192.0.2.1", "fe80::1", "ff02::2", "2001:db8:1234:5678:9abc:def0:1234:5678",
    "::192.0.2.33",
]

out = pathlib.Path(__file__).with_name("reverse_pointers.txt")
out.write_text("".join(f"{a} {ipaddress.ip_address(a).reverse_pointer}\n" for a in ADDRESSES))
