#!/usr/bin/python3
"""Writes one hostile message: make_hostile.py KIND COUNT OUT, where KIND is
rfc822 (COUNT nested message/rfc822 parts around a text), multipart (COUNT nested multiparts
around a text), headers (COUNT header fields) or parts (one multipart of COUNT text parts).
Every message ends its text with the marker the tests look for."""

import sys

MARKER = b"the innermost text\n"


def rfc822(count):
    return b"Content-Type: message/rfc822\n\n" * count + b"Content-Type: text/plain\n\n" + MARKER


def multipart(count):
    head = b"".join(b"Content-Type: multipart/mixed; boundary=b%d\n\n--b%d\n" % (i, i) for i in range(count))
    tail = b"".join(b"\n--b%d--\n" % i for i in reversed(range(count)))
    return head + b"Content-Type: text/plain\n\n" + MARKER + tail


def headers(count):
    return b"".join(b"X-Field-%d: value %d\n" % (i, i) for i in range(count)) + b"\n" + MARKER


def parts(count):
    body = b"--b\nContent-Type: text/plain\n\npart\n" * count
    return b"Content-Type: multipart/mixed; boundary=b\n\n" + body + b"--b\nContent-Type: text/plain\n\n" + MARKER + b"--b--\n"


kind, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(out, "wb") as f:
    f.write({"rfc822": rfc822, "multipart": multipart, "headers": headers, "parts": parts}[kind](count))
