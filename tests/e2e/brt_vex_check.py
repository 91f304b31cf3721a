#!/usr/bin/env python3
"""BRT-VEX from end to end, as the mail server starts it: each case in a program folder of its own
(hard links of the program and its libraries, a copy of the bases) under the strict emulator.

--program-source is the folder the program folders are made from (the dist folder); --fake-sdk
names the folder of the stand-in libvexsdk.so, which replaces the real one only in the cases that
need a failing SDK, or everywhere with --sdk fake (replies are then the stand-in's)."""

import argparse
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "testing"))
from brt_emulator import Emulator, QueueFile, make_program_folder, write_config  # noqa: E402

ARGS = None
VERSION = "Version: 'v2.3.0', id: '1bade1b2'"
USAGE = ("Options:\n"
         "  -h [ --help ]         Show help message\n"
         "  -c [ --config ] arg   Path to config file\n"
         "  -u [ --update ]       Update virus bases\n"
         "  -v [ --version ]      Print verison and exit\n\n")
HELLO = b"From: a@example.org\nTo: b@example.org\nSubject: hello\n\nA short note.\n"


class ProgramCase(unittest.TestCase):
    """A fresh program folder per test, with a vex.conf that keeps every run on the loopback."""

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory(prefix="brt-vex-")
        self.root = Path(self.temp.name)
        self.folder = self.root / "program"
        self.brt = self.root / "brt"
        self.program = make_program_folder(ARGS.program_source, self.folder,
                                           libraries=ARGS.fake_sdk if ARGS.sdk == "fake" else None)

    def tearDown(self):
        self.temp.cleanup()

    def configure(self, **sections):
        values = {
            "as": {"use_cloud": "false", "use_ip_reputation": "false", "use_dns_heuristic": "false"},
            "monitoring": {"type": "both"},
            "stats": {"brt_dir": str(self.brt)},
        }
        update = ARGS.update_source or Path(ARGS.program_source) / "update"
        if Path(update).is_dir():
            values["as"].update(update_path=str(update), custom_update_only="true")
        for section, keys in sections.items():
            values.setdefault(section, {}).update(keys)
        return write_config(self.folder, values)

    def emulator(self, *args, **kwargs):
        return Emulator(self.program, args, brt_dir=self.brt, timeout=kwargs.pop("timeout", 30.0), **kwargs)

    def run_program(self, *args, cwd=None, env=None, stdin=subprocess.DEVNULL, timeout=60):
        return subprocess.run([str(self.program), *args], cwd=cwd or self.folder, env=env, stdin=stdin,
                              capture_output=True, text=True, timeout=timeout)

    def use_fake_sdk(self):
        (self.folder / "libvexsdk.so").unlink()
        os.link(Path(ARGS.fake_sdk) / "libvexsdk.so", self.folder / "libvexsdk.so")

    def replies(self, report):
        return [result.reply for result in report.results]

    def counts(self):
        text = (self.folder / "stats" / "current_hour.dat").read_text()
        return [int(value) for value in text.split(";")[1:9]]


class CommandLine(ProgramCase):
    def test_version_usage_and_missing_configuration(self):
        run = self.run_program("-v")
        self.assertEqual((run.stdout, run.returncode), (VERSION + "\n", 0))
        run = self.run_program("-h", "-v")
        self.assertEqual((run.stdout, run.returncode), (USAGE, 0))
        for wrong in (["--bogus"], ["-c"]):
            run = self.run_program(*wrong)
            self.assertEqual((run.stdout, run.returncode), (USAGE, 1), wrong)
        run = self.run_program("-c", "/missing")
        self.assertEqual((run.stdout, run.stderr, run.returncode), ("", 'Config not found: "/missing"\n', 1))

    def test_bare_name_through_the_search_path(self):
        self.configure()
        env = dict(os.environ, PATH=f"{self.folder}:/usr/bin:/bin")
        run = subprocess.run(["BRT-VEX"], cwd=self.root, env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stderr.startswith("Error resolving default config path: "), run.stderr)
        self.assertTrue(run.stderr.endswith('\nConfig not found: ""\n'), run.stderr)


