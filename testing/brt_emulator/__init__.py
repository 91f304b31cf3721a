"""The mail server's side of the filter helper protocol, for tests, benchmarks and the demo.

Writes queue files, starts a helper program, speaks the protocol over its pipes and reports what
the server would do with each message. Python's standard library only.
"""

from .program_folder import make_program_folder, write_config
from .queue_file import QueueFile
from .session import Emulator, EmulatorError, LogLine, MessageResult, RunReport, SubmittedMail
from .verdict import HEADER_SEPARATOR, Verdict, parse_verdict

__all__ = [
    "Emulator", "EmulatorError", "HEADER_SEPARATOR", "LogLine", "MessageResult", "QueueFile", "RunReport",
    "SubmittedMail", "Verdict", "make_program_folder", "parse_verdict", "write_config",
]
