#!/usr/bin/env python3
"""Writes a folder of seeded messages for the throughput benchmark: plain text, HTML with style
sheets, hidden text and links, multipart/alternative and mixed with PDF, zip and PNG attachments,
in base64, quoted-printable and 8 bit, in UTF-8, windows-1251 and KOI8-R, of 1 KB to 2 MB on a
long-tailed spread. A share of them carry terms of the base, and envelopes.tsv gives each its
envelope (client address, HELO, MAIL FROM, recipient), some of them listed by the base or its
DNS zones. BASE_JSON is what make_base.py wrote beside the base."""
import argparse
import base64
import email.charset
import io
import json
import os
import quopri
import random
import struct
import sys
import zipfile
import zlib
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.utils import formatdate

EN_WORDS = ("the and for your with this from that have will you are our not all new more one can "
            "about now free offer price order today best time please click here see account team "
            "update service message information business report meeting project review").split()
RU_WORDS = ("и в не на что с как по это все для вы мы так но его от же за бы вас наш новый "
            "цена заказ сегодня лучший время пожалуйста здесь счет команда сообщение отчет встреча "
            "проект обзор услуга информация").split()


def sentence(rng, lang, words):
    pool = EN_WORDS if lang == "en" else RU_WORDS
    text = " ".join(rng.choice(pool) for _ in range(words))
    return text[:1].upper() + text[1:] + "."


def paragraphs(rng, lang, size):
    """About `size` bytes of text in paragraphs."""
    out, length = [], 0
    while length < size:
        p = " ".join(sentence(rng, lang, rng.randint(6, 18)) for _ in range(rng.randint(2, 6)))
        out.append(p)
        length += len(p.encode("utf-8")) + 2
    return out


def target_size(rng):
    # Median near 6 KB with a long tail; one message in a hundred is a large one of 200 KB to 2 MB.
    if rng.random() < 0.01:
        return int(200000 * 10 ** rng.random())
    return int(min(2000000, max(1024, rng.lognormvariate(8.7, 1.4))))


def png(rng, size):
    """A grey PNG whose noisy rows make it about `size` bytes."""
    width = 256
    height = max(1, size // width)
    rows = b"".join(b"\0" + rng.randbytes(width) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b"")


def pdf(lines, url):
    """A one-page PDF showing `lines` with a link to `url`."""
    text = "BT /F1 10 Tf 40 800 Td 12 TL " + " ".join(
        "(%s) '" % l.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") for l in lines) + " ET"
    stream = text.encode("latin-1", "replace")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> /Annots [6 0 R] >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Type /Annot /Subtype /Link /Rect [40 780 300 800] /A << /S /URI /URI (%s) >> >>" % url.encode(),
    ]
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n")
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(out.tell())
        out.write(b"%d 0 obj\n" % n + body + b"\nendobj\n")
    xref = out.tell()
    out.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
    for o in offsets:
        out.write(b"%010d 00000 n \n" % o)
    out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref))
    return out.getvalue()


def zipped(name, text):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
        z.writestr(info, text.encode("utf-8"), zipfile.ZIP_DEFLATED)
    return out.getvalue()


def html(rng, texts, urls, hidden):
    style = "<style>body{font-family:Arial}p.x{color:#333;margin:0 0 8px}.h{display:none}" + "".join(
        ".c%d{color:#%06x;font-size:%dpx}" % (i, rng.randrange(1 << 24), rng.randint(9, 16)) for i in range(rng.randint(5, 60))
    ) + "</style>"
    body = []
    for i, p in enumerate(texts):
        body.append('<p class="x c%d">%s</p>' % (i % 5, p))
        if urls and rng.random() < 0.3:
            body.append('<a href="%s">%s</a>' % (rng.choice(urls), rng.choice(("here", "more", "Подробнее"))))
    if hidden:
        body.insert(rng.randrange(len(body) + 1), '<div class="h">%s</div><span style="font-size:1px;color:#fff">%s</span>' % (
            hidden, hidden))
    return "<html><head>%s</head><body><table><tr><td>%s</td></tr></table></body></html>" % (style, "\n".join(body))


CHARSETS = {"utf-8": "utf-8", "windows-1251": "cp1251", "koi8-r": "koi8_r"}


def text_part(text, subtype, charset, transfer):
    part = MIMEText("", subtype, "utf-8")
    del part["Content-Transfer-Encoding"]
    payload = text.encode(CHARSETS[charset], "replace")
    part.set_param("charset", charset)
    if transfer == "base64":
        body = base64.encodebytes(payload).decode("ascii")
    elif transfer == "quoted-printable":
        body = quopri.encodestring(payload).decode("ascii")
    else:
        # The generator writes surrogate-escaped text back as the bytes it stands for.
        body = payload.decode("ascii", "surrogateescape")
    part.set_payload(body, None)
    part["Content-Transfer-Encoding"] = transfer
    return part


