#!/usr/bin/env python3
"""Writes the message fixtures of the check-context tests into the folder given first.

The expected texts come from Python's own e-mail package, not from the engine.
"""
import sys
from email.header import decode_header, make_header
from email.message import EmailMessage
from pathlib import Path

out = Path(sys.argv[1])

subject = "=?iso-8859-1?q?caf=E9?= and =?utf-8?b?" + "w7xiZXI=" + "?= end"
(out / "headers.eml").write_bytes(
    ("Subject: " + subject + "\r\nX-Plain: ascii\r\n\r\nbody\r\n").encode())
(out / "headers.expected").write_bytes(str(make_header(decode_header(subject))).encode())

# Root, A (holding A1) and B, each part naming itself in X-Part.
root = EmailMessage()
root["X-Part"] = "root"
a = EmailMessage()
a["X-Part"] = "A"
a1 = EmailMessage()
a1["X-Part"] = "A1"
a1.set_content("inner")
a.make_mixed()
a.attach(a1)
b = EmailMessage()
b["X-Part"] = "B"
b.set_content("second")
root.make_mixed()
root.attach(a)
root.attach(b)
(out / "nested.eml").write_bytes(root.as_bytes())

# Two attachments whose decoded bytes the tests compare with the files.
(out / "first.bin").write_bytes(bytes(range(256)) * 3)
(out / "second.txt").write_bytes(b"plain attachment\r\n")
msg = EmailMessage()
msg["Subject"] = "attachments"
msg["From"] = "s@z.test"
msg.set_content("see attached")
msg.add_attachment((out / "first.bin").read_bytes(), maintype="application", subtype="octet-stream",
                   filename="first.bin")
msg.add_attachment((out / "second.txt").read_bytes(), maintype="application", subtype="octet-stream",
                   filename="second.txt")
(out / "attachments.eml").write_bytes(msg.as_bytes())

# A PDF with one link annotation, written by hand so that nothing but its own bytes is involved.
def pdf_with_link(uri):
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R] >>",
        b"<< /Type /Annot /Subtype /Link /Rect [10 10 100 30] /A << /S /URI /URI (" + uri + b") >> >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


import subprocess
pdf = pdf_with_link(b"http://pdf.example.test/landing")
(out / "link.pdf").write_bytes(pdf)
subprocess.run(["qpdf", "--check", str(out / "link.pdf")], check=True, stdout=subprocess.DEVNULL)
msg = EmailMessage()
msg["Subject"] = "pdf"
msg.set_content("see the document")
msg.add_attachment(pdf, maintype="application", subtype="pdf", filename="link.pdf")
(out / "pdf.eml").write_bytes(msg.as_bytes())

# One URL twice in the text, and the same URL in another letter case.
msg = EmailMessage()
msg["Subject"] = "links"
msg.set_content("visit http://dup.example.test/a and http://dup.example.test/a or http://DUP.example.test/a\n")
(out / "urls.eml").write_bytes(msg.as_bytes())

# One URL twice in the text and once in a QR code (qrencode) of an attached PNG.
import tempfile
with tempfile.TemporaryDirectory() as scratch:
    png_path = Path(scratch) / "q.png"
    subprocess.run(["qrencode", "-o", str(png_path), "http://qr.example.test/a"], check=True)
    png = png_path.read_bytes()
msg = EmailMessage()
msg["Subject"] = "qr"
msg.set_content("go to http://qr.example.test/a now, again http://qr.example.test/a\n")
msg.add_attachment(png, maintype="image", subtype="png", filename="q.png")
(out / "qr.eml").write_bytes(msg.as_bytes())
