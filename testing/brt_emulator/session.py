"""The mail server's side of the filter helper protocol, over the helper's pipes.

The helper is started with its arguments in its own program folder. The emulator sends
"<id> INTF <version>" first, then "<id> FILE <path>" with rising ids, at most `outstanding` at a
time, and reads the helper's standard output as the server does: "* " lines are log lines,
"H<digits>" lines are the helper's own requests (recorded), and every other line must be
"<id> <reply>" for a request still waiting. Strict by default: any other line, a second reply
to one id, a reply to an unknown id, or no reply within the time limit ends the run with an
EmulatorError that names the line. The helper process never outlives a run.
"""

from __future__ import annotations

import email
import email.policy
import os
import queue
import re
import signal as signals
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Optional, Sequence, Union

from .queue_file import QueueFile
from .verdict import Verdict, parse_verdict

_REQUEST_ID = re.compile(r"H[0-9]+")
_REPLY = re.compile(r"([0-9]+) (.*)", re.DOTALL)
_LOG = re.compile(r"\* (TRACE|DEBUG|INFO|WARNING|ERROR|FATAL): (.*)", re.DOTALL)


class EmulatorError(Exception):
    """The helper broke the protocol, or did not answer in time; the run is over."""


@dataclass
class MessageResult:
    id: str
    path: Path
    request: str
    sent_at: float
    reply: Optional[str] = None
    replied_at: Optional[float] = None
    verdict: Optional[Verdict] = None

    @property
    def latency(self) -> Optional[float]:
        return None if self.replied_at is None else self.replied_at - self.sent_at


@dataclass
class SubmittedMail:
    """A report mail the helper dropped into the server's submission folder."""

    name: str
    sender: str
    recipient: str
    subject: str
    message: email.message.Message


@dataclass
class LogLine:
    level: str  # empty for a level the protocol does not name
    text: str


@dataclass
class RunReport:
    intf: Optional[str] = None  # the INTF reply after its id
    results: list[MessageResult] = field(default_factory=list)  # in the order of the files
    reply_order: list[str] = field(default_factory=list)  # request ids as their replies came
    logs: list[LogLine] = field(default_factory=list)
    helper_requests: list[str] = field(default_factory=list)
    unexpected: list[str] = field(default_factory=list)  # lenient runs only
    output: list[str] = field(default_factory=list)  # every line of standard output, in order
    stderr: str = ""
    submitted: list[SubmittedMail] = field(default_factory=list)  # picked up after the run
    exit_status: Optional[int] = None
    signal: Optional[int] = None

    def describe(self, names: Optional[Sequence[str]] = None) -> list[str]:
        """The report as text; names stand for the files' paths when given."""
        lines = []
        for number, result in enumerate(self.results):
            lines.append(f"{result.id} {names[number] if names else result.path}:")
            actions = result.verdict.describe() if result.verdict else [f"unread reply: {result.reply!r}"]
            lines.extend("  " + action for action in actions)
        for mail in self.submitted:
            lines.append(f"submitted mail from {mail.sender} to {mail.recipient}: {mail.subject}")
        if self.signal is not None:
            lines.append(f"helper ended by signal {signals.Signals(self.signal).name}")
        elif self.exit_status is not None:
            lines.append(f"helper exit status {self.exit_status}")
        return lines


Message = Union[QueueFile, os.PathLike, str]
_EOF = None


def _log_line(line: str) -> LogLine:
    match = _LOG.fullmatch(line)
    return LogLine(match.group(1), match.group(2)) if match else LogLine("", line[2:])


def _decode(raw: bytes) -> str:
    return raw.decode("utf-8", errors="surrogateescape")


