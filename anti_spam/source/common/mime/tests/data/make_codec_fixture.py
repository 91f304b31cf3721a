#!/usr/bin/env python3
"""Writes codecs.txt: transfer encodings written by Python's base64, quopri and binascii modules,
one case a line: "name<TAB>hex of the encoded text<TAB>hex of the bytes it stands for"."""
import base64
import binascii
import os
import quopri
import random

rng = random.Random(4648)
here = os.path.dirname(os.path.abspath(__file__))
cases = []
for n in (0, 1, 2, 3, 57, 58, 300):
    data = bytes(rng.randrange(256) for _ in range(n))
    cases.append(("base64_lines_%d" % n, base64.encodebytes(data), data))
    cases.append(("base64_crlf_%d" % n, base64.encodebytes(data).replace(b"\n", b"\r\n"), data))
text = "".join(rng.choice("abc xyz=\t\u00e9\u00fc\n.") for _ in range(800)).encode("utf-8")
cases.append(("quopri_text", quopri.encodestring(text), text))
cases.append(("quopri_text_crlf", quopri.encodestring(text).replace(b"\n", b"\r\n"), text.replace(b"\n", b"\r\n")))
binary = bytes(rng.randrange(256) for _ in range(500)).replace(b"\r", b"").replace(b"\n", b"")
cases.append(("quopri_binary", quopri.encodestring(binary), binary))
cases.append(("b2a_qp_header", binascii.b2a_qp(b"caf\xe9 na\xefve_x", header=True), b"caf\xe9 na\xefve_x"))
with open(os.path.join(here, "codecs.txt"), "w") as f:
    for name, encoded, decoded in cases:
        f.write("%s\t%s\t%s\n" % (name, encoded.hex(), decoded.hex()))