def message(rng, base, index):
    size = target_size(rng)
    lang = rng.choice(("en", "en", "ru"))
    charset = "utf-8" if lang == "en" else rng.choice(("utf-8", "windows-1251", "koi8-r"))
    transfer = rng.choice(("8bit", "quoted-printable", "base64"))
    kind = rng.choices(("plain", "html", "alternative", "mixed"), weights=(30, 25, 25, 20))[0]
    # The text carries at most 60 KB; larger messages grow by their attachments.
    text_size = min(size, rng.randint(300, 60000)) if kind == "mixed" else size
    # What the transfer encoding makes of the text: base64 four bytes of three, quoted-printable
    # three of every byte outside ASCII.
    text_size = int(text_size * {"8bit": 1.0, "base64": 0.74, "quoted-printable": 1.0 if lang == "en" else 0.34}[transfer])
    texts = paragraphs(rng, lang, max(200, text_size // (2 if kind == "alternative" else 1)))
    terms = []
    if rng.random() < 0.2:
        category = rng.choice(sorted(base["terms"]))
        terms = rng.sample(base["terms"][category], min(len(base["terms"][category]), rng.randint(1, 3)))
        for t in terms:
            texts.insert(rng.randrange(len(texts) + 1), t)
    hosts = [rng.choice(base["hosts"]) for _ in range(rng.randint(0, 4))]
    if rng.random() < 0.05:
        hosts.append(rng.choice(base["surbl_hosts"]))
    urls = ["http://%s/%s" % (h, rng.choice(("", "offer", "login?id=%d" % rng.randrange(10 ** 6)))) for h in hosts]
    hidden = " ".join(rng.choice(EN_WORDS) for _ in range(20)) if rng.random() < 0.3 else ""
    plain = "\n\n".join(texts + urls)

    if kind == "plain":
        msg = text_part(plain, "plain", charset, transfer)
    elif kind == "html":
        msg = text_part(html(rng, texts, urls, hidden), "html", charset, transfer)
    else:
        alternative = MIMEMultipart("alternative")
        alternative.attach(text_part(plain, "plain", charset, transfer))
        alternative.attach(text_part(html(rng, texts, urls, hidden), "html", charset, transfer))
        msg = alternative
        if kind == "mixed":
            msg = MIMEMultipart("mixed")
            msg.attach(alternative)
            # Attachments go in base64: three bytes of theirs take four of the message.
            remaining = max(0, size - text_size) * 3 // 4
            for n in range(rng.randint(1, 3)):
                share = remaining // (3 - n) if n < 2 else remaining
                remaining -= share
                shape = rng.choice(("pdf", "zip", "png"))
                if shape == "pdf":
                    lines = paragraphs(rng, "en", max(200, min(share, 400000)))
                    part = MIMEApplication(pdf(lines + terms, urls[0] if urls else "http://example.test/"), "pdf")
                    part.add_header("Content-Disposition", "attachment", filename="document%d.pdf" % n)
                elif shape == "zip":
                    inner = "\n".join(paragraphs(rng, lang, max(200, min(share, 400000))) + terms)
                    part = MIMEApplication(zipped("notes.txt", inner), "zip")
                    part.add_header("Content-Disposition", "attachment", filename="notes%d.zip" % n)
                else:
                    part = MIMEImage(png(rng, max(1024, share)), "png")
                    part.add_header("Content-Disposition", "attachment", filename="image%d.png" % n)
                msg.attach(part)

    sender_domain = "%s.test" % rng.choice(("mail", "news", "shop", "bank", "post", "info"))
    sender = "user%d@%s" % (rng.randrange(10 ** 5), sender_domain)
    roll = rng.random()
    client = "100.%d.%d.%d" % (rng.randint(64, 127), rng.randint(0, 255), rng.randint(1, 254))
    if roll < 0.03:
        client = rng.choice(base["dnsbl_ips"])
    elif roll < 0.05:
        client = rng.choice(base["white_ips"])
    elif roll < 0.07:
        client = rng.choice(base["black_ips"])
    elif roll < 0.09:
        listed = rng.choice(base["black_names"])
        sender = listed if "@" in listed else "sales@" + listed
    elif roll < 0.10:
        listed = rng.choice(base["white_names"])
        sender = listed if "@" in listed else "news@" + listed
    msg["From"] = sender
    msg["To"] = "rcpt%d@example.test" % rng.randrange(1000)
    subject_words = [rng.choice(EN_WORDS if lang == "en" else RU_WORDS) for _ in range(rng.randint(2, 7))]
    if terms and rng.random() < 0.5:
        subject_words.insert(0, terms[0])
    msg["Subject"] = email.charset.Charset("utf-8").header_encode(" ".join(subject_words)) if lang == "ru" else " ".join(subject_words)
    msg["Date"] = formatdate(1767225600 + index * 37, localtime=False)
    msg["Message-ID"] = "<%d.%d@%s>" % (index, rng.randrange(10 ** 9), sender_domain)
    if rng.random() < 0.4:
        msg["X-Mailer"] = rng.choice(("Mailer 5.1", "BulkSender Pro", "Outlook 16.0", "Thunderbird 128"))
    if rng.random() < 0.3:
        msg["List-Unsubscribe"] = "<http://%s/unsubscribe>" % rng.choice(base["hosts"])
    if rng.random() < 0.2:
        msg["Reply-To"] = "reply@" + rng.choice(base["black_names"] + base["white_names"]).split("@")[-1]
    for hop in range(rng.randint(1, 4)):
        msg["Received"] = "from relay%d.example.test ([%s]) by mx.example.test; %s" % (
            hop, client, formatdate(1767225600 + index * 37 - hop, localtime=False))
    envelope = (client, "relay.%s" % sender_domain, sender, msg["To"])
    return msg.as_bytes(), envelope


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base_json")
    parser.add_argument("output")
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    with open(args.base_json, encoding="utf-8") as f:
        base = json.load(f)
    rng = random.Random(args.seed)
    os.makedirs(args.output, exist_ok=True)
    total = 0
    with open(os.path.join(args.output, "envelopes.tsv"), "w", newline="\n") as envelopes:
        for i in range(args.count):
            data, envelope = message(rng, base, i)
            name = "%06d.eml" % i
            with open(os.path.join(args.output, name), "wb") as out:
                out.write(data)
            total += len(data)
            envelopes.write("\t".join((name,) + envelope) + "\n")
    print("messages: %d, %.1f MB" % (args.count, total / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