class Lifecycle(ProgramCase):
    def test_start_serve_and_quit_or_end_of_input(self):
        config = self.configure()
        for end in ("quit", "close"):
            with self.subTest(end=end):
                report = self.emulator().run([QueueFile(HELLO)], end=end)
                infos = [log.text for log in report.logs if log.level == "INFO"]
                self.assertEqual(infos[:2], [VERSION, f'Using config file: "{config}"'])
                self.assertIn("Initialization completed", infos)
                self.assertTrue(any(re.fullmatch(r".*: version: .*", text) for text in infos), infos)
                # The start-up update may still be running at the end of input: shutdown waits for
                # it, so its result line may follow.
                self.assertIn("* INFO: Shutting down", report.output)
                after = report.output[report.output.index("* INFO: Shutting down") + 1:]
                self.assertTrue(set(after) <= {"* INFO: Database update completed"}, after)
                self.assertEqual((report.exit_status, report.signal), (0, None))
                self.assertEqual(report.stderr, "")

    def test_termination_signal_ends_at_once_by_that_signal(self):
        self.configure()
        report = self.emulator().run([], end="signal")
        self.assertEqual(report.output[-1], "* INFO: Shutting down")
        self.assertEqual(report.signal, signal.SIGTERM)

        # Again with scans running on the scan threads.
        queue = [QueueFile(HELLO).write(self.root / f"q{n}") for n in range(16)]
        process = subprocess.Popen([str(self.program)], cwd=self.folder, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            process.stdin.write(b"1 INTF 5\n" + b"".join(f"{n + 2} FILE {path}\n".encode()
                                                          for n, path in enumerate(queue)))
            process.stdin.flush()
            while b"1 INTF 5\n" not in process.stdout.readline() + b"":
                pass
            process.send_signal(signal.SIGTERM)
            output, _ = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertIn(b"* INFO: Shutting down\n", output)
        self.assertEqual(process.returncode, -signal.SIGTERM)

    def test_update_only_never_reads_its_input(self):
        self.configure()
        if ARGS.sdk == "real" and not (Path(ARGS.program_source) / "update").is_dir():
            self.skipTest("the dist folder holds no update source yet")
        with subprocess.Popen([str(self.program), "-u"], cwd=self.folder, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
            out, err = process.communicate(timeout=120)
            self.assertEqual(process.returncode, 0, out + err)
            self.assertIn(b"* INFO: Database update completed\n", out)

    def test_update_only_fails_when_the_update_fails(self):
        self.configure()
        if ARGS.sdk == "fake":
            env = dict(os.environ, VEXTEST_FAKE_SDK_FAIL="VEX_Update")
        else:
            env = None
            empty = self.root / "no-update"
            empty.mkdir()
            self.configure(**{"as": {"update_path": str(empty), "custom_update_only": "true"}})
        run = self.run_program("-u", env=env, stdin=subprocess.PIPE, timeout=120)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("* ERROR: Database update failed\n", run.stdout)

    def test_failing_sdk_start(self):
        self.configure()
        self.use_fake_sdk()
        env = dict(os.environ, VEXTEST_FAKE_SDK_FAIL="VEX_InitializeInprocMode")
        read, write = os.pipe()
        try:
            os.write(write, b"1 INTF 5\n")
            run = subprocess.run([str(self.program)], cwd=self.folder, env=env, stdin=read, capture_output=True,
                                 text=True, timeout=30)
            self.assertEqual(run.returncode, 1)
            self.assertIn("* FATAL: Initialization failed\n", run.stdout)
            self.assertNotIn("INTF", run.stdout)
            self.assertEqual(select.select([read], [], [], 0)[0], [read], "the request was read")
        finally:
            os.close(read)
            os.close(write)


class Messages(ProgramCase):
    def test_empty_and_missing_queue_files(self):
        self.configure()
        empty = self.root / "empty"
        empty.write_bytes(b"")
        missing = self.root / "missing"
        report = self.emulator().run([empty, missing])
        if ARGS.sdk == "real":
            self.assertEqual(report.results[0].reply, 'ADDHEADER "X-VEX-Error: VEX_E_BAD_PARAMETER" OK')
        self.assertEqual(report.results[1].reply,
                         f"ADDHEADER \"X-VEX-Error: Failed to read data: Cannot open file: '{missing}'\" OK")

    def test_two_hundred_files_sixteen_outstanding(self):
        self.configure()
        report = self.emulator().run([QueueFile(HELLO, client=f"192.0.2.{n % 250 + 1}") for n in range(200)],
                                     outstanding=16)
        self.assertEqual(len(report.results), 200)
        self.assertTrue(all(result.verdict.kind == "OK" for result in report.results))
        self.assertEqual(sum(self.counts()), 200)

    def test_hostile_messages_each_get_a_reply_and_the_program_serves_on(self):
        self.configure()
        nested = b"".join(b"Content-Type: multipart/mixed; boundary=b%d\n\n--b%d\n" % (n, n) for n in range(1000))
        messages = [
            b"Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/plain\n\ncut he",
            b"Subject: " + b"A" * (10 * 1024 * 1024) + b"\n\nbody\n",
            b"From: a@example.org\n" + nested,
            bytes(range(256)) * 64,
            HELLO,
        ]
        report = self.emulator(timeout=120).run([QueueFile(message) for message in messages], outstanding=1)
        self.assertEqual(len(report.results), 5)
        self.assertTrue(all(result.verdict is not None for result in report.results))
        self.assertEqual(report.results[-1].verdict.kind, "OK")
        self.assertEqual(report.exit_status, 0)


class Monitoring(ProgramCase):
    def test_heartbeat_file_and_socket_show_the_ready_service(self):
        self.configure(**{"as": {"threads_count": "3"}})
        process = subprocess.Popen([str(self.program)], cwd=self.folder, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            process.stdin.write(b"1 INTF 5\n")
            process.stdin.flush()
            while not process.stdout.readline().startswith(b"1 INTF"):
                pass
            deadline = time.monotonic() + 30
            while True:
                try:
                    heartbeat = json.loads((self.folder / "heartbeat.json").read_text())
                except (OSError, ValueError):
                    heartbeat = {}
                if heartbeat.get("status") == "ready" or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(heartbeat["status"], "ready")
            self.assertEqual(heartbeat["scan_threads"]["idle"], 3)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                client.settimeout(10)
                client.connect(str(self.folder / "monitor.sock"))
                client.sendall(b"Status\n")
                answer = b""
                while not answer.endswith(b"\n"):
                    chunk = client.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            status = json.loads(answer)
            self.assertEqual(sorted(status), sorted(heartbeat))
            self.assertEqual(status["scan_threads"]["idle"], 3)
            process.stdin.write(b"2 QUIT\n")
            process.stdin.close()
            process.wait(timeout=60)
            self.assertEqual(process.returncode, 0)
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()


class Reports(ProgramCase):
    def test_yesterdays_counts_are_mailed_at_start_up(self):
        self.configure(stats={"report_time": "00:00", "report_periods": "1d"})
        now = time.time()
        yesterday = time.localtime(now - 86400)
        hour = int(time.mktime(yesterday[:4] + (0, 0) + yesterday[6:8] + (-1,)))
        stats = self.folder / "stats"
        stats.mkdir()
        (stats / "current_hour.dat").write_text(f"{hour};3;1;0;2;0;5;0;0")
        report = self.emulator().run([])
        self.assertEqual(len(report.submitted), 1, report.submitted)
        mail = report.submitted[0]
        self.assertEqual((mail.sender, mail.recipient), ("MAILER-DAEMON", "postmaster"))
        self.assertTrue(mail.subject.startswith("DailySubject: "), mail.subject)
        html = mail.message.get_content()
        self.assertIn("Submitted: 11</p>", html)
        for name, count in (("Clean", 3), ("NoSpam", 1), ("Medium", 2), ("Spam", 5)):
            self.assertIn(f'title="StatsParam{name}Title: {count}"', html)
        self.assertEqual(list((self.brt / "Submitted").iterdir()), [])


class Demo(unittest.TestCase):
    def test_demo_replies(self):
        if ARGS.sdk != "real":
            self.skipTest("the demo's verdicts need the real SDK")
        run = subprocess.run([sys.executable, str(HERE.parents[1] / "demo" / "run_demo.py"), "--check", "--helper",
                              str(Path(ARGS.program_source) / "BRT-VEX")], capture_output=True, text=True,
                             timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        rows = [row for row in (HERE.parents[1] / "demo" / "cases.tsv").read_text().splitlines()
                if row.strip() and not row.startswith("#")]
        self.assertEqual(run.stdout.count(" ADDHEADER "), len(rows), run.stdout)
        self.assertIn("QUIT: * INFO: Shutting down, exit status 0", run.stdout)


class Network(ProgramCase):
    def test_nothing_leaves_the_loopback(self):
        self.configure()
        trace = self.root / "trace"
        report = Emulator("/usr/bin/strace", ["-f", "-qq", "-e", "trace=connect,sendto,sendmsg", "-o", str(trace),
                                              str(self.program)], cwd=str(self.folder), timeout=60,
                           # The leak checker cannot run under a tracer.
                           env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0")).run(
            [QueueFile(HELLO, client="203.0.113.9")])
        self.assertEqual(report.exit_status, 0)
        outside = []
        for line in trace.read_text().splitlines():
            for address in re.findall(r'inet_addr\("([0-9.]+)"\)', line):
                if not address.startswith("127."):
                    outside.append(line)
            for address in re.findall(r'inet_pton\(AF_INET6, "([0-9a-f:.]+)"', line):
                if address != "::1":
                    outside.append(line)
        self.assertEqual(outside, [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program-source", required=True)
    parser.add_argument("--fake-sdk", required=True)
    parser.add_argument("--sdk", choices=("real", "fake"), default="real")
    parser.add_argument("--update-source", default="")
    parser.add_argument("--own-network", action="store_true",
                        help="run in a network namespace of its own, where only loopback exists")
    ARGS, rest = parser.parse_known_args()
    if ARGS.own_network and os.environ.get("BRT_VEX_CHECK_OWN_NETWORK") != "1":
        unshare = "/usr/bin/unshare"
        if os.geteuid() == 0 and os.path.exists(unshare) and subprocess.run(
                [unshare, "--net", "true"], capture_output=True).returncode == 0:
            env = dict(os.environ, BRT_VEX_CHECK_OWN_NETWORK="1")
            command = " ".join("'%s'" % part for part in [sys.executable, *sys.argv])
            os.execve(unshare, [unshare, "--net", "sh", "-c", "ip link set lo up && exec " + command], env)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
