#!/usr/bin/env python3
"""Writes email_tree.eml with Python's email package and email_tree.expected with what Python
reads back from it: one line per part of walk(), "type<TAB>subtype<TAB>hex of the decoded payload"
("-" for a part without a payload of its own)."""
import os
import random
from email import policy
from email.message import EmailMessage
from email.parser import BytesParser

here = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(2026)

inner = EmailMessage()
inner["From"] = "inner@example.org"
inner["Subject"] = "forwarded"
inner.set_content("The forwarded text.\nSecond line.\n")

root = EmailMessage()
root["From"] = "sender@example.org"
root["To"] = "rcpt@example.com"
root["Subject"] = "=?utf-8?q?Caf=C3=A9?= tree"
root.preamble = "This is a multi-part message in MIME format."
root.epilogue = "Epilogue after the close delimiter."
root.make_mixed()

alt = EmailMessage()
alt.make_alternative()
plain = EmailMessage()
plain.set_content("Plain text with accents: caf\u00e9, na\u00efve. " + "long line " * 12 + "\nend\n",
                  subtype="plain", charset="utf-8", cte="quoted-printable")
html = EmailMessage()
html.set_content("<html><body><p>Hello <b>world</b> caf\u00e9</p>" + "<p>row</p>" * 40 + "</body></html>\n",
                 subtype="html", charset="utf-8", cte="base64")
alt.attach(plain)
alt.attach(html)
root.attach(alt)

png = EmailMessage()
png.set_content(b"\x89PNG\r\n\x1a\n" + bytes(rng.randrange(256) for _ in range(700)), maintype="image",
                subtype="png", filename="pixel.png")
root.attach(png)

fwd = EmailMessage()
fwd.set_content(inner)
root.attach(fwd)

# Fixed boundaries, so that the fixture is the same on every regeneration.
root.set_boundary("===============root-7f3a==")
alt.set_boundary("===============alternative-19c2==")
data = root.as_bytes(policy=policy.SMTP)
with open(os.path.join(here, "email_tree.eml"), "wb") as f:
    f.write(data)

parsed = BytesParser(policy=policy.compat32).parsebytes(data)
with open(os.path.join(here, "email_tree.expected"), "w") as f:
    for part in parsed.walk():
        payload = part.get_payload(decode=True)
        f.write("%s\t%s\t%s\n" % (part.get_content_maintype(), part.get_content_subtype(),
                                  "-" if payload is None else payload.hex()))
    f.write("preamble\t%s\n" % parsed.preamble.encode().hex())
    f.write("epilogue\t%s\n" % parsed.epilogue.encode().hex())
