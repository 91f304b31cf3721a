#!/usr/bin/env python3
"""Writes the message fixtures of the content interpreter tests with Python's email package and
uuencode (sharutils). Run from this folder; the outputs are committed."""
import subprocess
from email.header import Header, decode_header, make_header
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email import policy


def save(name, msg):
    with open(name, "wb") as f:
        f.write(msg.as_bytes(policy=policy.SMTP))


# multipart/mixed { multipart/alternative { text/plain, text/html }, REPORT.PDF }
alt = MIMEMultipart("alternative", boundary="alt-boundary")
alt.attach(MIMEText("Plain words, see http://plain.example/a\n", "plain", "us-ascii"))
alt.attach(MIMEText('<html><body><p>Html words <a href="http://html.example/b">link</a></p></body></html>\n',
                    "html", "us-ascii"))
mixed = MIMEMultipart("mixed", boundary="mixed-boundary")
mixed["Subject"] = "Quarterly report"
mixed["From"] = "a@example.com"
mixed.attach(alt)
pdf = MIMEApplication(b"%PDF-1.4 not really\n", "octet-stream")
pdf.add_header("Content-Disposition", "attachment", filename="REPORT.PDF")
mixed.attach(pdf)
xls = MIMEApplication(b"cells", "vnd.ms-excel")
xls.add_header("Content-Disposition", "attachment", filename="sheet")
mixed.attach(xls)
save("mixed.eml", mixed)

# A subject of B and Q encoded words between ASCII, and what Python decodes it to.
subject = "=?utf-8?b?R3LDvMOfZQ==?= and =?utf-8?q?caf=C3=A9?= end"
with open("subject.eml", "wb") as f:
    f.write(b"From: b@example.com\nSubject: " + subject.encode() + b"\nContent-Type: text/plain\n\nbody\n")
with open("subject.expected", "w", encoding="utf-8") as f:
    f.write(str(make_header(decode_header(subject))))

# A 7bit text/plain body with a uuencoded file between two paragraphs.
with open("uu_payload.bin", "wb") as f:
    f.write(bytes(range(200)) + b"payload tail\n")
encoded = subprocess.run(["uuencode", "uu_payload.bin", "file.bin"], check=True, capture_output=True).stdout
body = b"First paragraph of text.\n\n" + encoded + b"\nLast paragraph of text.\n"
with open("uu.eml", "wb") as f:
    f.write(b"From: c@example.com\nSubject: uu\nContent-Type: text/plain\nContent-Transfer-Encoding: 7bit\n\n" + body)
with open("uu_mode8.eml", "wb") as f:
    f.write(b"From: c@example.com\nSubject: uu\nContent-Type: text/plain\n\n" +
            body.replace(b"begin 644", b"begin 684"))
