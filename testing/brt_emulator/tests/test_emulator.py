"""The emulator against the scripted test filter: queue files, out-of-order replies, verdicts,
protocol faults and the ends of a run."""

import signal
import tempfile
import unittest
from pathlib import Path

import support
from brt_emulator import Emulator, EmulatorError, QueueFile, parse_verdict

MESSAGE = b"Subject: x\n\nbody\n"


def scripted(*directives, crlf=False):
    return QueueFile(MESSAGE, extra_lines=[f"T {d}" for d in directives], crlf=crlf)


class QueueFiles(unittest.TestCase):
    def test_envelope_lines_then_the_message_unchanged(self):
        envelope = b"S SMTP [192.0.2.7]\nA mx1\nP <alice@example.test>\nR <bob@example.test>\nR <carol@example.test>\n"
        self.assertEqual(QueueFile(MESSAGE).to_bytes(), envelope + b"\n" + MESSAGE)
        self.assertEqual(QueueFile(MESSAGE, crlf=True).to_bytes(),
                         envelope.replace(b"\n", b"\r\n") + b"\r\n" + MESSAGE)
        self.assertEqual(QueueFile(raw=b"S x\r\rbroken").to_bytes(), b"S x\r\rbroken")


class Verdicts(unittest.TestCase):
    def test_replies_read_as_the_server_reads_them(self):
        rows = [
            ('ADDHEADER "X-A: 1\\eX-B: \\"q\\"" OK', ("OK", ["X-A: 1", 'X-B: "q"'], [], [], "")),
            ('ADDHEADER "a\\b" MIRRORTO "m" ADDROUTE "r" OK', ("OK", ["a\\b"], ["m"], ["r"], "")),
            ('ADDHEADER "" OK', ("OK", [""], [], [], "")),
            (" OK", ("OK", [], [], [], "")),
            ("ERROR", ("ERROR", [], [], [], "")),
            ("ERROR  x", ("ERROR", [], [], [], " x")),
            ("REJECTED no thanks", ("REJECTED", [], [], [], "no thanks")),
            ("DISCARD", ("DISCARD", [], [], [], "")),
            ("FAILURE", ("FAILURE", [], [], [], "")),
        ]
        for reply, (kind, headers, mirror_to, routes, text) in rows:
            with self.subTest(reply=reply):
                verdict = parse_verdict(reply)
                self.assertEqual((verdict.kind, verdict.headers, verdict.mirror_to, verdict.routes, verdict.text),
                                 (kind, headers, mirror_to, routes, text))
        for reply in ["OK", "ADDHEADER x OK", 'ADDHEADER "x"', 'ADDHEADER "x" OK junk', 'ADDHEADER "x', "DISCARDED"]:
            with self.subTest(reply=reply):
                with self.assertRaises(ValueError):
                    parse_verdict(reply)


