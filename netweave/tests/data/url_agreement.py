#!/usr/bin/env python3
"""Writes 1,000 URLs with the answers Python's standard library gives for them, one per line:
the URL, a tab, its technical form, a tab, its user-friendly form. Components come from urlsplit
and urlunsplit, dot segments from urljoin (RFC 3986), non-ASCII host labels from the punycode
codec, label by label."""
import random
import sys
from urllib.parse import urljoin, urlsplit, urlunsplit

rng = random.Random(3986)
ASCII = "abcdefghijklmnopqrstuvwxyz"
SCRIPTS = ["àáâãäåæçèéêëìíîïñòóôõöùúûüýÿ", "абвгдежзийклмнопрстуфхцчшщыэюя", "αβγδεζηθικλμνξοπρστυφχψω"]
UNRESERVED = ASCII + "0123456789-._~"


def word(letters, low=1, high=8):
    return "".join(rng.choice(letters) for _ in range(rng.randint(low, high)))


def host():
    labels = [word(ASCII) for _ in range(rng.randint(1, 3))] + [word(ASCII, 2, 3)]
    if rng.random() < 0.6:
        labels[rng.randrange(len(labels) - 1)] = word(rng.choice(SCRIPTS))
    return labels


def path():
    while True:
        segments = [rng.choice([word(ASCII), ".", ".."]) for _ in range(rng.randint(1, 6))]
        segments.append(word(ASCII))
        text = "/" + "/".join(segments)
        resolved = urlsplit(urljoin("http://h", text)).path
        if "//" not in text and resolved.rsplit("/", 1)[-1] not in ("", ".", ".."):
            return text, resolved


def query_text():
    return "&".join(word(UNRESERVED) + "=" + word(UNRESERVED) for _ in range(rng.randint(1, 3)))


def ascii_host(labels):
    return ".".join(l if l.isascii() else "xn--" + l.encode("punycode").decode("ascii") for l in labels)


with open(sys.argv[1], "w", encoding="utf-8") as out:
    for _ in range(1000):
        scheme = rng.choice(["http", "https", "ftp"])
        labels = host()
        port = ":%d" % rng.randint(1, 65535) if rng.random() < 0.3 else ""
        raw_path, resolved = path()
        query = "?" + query_text() if rng.random() < 0.5 else ""
        fragment = "#" + word(UNRESERVED) if rng.random() < 0.3 else ""
        url = scheme + "://" + ".".join(labels) + port + raw_path + query + fragment
        parts = urlsplit(url)
        netloc = ascii_host(labels) + port
        technical = urlunsplit((parts.scheme, netloc, resolved, parts.query, parts.fragment))
        friendly = urlunsplit((parts.scheme, ".".join(labels) + port, resolved, parts.query, parts.fragment))
        out.write(url + "\t" + technical + "\t" + friendly + "\n")
