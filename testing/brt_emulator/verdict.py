"""What the mail server does with the reply to one FILE request."""

from __future__ import annotations

import re
from dataclasses import dataclass, field

# The separator of several header lines inside one ADDHEADER text: a backslash and the letter e.
HEADER_SEPARATOR = "\\e"

_ACTION = re.compile(r"(ADDHEADER|MIRRORTO|ADDROUTE) \"")


@dataclass
class Verdict:
    """kind is OK, ERROR, REJECTED, DISCARD or FAILURE; text is the message of ERROR and REJECTED."""

    kind: str
    headers: list[str] = field(default_factory=list)
    mirror_to: list[str] = field(default_factory=list)
    routes: list[str] = field(default_factory=list)
    text: str = ""

    def describe(self) -> list[str]:
        """The server's actions, one line each."""
        if self.kind == "OK":
            lines = [f"add header: {header}" for header in self.headers]
            lines += [f"mirror to: {target}" for target in self.mirror_to]
            lines += [f"add route: {route}" for route in self.routes]
            return lines or ["pass unchanged"]
        if self.kind in ("ERROR", "REJECTED"):
            word = "error" if self.kind == "ERROR" else "reject"
            return [f"{word}: {self.text}" if self.text else word]
        return [self.kind.lower()]


def _read_quoted(text: str, start: int) -> tuple[str, int]:
    """The text up to the closing quote from start (just after the opening one), with \\" read
    back as a quote and every other backslash kept; and the offset after the closing quote."""
    value = []
    i = start
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] == '"':
            value.append('"')
            i += 2
            continue
        if c == '"':
            return "".join(value), i + 1
        value.append(c)
        i += 1
    raise ValueError("unclosed quoted text")


def parse_verdict(reply: str) -> Verdict:
    """Reads a reply (the line after its id and one blank); ValueError when it is no verdict."""
    if reply in ("DISCARD", "FAILURE"):
        return Verdict(reply)
    for word in ("ERROR", "REJECTED"):
        if reply == word:
            return Verdict(word)
        if reply.startswith(word + " "):
            return Verdict(word, text=reply[len(word) + 1:])
    if reply == " OK":
        return Verdict("OK")
    verdict = Verdict("OK")
    lists = {"ADDHEADER": None, "MIRRORTO": verdict.mirror_to, "ADDROUTE": verdict.routes}
    i = 0
    while True:
        match = _ACTION.match(reply, i)
        if not match:
            raise ValueError(f"not a verdict: {reply!r}")
        value, i = _read_quoted(reply, match.end())
        if match.group(1) == "ADDHEADER":
            verdict.headers.extend(value.split(HEADER_SEPARATOR))
        else:
            lists[match.group(1)].append(value)
        if reply[i:] == " OK":
            return verdict
        if not reply.startswith(" ", i):
            raise ValueError(f"not a verdict: {reply!r}")
        i += 1
