"""Signed messages for the DKIM tests, made by an independent signer (dkimpy).

make_signed.py <out folder>: writes keys, key records ("<name>.txt"), messages ("<name>.eml")
and dkimpy's own verdict over each ("<name>.verdict": 1 or 0)."""
import base64
import os
import subprocess
import sys

import dkim

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)

BODY = (b"Hello,\r\n\r\n  this is  a test\t message. \r\n"
        b"With trailing blanks   \r\n\r\n\r\n")
HEADERS = (b"From: Alice Sender <alice@example.org>\r\n"
           b"To: bob@example.net\r\n"
           b"Subject: A   signed\r\n message\r\n"
           b"Date: Sat, 19 Dec 2026 10:00:00 +0000\r\n"
           b"Message-ID: <m1@example.org>\r\n")


def key(bits):
    path = os.path.join(OUT, "key%d.pem" % bits)
    if not os.path.exists(path):
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits,
                        "-out", path], check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    with open(path, "rb") as f:
        return f.read(), base64.b64encode(der).decode()


def write(name, message, record, **kw):
    with open(os.path.join(OUT, name + ".eml"), "wb") as f:
        f.write(message)
    with open(os.path.join(OUT, name + ".txt"), "w") as f:
        f.write(record)
    ok = dkim.verify(message, dnsfunc=lambda _n, timeout=5: record.encode(), **kw)
    with open(os.path.join(OUT, name + ".verdict"), "w") as f:
        f.write("1" if ok else "0")


def sign(message, pem, canon, alg=b"rsa-sha256", length=False):
    return dkim.sign(message, b"sel", b"example.org", pem, canonicalize=canon, signature_algorithm=alg,
                     include_headers=[b"from", b"to", b"subject", b"date"], length=length)


for bits in (1024, 2048, 4096):
    pem, p = key(bits)
    record = "v=DKIM1; k=rsa; p=" + p
    for h in (b"simple", b"relaxed"):
        for b in (b"simple", b"relaxed"):
            message = HEADERS + b"\r\n" + BODY
            name = "%s_%s_%d" % (h.decode(), b.decode(), bits)
            write(name, sign(message, pem, (h, b)) + message, record)

pem, p = key(1024)
record = "v=DKIM1; k=rsa; p=" + p
message = HEADERS + b"\r\n" + BODY
# A body whose last line lacks its line end.
cut = HEADERS + b"\r\nlast line without end"
write("no_final_crlf", sign(cut, pem, (b"relaxed", b"relaxed")) + cut, record)
write("sha1", sign(message, pem, (b"relaxed", b"relaxed"), alg=b"rsa-sha1") + message, record)
write("length", sign(message, pem, (b"relaxed", b"relaxed"), length=True) + message, record)
write("testing", sign(message, pem, (b"relaxed", b"relaxed")) + message, "v=DKIM1; t=y; p=" + p)
pem768, p768 = key(768)
write("short_key", sign(message, pem768, (b"relaxed", b"relaxed")) + message, "v=DKIM1; p=" + p768,
      minkey=512)

# RFC 8463's example, its Ed25519 and RSA signatures over one message: dkimpy's verdict on the RSA one.
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
with open(os.path.join(DATA, "rfc8463.eml"), "rb") as f:
    rfc_message = f.read()
with open(os.path.join(DATA, "rfc8463_test.txt"), "rb") as f:
    rfc_record = f.read()
rfc_ok = dkim.DKIM(rfc_message).verify(idx=1, dnsfunc=lambda _n, timeout=5: rfc_record)
with open(os.path.join(OUT, "rfc8463_rsa.verdict"), "w") as f:
    f.write("1" if rfc_ok else "0")