class _Helper:
    """The helper process with one thread reading each of its output streams."""

    def __init__(self, command: Sequence[str], cwd: Optional[str], env: Optional[dict]):
        self.process = subprocess.Popen(
            list(command), cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self.lines: queue.Queue = queue.Queue()
        self.partial: Optional[bytes] = None
        self._stderr: list[bytes] = []
        self._threads = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for thread in self._threads:
            thread.start()

    def _read_stdout(self) -> None:
        for raw in self.process.stdout:
            if not raw.endswith(b"\n"):
                self.partial = raw
                break
            self.lines.put((_decode(raw[:-1]), time.monotonic()))
        self.lines.put(_EOF)

    def _read_stderr(self) -> None:
        self._stderr.append(self.process.stderr.read())

    def send(self, data: bytes) -> bool:
        """False when the helper no longer reads its input."""
        try:
            self.process.stdin.write(data)
            self.process.stdin.flush()
            return True
        except (BrokenPipeError, ValueError):
            return False

    def close_input(self) -> None:
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass

    def next_line(self, deadline: Optional[float]):
        """(line, time read), _EOF at the end of output, or raises queue.Empty after the deadline."""
        timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
        return self.lines.get(timeout=timeout)

    def read_to_end(self, timeout: float, handle) -> None:
        """Hands every further line to handle until the output ends; raises after timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                item = self.next_line(deadline)
            except queue.Empty:
                raise EmulatorError(f"the helper's output did not end within {timeout:g} s") from None
            if item is _EOF:
                return
            handle(item)

    def finish(self, timeout: float, report: RunReport) -> None:
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise EmulatorError(f"the helper did not exit within {timeout:g} s") from None
        for thread in self._threads:
            thread.join(timeout)
        report.stderr = _decode(b"".join(self._stderr))
        if code < 0:
            report.signal = -code
        else:
            report.exit_status = code

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass
        for thread in self._threads:
            thread.join(5)


class Emulator:
    """Plays the mail server for one helper program.

    helper: the program; args: its arguments. It runs in its own program folder unless cwd is
    given. timeout: seconds each request may wait for its reply, and the helper for its exit.
    workdir: where queue files are written (a temporary folder of the run by default).
    brt_dir: the server's folder; after a run its Submitted/*.sub mails are read and removed, as
    the server takes them.
    """

    def __init__(self, helper: os.PathLike | str, args: Iterable[str] = (), *, cwd: Optional[str] = None,
                 env: Optional[dict] = None, timeout: float = 10.0, strict: bool = True,
                 workdir: Optional[os.PathLike | str] = None, brt_dir: Optional[os.PathLike | str] = None):
        self.helper = Path(helper).resolve()
        self.args = list(args)
        self.cwd = str(cwd) if cwd is not None else str(self.helper.parent)
        self.env = env
        self.timeout = timeout
        self.strict = strict
        self.workdir = workdir
        self.brt_dir = Path(brt_dir) if brt_dir is not None else None
        self.last_pid: Optional[int] = None  # of the helper last started

    def _start(self) -> _Helper:
        helper = _Helper([str(self.helper), *self.args], self.cwd, self.env)
        self.last_pid = helper.process.pid
        return helper

    # -- FILE runs ------------------------------------------------------------------------

    def run(self, messages: Sequence[Message], *, outstanding: int = 8, intf_version: int = 5,
            end: str = "quit", signal: int = signals.SIGTERM) -> RunReport:
        """Sends every message and collects the replies. end: "quit" sends QUIT, "close" closes
        the input without QUIT, "signal" sends the signal; then the output is read to its end."""
        if outstanding < 1:
            raise ValueError("outstanding must be at least 1")
        with tempfile.TemporaryDirectory(prefix="brt-queue-") as temp:
            folder = Path(self.workdir) if self.workdir is not None else Path(temp)
            paths = []
            for number, message in enumerate(messages, 1):
                if isinstance(message, QueueFile):
                    paths.append(message.write(folder / f"queue-{number:06d}"))
                else:
                    paths.append(Path(message).resolve())
            helper = self._start()
            try:
                report = self._serve(helper, paths, outstanding, intf_version, end, signal)
            finally:
                helper.kill()
            report.submitted = self.pick_up_submitted()
            return report

    def pick_up_submitted(self) -> list[SubmittedMail]:
        """Reads and removes the complete mails of the submission folder, oldest name first."""
        if self.brt_dir is None or not (self.brt_dir / "Submitted").is_dir():
            return []
        mails = []
        for path in sorted((self.brt_dir / "Submitted").glob("*.sub")):
            message = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
            mails.append(SubmittedMail(path.name, str(message["From"]), str(message["To"]),
                                       str(message["Subject"]), message))
            path.unlink()
        return mails

    def _serve(self, helper: _Helper, paths: list[Path], outstanding: int, intf_version: int, end: str,
               signal: int) -> RunReport:
        report = RunReport()
        waiting: dict[str, MessageResult] = {}
        answered: set[str] = set()
        next_id = 1

        def send_request(text: str) -> str:
            nonlocal next_id
            request_id = str(next_id)
            next_id += 1
            line = f"{request_id} {text}"
            if not helper.send(line.encode("utf-8", errors="surrogateescape") + b"\n"):
                raise EmulatorError(f"the helper stopped reading before '{line}'")
            return line

        def fail(reason: str, line: str) -> None:
            if self.strict:
                raise EmulatorError(f"{reason}: '{line}'")
            report.unexpected.append(line)

        def take(item, expected_id: Optional[str] = None) -> Optional[str]:
            """Classifies one output line; returns the reply when it answers expected_id."""
            line, read_at = item
            report.output.append(line)
            if line.startswith("* "):
                report.logs.append(_log_line(line))
                return None
            first = line.split(" ", 1)[0]
            if _REQUEST_ID.fullmatch(first):
                report.helper_requests.append(line)
                return None
            match = _REPLY.fullmatch(line)
            if not match:
                fail("unexpected line from the helper", line)
                return None
            reply_id, reply = match.groups()
            if reply_id == expected_id:
                answered.add(reply_id)
                return reply
            if reply_id in waiting:
                result = waiting.pop(reply_id)
                result.reply, result.replied_at = reply, read_at
                answered.add(reply_id)
                report.reply_order.append(reply_id)
                try:
                    result.verdict = parse_verdict(reply)
                except ValueError:
                    fail("reply that is no verdict", line)
                return None
            if reply_id in answered:
                fail(f"second reply to request {reply_id}", line)
            else:
                fail("reply to an unknown request", line)
            return None

        def expect(request: str) -> str:
            """Reads until the reply to request arrives; returns it."""
            request_id = request.split(" ", 1)[0]
            deadline = time.monotonic() + self.timeout
            while True:
                try:
                    item = helper.next_line(deadline)
                except queue.Empty:
                    raise EmulatorError(f"no reply within {self.timeout:g} s to '{request}'") from None
                if item is _EOF:
                    raise EmulatorError(f"the helper's output ended before the reply to '{request}'")
                reply = take(item, request_id)
                if reply is not None:
                    return reply

        report.intf = expect(send_request(f"INTF {intf_version}"))

        pending = list(reversed(paths))
        while pending or waiting:
            while pending and len(waiting) < outstanding:
                path = pending.pop()
                line = send_request(f"FILE {path}")
                result = MessageResult(line.split(" ", 1)[0], path, line, time.monotonic())
                report.results.append(result)
                waiting[result.id] = result
            oldest = min(waiting.values(), key=lambda r: r.sent_at)
            try:
                item = helper.next_line(oldest.sent_at + self.timeout)
            except queue.Empty:
                raise EmulatorError(f"no reply within {self.timeout:g} s to '{oldest.request}'") from None
            if item is _EOF:
                raise EmulatorError(f"the helper's output ended with no reply to '{oldest.request}'")
            take(item)

        if end == "quit":
            quit_line = send_request("QUIT")
            reply = expect(quit_line)
            if reply != "OK":
                fail("QUIT answered otherwise than OK", f"{quit_line.split(' ', 1)[0]} {reply}")
            helper.close_input()
        elif end == "close":
            helper.close_input()
        elif end == "signal":
            helper.process.send_signal(signal)
        else:
            raise ValueError(f"unknown end {end!r}")

        helper.read_to_end(self.timeout, take)
        if helper.partial is not None:
            fail("output line without its line end", _decode(helper.partial))
        helper.finish(self.timeout, report)
        return report

    # -- raw lines ------------------------------------------------------------------------

    def exchange_raw(self, lines: Sequence[bytes | str], *, close: bool = True) -> RunReport:
        """Writes each line as given followed by LF, closes the input (unless told not to, then the
        helper must end by itself), and reads the output to its end, without any protocol check."""
        helper = self._start()
        report = RunReport()
        try:
            for line in lines:
                data = line.encode("utf-8", errors="surrogateescape") if isinstance(line, str) else line
                if not helper.send(data + b"\n"):
                    break
            if close:
                helper.close_input()

            def record(item) -> None:
                line, _ = item
                report.output.append(line)
                if line.startswith("* "):
                    report.logs.append(_log_line(line))

            helper.read_to_end(self.timeout, record)
            if helper.partial is not None:
                report.output.append(_decode(helper.partial))
            helper.finish(self.timeout, report)
            return report
        finally:
            helper.kill()
