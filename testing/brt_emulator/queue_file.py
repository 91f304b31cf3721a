"""Queue files as the mail server leaves them for its filter helper.

Envelope lines first (client address, HELO name, sender, one line per recipient), an empty
line, then the message bytes unchanged.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional, Sequence


@dataclass
class QueueFile:
    """One queued message.

    extra_lines are further envelope lines, written after the recipients (the filter ignores
    lines it does not know; test filters read their directives there). raw, when given, is
    written exactly as it is, envelope and all, for broken files.
    """

    message: bytes = b""
    client: Optional[str] = "192.0.2.7"
    helo: Optional[str] = "mx1"
    sender: Optional[str] = "alice@example.test"
    recipients: Sequence[str] = ("bob@example.test", "carol@example.test")
    extra_lines: Sequence[str] = field(default_factory=tuple)
    crlf: bool = False
    raw: Optional[bytes] = None

    def envelope_lines(self) -> list[str]:
        lines = []
        if self.client is not None:
            lines.append(f"S SMTP [{self.client}]")
        if self.helo is not None:
            lines.append(f"A {self.helo}")
        if self.sender is not None:
            lines.append(f"P <{self.sender}>")
        lines.extend(f"R <{recipient}>" for recipient in self.recipients)
        lines.extend(self.extra_lines)
        return lines

    def to_bytes(self) -> bytes:
        if self.raw is not None:
            return self.raw
        end = b"\r\n" if self.crlf else b"\n"
        envelope = b"".join(line.encode("utf-8") + end for line in self.envelope_lines())
        return envelope + end + self.message

    def write(self, path: os.PathLike | str) -> Path:
        """Writes the file under a temporary name and renames it into place, as a queue is filled."""
        path = Path(path)
        temp = path.with_name(path.name + ".tmp")
        temp.write_bytes(self.to_bytes())
        os.replace(temp, path)
        return path
