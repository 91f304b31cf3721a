#!/usr/bin/python3
"""Writes the MIME fixtures of the parsed-entity and MIME-information tests: two PNGs made by
ImageMagick and messages built with Python's email package. Run from this folder."""

import base64
import subprocess
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

for name, colour in (("red.png", "xc:red"), ("blue.png", "xc:blue"), ("green.png", "xc:green")):
    subprocess.run(["convert", "-size", "8x8", colour, name], check=True)


def read(name):
    with open(name, "rb") as f:
        return f.read()


def image(name):
    part = MIMEImage(read(name), "png")
    part.add_header("Content-Disposition", "attachment", filename=name)
    return part


embedded = base64.b64encode(read("green.png")).decode()
message = MIMEMultipart("mixed")
message["Subject"] = "entities"
alternative = MIMEMultipart("alternative")
alternative.attach(MIMEText("plain words\n", "plain"))
alternative.attach(MIMEText('<p>html words <img src="data:image/png;base64,%s"></p>\n' % embedded, "html"))
message.attach(alternative)
message.attach(image("red.png"))
message.attach(image("blue.png"))
with open("entities.eml", "wb") as f:
    f.write(message.as_bytes())

only = MIMEImage(read("red.png"), "png")
only["Subject"] = "one image"
with open("only_png.eml", "wb") as f:
    f.write(only.as_bytes())
