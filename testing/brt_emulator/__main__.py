"""python3 -m brt_emulator [options] HELPER [HELPER-ARGUMENT...] -- MESSAGE...

Runs the helper as the mail server would, sends each message as a queue file (with the default
envelope, or as it is with --queue-files), and prints what the server would do with each.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from . import Emulator, EmulatorError, QueueFile


def main(argv: list[str]) -> int:
    if "--" in argv:
        split = argv.index("--")
        head, messages = argv[:split], argv[split + 1:]
    else:
        head, messages = argv, []
    parser = argparse.ArgumentParser(prog="python3 -m brt_emulator", description=__doc__.splitlines()[2])
    parser.add_argument("helper", help="the helper program")
    parser.add_argument("helper_args", nargs=argparse.REMAINDER, help="its arguments")
    parser.add_argument("--outstanding", type=int, default=8, help="requests waiting at most (8)")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds a reply may take (10)")
    parser.add_argument("--queue-files", action="store_true", help="the messages are queue files already")
    parser.add_argument("--crlf", action="store_true", help="envelope lines end in CR LF")
    parser.add_argument("--end", choices=("quit", "close", "signal"), default="quit",
                        help="QUIT (default), close the input, or SIGTERM")
    parser.add_argument("--lenient", action="store_true", help="record protocol faults instead of failing")
    parser.add_argument("--logs", action="store_true", help="print the helper's log lines too")
    options = parser.parse_args(head)

    items = []
    for name in messages:
        path = Path(name)
        items.append(path if options.queue_files else QueueFile(path.read_bytes(), crlf=options.crlf))
    emulator = Emulator(options.helper, options.helper_args, timeout=options.timeout, strict=not options.lenient)
    try:
        report = emulator.run(items, outstanding=options.outstanding, end=options.end)
    except EmulatorError as error:
        print(f"brt_emulator: {error}", file=sys.stderr)
        return 1
    for line in report.describe(messages):
        print(line)
    if options.logs:
        for log in report.logs:
            print(f"log {log.level or '-'}: {log.text}")
    for line in report.unexpected:
        print(f"unexpected: {line}")
    return 1 if report.unexpected else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
