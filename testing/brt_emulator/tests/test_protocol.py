"""The helper protocol over pipes: raw request lines into the scripted filter, its output back."""

import unittest

import support
from brt_emulator import Emulator

STOPPED = "* INFO: Scripted filter stopped"


class ProtocolTable(unittest.TestCase):
    def test_each_line_is_answered_and_the_loop_reads_on(self):
        emulator = Emulator(support.require_filter(self), timeout=10)
        rows = [
            ([b"12 INTF 3"], ["12 INTF 5"]),
            ([b"12 intf"], ["* ERROR: Missing required argument in 'intf' command", "12 intf 5"]),
            ([b"13 INTF +3"], ["* ERROR: Invalid 'INTF' argument value: expected number, got: '+3'", "13 INTF 5"]),
            ([b"13 INTF 99999999999"],
             ["* ERROR: Invalid 'INTF' argument value: expected number, got: '99999999999'", "13 INTF 5"]),
            ([b"13 INTF -2147483648"], ["13 INTF 5"]),
            ([b""], ["* ERROR: Unrecognized input format: ''"]),
            ([b"   "], ["* ERROR: Unrecognized input format: '   '"]),
            ([b"12  FILE x"], ["* ERROR: Missing command name for ID '12'"]),
            ([b"12\tQUIT"], ["* ERROR: Invalid command ID: '12\tQUIT'"]),
            ([b"H"], ["* ERROR: Invalid command ID: 'H'"]),
            ([b"H5 x"], ["* WARNING: No callback found for response id='H5'"]),
            ([b"7 PING"], ["* ERROR: Unknown command: 'PING'", "7 ERROR unknown command"]),
            ([b"8 FILE   "], ["* ERROR: Missing required argument in 'FILE' command", "8 FAILURE"]),
            # The CR stays in the word, so this is no QUIT; in the log it is written as a blank.
            ([b"9 QUIT\r"], ["* ERROR: Unknown command: 'QUIT '", "9 ERROR unknown command"]),
        ]
        for lines, expected in rows:
            with self.subTest(lines=lines):
                report = emulator.exchange_raw(lines + [b"99 QUIT"])
                self.assertEqual(report.output, expected + ["99 OK", STOPPED])
                self.assertEqual(report.exit_status, 0)

    def test_quit_ends_the_loop_before_the_next_line(self):
        report = Emulator(support.require_filter(self)).exchange_raw([b"  14 QUIT", b"15 INTF 1"])
        self.assertEqual(report.output, ["14 OK", STOPPED])
        self.assertEqual(report.exit_status, 0)

    def test_end_of_input_without_quit_ends_the_loop(self):
        report = Emulator(support.require_filter(self)).exchange_raw([b"1 INTF 5"])
        self.assertEqual(report.output, ["1 INTF 5", STOPPED])
        self.assertEqual(report.exit_status, 0)


if __name__ == "__main__":
    unittest.main()
