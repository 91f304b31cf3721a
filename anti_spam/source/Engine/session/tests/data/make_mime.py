#!/usr/bin/python3
"""Writes the MIME fixtures of the session tests: two PNGs made by ImageMagick and messages built
with Python's email package. Run from this folder."""

import subprocess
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
