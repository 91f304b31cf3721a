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
