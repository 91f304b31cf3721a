#!/usr/bin/python3
"""Writes rfc7208_sample.txt: the RFC 7208 test suite cases the SPF test can serve from dnsmasq.

Reads /usr/share/doc/python3-spf/rfc7208-tests.yml.gz (gzip, then YAML). A case is kept when
every name its evaluation looks up (traced by running the suite's own driver convention through
pyspf with a recording lookup) has only A, MX, TXT and PTR data that dnsmasq can carry, no
TIMEOUT, and no AAAA data it asks for. SPF-type records stand as TXT records, as the suite's
drivers do, except in the section about selecting record types, which is left out.

Output, tab-separated: "section", then "zone", "a", "txt", "mx", "ptr" lines for that section's
server, then one "case" line per kept case: id, client address, MAIL FROM, HELO, and the
acceptable results separated by commas.
"""
import gzip
import socket
import sys

import spf
import yaml

SOURCE = "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz"
SKIPPED_SECTIONS = {"Selecting records"}


def records_of(rdata, name):
    """The suite's convention: SPF records also stand as TXT unless a TXT record is given."""
    out = []
    generated = []
    has_txt = False
    for item in rdata:
        if item == "TIMEOUT":
            out.append(("TIMEOUT", None))
            continue
        for rtype, value in item.items():
            if rtype in ("TXT", "SPF") and isinstance(value, str):
                value = [value]
            if rtype == "TXT":
                has_txt = True
            if rtype == "SPF":
                generated.append(("TXT", value))
                continue
            if value == ["NONE"]:
                continue
            out.append((rtype, value))
    if not has_txt:
        out.extend(generated)
    return out


def printable(text):
    return isinstance(text, str) and text != "" and all(32 <= ord(c) < 127 for c in text) and "," not in text \
        and "\t" not in text


def servable(rtype, value):
    if rtype == "A":
        return isinstance(value, str) and printable(value)
    if rtype == "TXT":
        return len(value) > 0 and all(printable(s) for s in value)
    if rtype == "MX":
        return isinstance(value, list) and len(value) == 2 and printable(str(value[1])) and value[1] != "."
    if rtype == "PTR":
        return printable(value)
    return False


class Tracer:
    def __init__(self, zone):
        self.zone = zone
        self.usable = True
        self.asked = set()

    def lookup(self, name, qtype, strict=True, timeout=None, level=0):
        labels = [label for label in name.split(".") if label]
        if any(len(label) > 63 for label in labels):
            raise spf.TempError("DNS label too long")
        name = ".".join(labels).lower()
        self.asked.add(name)
        data = self.zone.get(name)
        if data is None:
            return []
        answers = []
        for rtype, value in data:
            if rtype == "TIMEOUT":
                self.usable = False
                raise spf.TempError("DNS timeout")
            if rtype == qtype or (qtype == "A" and rtype == "CNAME"):
                if not servable(rtype, value):
                    self.usable = False
                if rtype == "AAAA":
                    self.usable = False
                if rtype in ("TXT", "SPF"):
                    value = tuple(s.encode("utf-8") for s in value)
                elif rtype == "MX":
                    value = tuple(value)
                answers.append(((name, rtype), value))
        if qtype not in ("A", "MX", "TXT", "PTR", "AAAA"):
            self.usable = False
        return answers


def zone_apex(name):
    labels = name.split(".")
    if name.endswith(".in-addr.arpa"):
        return "in-addr.arpa"
    if name.endswith(".ip6.arpa"):
        return "ip6.arpa"
    return ".".join(labels[-2:])


def main():
    lines = []
    with gzip.open(SOURCE) as source:
        sections = list(yaml.safe_load_all(source))
    for section in sections:
        if section["description"] in SKIPPED_SECTIONS:
            continue
        zone = {name.lower(): records_of(rdata, name.lower()) for name, rdata in section.get("zonedata", {}).items()}
        kept = []
        asked = set()
        for case_id, case in sorted(section["tests"].items()):
            tracer = Tracer(zone)
            spf.DNSLookup = tracer.lookup
            try:
                spf.query(i=case["host"], s=case["mailfrom"], h=case["helo"], strict=True).check()
            except Exception:
                tracer.usable = False
            if not tracer.usable:
                continue
            asked |= tracer.asked
            results = case["result"] if isinstance(case["result"], list) else [case["result"]]
            kept.append("\t".join(["case", case_id, case["host"], case["mailfrom"], case["helo"], ",".join(results)]))
        if not kept:
            continue
        lines.append("section\t" + section["description"])
        apexes = {"in-addr.arpa", "ip6.arpa"}
        for name, data in sorted(zone.items()):
            if "*" in name or not all(servable(t, v) for t, v in data if t in ("A", "TXT", "MX", "PTR")):
                continue
            apexes.add(zone_apex(name))
            for rtype, value in data:
                if rtype == "A":
                    lines.append("\t".join(["a", name, value]))
                elif rtype == "TXT":
                    lines.append("\t".join(["txt", name] + value))
                elif rtype == "MX":
                    lines.append("\t".join(["mx", name, value[1], str(value[0])]))
                elif rtype == "PTR":
                    lines.append("\t".join(["ptr", name, value]))
        for name in asked:
            if all(c.isalnum() or c in "-." for c in name) and "." in name:
                apexes.add(zone_apex(name))
        for apex in sorted(apexes):
            lines.append("zone\t" + apex)
        lines.extend(kept)
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