class Runs(unittest.TestCase):
    def emulator(self, timeout=10.0, **kwargs):
        return Emulator(support.require_filter(self), ["--threads", "4"], timeout=timeout, **kwargs)

    def test_submitted_mails_are_read_and_taken_away_after_the_run(self):
        with tempfile.TemporaryDirectory() as brt:
            submitted = Path(brt) / "Submitted"
            submitted.mkdir()
            (submitted / "0000000a_AntiSpam_day_1.sub").write_bytes(
                b"Return-Path: <>\nFrom: MAILER-DAEMON\nTo: postmaster\nSubject: =?UTF-8?B?0J7RgtGH0ZHRgg==?=\n\nx\n")
            (submitted / "0000000b_AntiSpam_day_2.sub.tmp").write_bytes(b"From: half written\n")
            report = self.emulator(brt_dir=brt).run([scripted("reply ok X-A: 1")])
            self.assertEqual([(m.name, m.sender, m.recipient, m.subject) for m in report.submitted],
                             [("0000000a_AntiSpam_day_1.sub", "MAILER-DAEMON", "postmaster", "Отчёт")])
            self.assertEqual(sorted(p.name for p in submitted.iterdir()), ["0000000b_AntiSpam_day_2.sub.tmp"])

    def test_replies_come_back_out_of_order_and_each_is_matched(self):
        files = [scripted(f"delay {(n * 37) % 60}", f"reply ok X-N: {n}", crlf=n % 2 == 1) for n in range(50)]
        report = self.emulator().run(files, outstanding=8)
        self.assertEqual(report.intf, "INTF 5")
        self.assertEqual(len(report.results), 50)
        for n, result in enumerate(report.results):
            self.assertEqual(result.verdict.headers, [f"X-N: {n}"], result.request)
            self.assertTrue(result.request.endswith(f" FILE {result.path}"))
            self.assertGreaterEqual(result.replied_at, result.sent_at)
        ids = [result.id for result in report.results]
        self.assertEqual(sorted(report.reply_order, key=int), ids)
        self.assertNotEqual(report.reply_order, ids)
        # Never more than 8 waiting: at each request's sending, count those sent and not yet answered.
        for result in report.results:
            waiting = [r for r in report.results if r.sent_at <= result.sent_at < r.replied_at]
            self.assertLessEqual(len(waiting), 8)
        self.assertEqual(report.exit_status, 0)
        self.assertIsNone(report.signal)

    def test_each_verdict_is_reported_as_the_server_acts(self):
        files = [
            scripted('reply ok X-A: 1\\eX-B: "q"'),
            scripted("reply mirrorto archive@example.test", "reply addroute relay.example.test"),
            scripted("reply reject spam"),
            scripted("reply error scan failed"),
            scripted("reply discard"),
            scripted("reply failure"),
            scripted("throw"),
            scripted("log seen on a scan thread"),
        ]
        report = self.emulator().run(files)
        self.assertEqual([r.verdict.describe() for r in report.results], [
            ["add header: X-A: 1", 'add header: X-B: "q"'],
            ["mirror to: archive@example.test", "add route: relay.example.test"],
            ["reject: spam"],
            ["error: scan failed"],
            ["discard"],
            ["failure"],
            ["failure"],
            ["add header: X-Scripted: default"],
        ])
        texts = [(log.level, log.text) for log in report.logs]
        self.assertIn(("ERROR", f"Filtering '{report.results[6].path}' failed: scripted failure"), texts)
        self.assertIn(("INFO", "seen on a scan thread"), texts)

    def test_protocol_faults_end_the_run_naming_the_line(self):
        rows = [
            (["stray garbage line"], "unexpected line from the helper: 'garbage line'"),
            (["stray 77 DISCARD"], "reply to an unknown request: '77 DISCARD'"),
            (["twice"], "second reply to request 2: '2 DISCARD'"),
            (["silent"], "no reply within 0.5 s to '2 FILE "),
        ]
        for directives, message in rows:
            with self.subTest(directives=directives):
                emulator = self.emulator(timeout=0.5)
                with self.assertRaises(EmulatorError) as raised:
                    emulator.run([scripted(*directives)])
                self.assertIn(message, str(raised.exception))
                self.assertTrue(support.process_gone(emulator.last_pid))

    def test_lenient_run_records_the_stray_line(self):
        report = self.emulator(strict=False).run([scripted("stray garbage line")])
        self.assertEqual(report.unexpected, ["garbage line"])
        self.assertEqual(report.exit_status, 0)

    def test_run_ends_by_quit_by_closed_input_or_by_signal(self):
        quit_report = self.emulator().run([scripted()], end="quit")
        self.assertEqual((quit_report.exit_status, quit_report.signal), (0, None))
        closed = self.emulator().run([scripted()], end="close")
        self.assertEqual((closed.exit_status, closed.signal), (0, None))
        self.assertEqual(closed.logs[-1].text, "Scripted filter stopped")
        signalled = self.emulator().run([scripted()], end="signal")
        self.assertEqual((signalled.exit_status, signalled.signal), (None, signal.SIGTERM))
        self.assertIn("helper ended by signal SIGTERM", signalled.describe())


if __name__ == "__main__":
    unittest.main()
