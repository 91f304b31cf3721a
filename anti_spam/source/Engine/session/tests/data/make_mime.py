#!/usr/bin/python3
"""Writes the MIME fixtures of the session tests: two PNGs made by ImageMagick and messages built
with Python's email package. Run from this folder."""

import subprocess
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

for name, colour in (("a.png", "xc:red"), ("b.png", "xc:blue")):
    subprocess.run(["/usr/bin/convert", "-size", "8x8", colour, name], check=True)

def image(name):
    with open(name, "rb") as f:
        part = MIMEImage(f.read(), "png")
    part.add_header("Content-Disposition", "attachment", filename=name)
    return part

two = MIMEMultipart("mixed")
two["Subject"] = "two images"
two.attach(MIMEText("see the pictures\n"))
two.attach(image("a.png"))
two.attach(image("b.png"))
with open("two_images.eml", "wb") as f:
    f.write(two.as_bytes())

nested = MIMEMultipart("mixed")
nested["Subject"] = "nested"
alternative = MIMEMultipart("alternative")
alternative.attach(MIMEText("plain\n", "plain"))
alternative.attach(MIMEText("<p>html</p>\n", "html"))
nested.attach(alternative)
nested.attach(image("a.png"))
with open("nested.eml", "wb") as f:
    f.write(nested.as_bytes())


# An HTML part showing a.png through a data: URL, beside b.png as an attachment.
import base64
with open("a.png", "rb") as f:
    embedded = base64.b64encode(f.read()).decode()
data_url = MIMEMultipart("mixed")
data_url["Subject"] = "data url"
data_url.attach(MIMEText('<p>see <img src="data:image/png;base64,%s"></p>\n' % embedded, "html"))
data_url.attach(image("b.png"))
with open("data_url.eml", "wb") as f:
    f.write(data_url.as_bytes())


def pdf_with_text(text):
    """A one-page PDF showing the text, its content stream uncompressed."""
    content = b"BT /F1 12 Tf 10 50 Td (" + text + b") Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


report = MIMEMultipart("mixed", boundary="report-boundary")
report["Subject"] = "report"
report.attach(MIMEText("first part speaks of the weather today\n"))
report.attach(MIMEText("second part lists three small numbers\n"))
document = MIMEApplication(pdf_with_text(b"figures inside the document"), "pdf")
document.add_header("Content-Disposition", "attachment", filename="report.pdf")
report.attach(document)
with open("pdf_and_texts.eml", "wb") as f:
    f.write(report.as_bytes())
