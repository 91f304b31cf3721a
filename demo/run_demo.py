#!/usr/bin/env python3
"""Checks the sample messages of cases.tsv and prints what the mail server would do with each.

With --helper, the program runs as the mail server starts it, from a program folder of its own in
a temporary folder, under the mail-server emulator: one session of INTF, one FILE per sample and
QUIT; each sample's envelope, the reply line and the server's action are printed, then how the
program ended. With --driver, the engine driver checks each sample against the default bases and
its verdict, rate, method and result headers are printed. With --check either mode compares the
results with cases.tsv and exits non-zero on a difference.

The DNS black-list sample needs a DNS of its own: a mount and network namespace where dnsmasq on
127.0.0.1:53 answers 127.0.0.2 for the client address in dnsbl.vex.test and a bind-mounted
resolv.conf points there (the whole session in helper mode, that sample alone in driver mode).
Without root, unshare or dnsmasq the helper checks that sample without DNS and says so; the
driver skips it."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "testing"))
ACTIONS = {0: "deliver", 1: "reject: spam", 2: "deliver to the junk folder", 4: "reject: black-listed sender",
           5: "deliver (trusted sender)"}
LINE = re.compile(r": result (-?\d+) \(([^)]*)\), rate (\d+), method (.*)$")


def reverse_name(address, zone):
    return ".".join(reversed(address.split("."))) + "." + zone


def in_own_dns(command, client, folder):
    """The command wrapped to run with a DNS server of its own, or None when that cannot be had."""
    unshare, dnsmasq = shutil.which("unshare"), shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
    if not unshare or not os.path.exists(dnsmasq) or os.geteuid() != 0:
        return None
    # Root in a container may still be refused new namespaces.
    probe = [unshare, "--mount", "--net", "--pid", "--fork", "true"]
    if subprocess.run(probe, capture_output=True).returncode != 0:
        return None
    resolv = os.path.join(folder, "resolv.conf")
    with open(resolv, "w") as out:
        out.write("nameserver 127.0.0.1\n")
    # dnsmasq stays in the foreground as a child of the shell, which stops it once the command is
    # done; the shell is the first process of a private process namespace that unshare kills when
    # it ends, so no way out of the run leaves the server behind. Its output goes nowhere: the
    # command's standard output may be a protocol.
    script = ("ip link set lo up && mount --bind {resolv} /etc/resolv.conf || exit 1\n"
              "{dnsmasq} --keep-in-foreground --no-resolv --no-hosts --listen-address=127.0.0.1 --bind-interfaces "
              "--port=53 --address=/{name}/127.0.0.2 --pid-file={folder}/dnsmasq.pid >/dev/null 2>&1 &\n"
              "dns=$!\nsleep 0.2\n{command}\nstatus=$?\nkill $dns\nwait $dns\nexit $status\n").format(
        resolv=resolv, dnsmasq=dnsmasq, name=reverse_name(client, "dnsbl.vex.test"), folder=folder,
        command=" ".join("'%s'" % part for part in command))
    return [unshare, "--mount", "--net", "--pid", "--fork", "--kill-child", "sh", "-c", script]


def read_cases():
    with open(os.path.join(HERE, "cases.tsv")) as cases:
        return [row.rstrip("\n").split("\t") for row in cases if row.strip() and not row.startswith("#")]


STATUS_NAMES = {"0": "VEX_STATUS_NOT_SPAM", "1": "VEX_STATUS_SPAM", "2": "VEX_STATUS_PROBABLE",
                "4": "VEX_STATUS_BLACKLISTED", "5": "VEX_STATUS_TRUSTED_SOURCE"}


def junk_marks(rating):
    """The program's marks for a rating."""
    for limit, marks in ((0, ""), (39, "X"), (80, "XX"), (90, "XXX"), (95, "XXXX"), (99, "XXXXX")):
        if rating <= limit:
            return marks
    return "XXXXXX"


def expected_headers(result, method, rate):
    return "X-Junk-Score: %s [%s]\\eX-VEX-Status: %s\\eX-VEX-Method: %s" % (
        rate, junk_marks(int(rate)), STATUS_NAMES[result], method)


def run_helper(args):
    """One emulator session of every sample through the program; returns the exit status."""
    from brt_emulator import Emulator, EmulatorError, QueueFile, make_program_folder, write_config

    dist = os.path.dirname(os.path.abspath(args.helper))
    cases = read_cases()
    failures = 0
    with tempfile.TemporaryDirectory(prefix="vex-demo-") as folder:
        program = make_program_folder(dist, os.path.join(folder, "program"))
        brt = os.path.join(folder, "brt")
        dnsbl_client = next((case[1] for case in cases if case[4] == "dnsbl"), "")
        wrapped = in_own_dns([str(program)], dnsbl_client, folder) if dnsbl_client else None
        settings = {"use_cloud": "false", "use_ip_reputation": "false",
                    "use_dns_heuristic": "true" if wrapped else "false"}
        if os.path.isdir(os.path.join(dist, "update")):
            settings.update(update_path=os.path.join(dist, "update"), custom_update_only="true")
        write_config(program.parent, {"as": settings, "monitoring": {"type": "both"}, "stats": {"brt_dir": brt}})
        messages = []
        for name, client, sender, _, _, _ in cases:
            with open(os.path.join(HERE, name), "rb") as sample:
                messages.append(QueueFile(sample.read(), client=client, helo="mx.example.org", sender=sender,
                                          recipients=["user@example.net"]))
        command = wrapped or [str(program)]
        emulator = Emulator(command[0], command[1:], cwd=str(program.parent), brt_dir=brt, timeout=120)
        try:
            report = emulator.run(messages, outstanding=len(messages))
        except EmulatorError as error:
            sys.stderr.write("run_demo: %s\n" % error)
            return 1
        for (name, client, sender, result, method, rate), reply in zip(cases, report.results):
            own_dns = method != "dnsbl" or wrapped
            print("%s (client %s, MAIL FROM %s)%s" % (name, client, sender,
                                                      "" if own_dns else ", checked without DNS"))
            print("  %s %s" % (reply.id, reply.reply))
            verdict = reply.verdict
            if verdict.kind == "OK" and verdict.headers:
                print("  mail server: adds " + " / ".join(verdict.headers))
            else:
                print("  mail server: " + "; ".join(verdict.describe()))
            expected = expected_headers(result, method, rate) if own_dns else expected_headers("0", "none", "0")
            if reply.reply != 'ADDHEADER "%s" OK' % expected:
                failures += 1
                if args.check:
                    sys.stderr.write("%s: expected ADDHEADER \"%s\" OK\n" % (name, expected))
        quit_logged = any(log.text == "Shutting down" for log in report.logs)
        ended = ("signal %d" % report.signal) if report.signal is not None else "exit status %d" % report.exit_status
        print("QUIT: %s, %s" % ("* INFO: Shutting down" if quit_logged else "no shutdown line", ended))
        if not quit_logged or report.exit_status != 0:
            failures += 1
    return 1 if args.check and failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", help="the program BRT-VEX in its dist folder")
    parser.add_argument("--driver")
    parser.add_argument("--base")
    parser.add_argument("--libs")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if args.helper:
        return run_helper(args)
    if not (args.driver and args.base and args.libs):
        parser.error("--helper, or --driver with --base and --libs")
    args.driver, args.base, args.libs = (os.path.abspath(p) for p in (args.driver, args.base, args.libs))

    failures = 0
    with open(os.path.join(HERE, "cases.tsv")) as cases, tempfile.TemporaryDirectory() as folder:
        for row in cases:
            if row.startswith("#") or not row.strip():
                continue
            name, client, sender, expected, method, rate = row.rstrip("\n").split("\t")
            command = [args.driver, "--base", args.base, "--libs", args.libs, "--client", client,
                       "--mail-from", sender, os.path.join(HERE, name)]
            if method == "dnsbl":
                command = in_own_dns(command + ["--dns", "on"], client, folder)
                if command is None:
                    print("%s: skipped (needs dnsmasq and, as root, unshare of a mount and network namespace)" % name)
                    continue
            run = subprocess.run(command, capture_output=True, text=True, cwd=folder)
            output = run.stdout.rstrip("\n")
            print(output.replace(os.path.join(HERE, ""), ""))
            found = LINE.search(output.splitlines()[0]) if output else None
            if found:
                print("  mail server: " + ACTIONS.get(int(found.group(1)), "deliver unchanged"))
            got = (found.group(1), found.group(4), found.group(3)) if found else None
            if got != (expected, method, rate):
                failures += 1
                if args.check:
                    sys.stderr.write("%s: expected result %s, method %s, rate %s; got %s\n%s" % (
                        name, expected, method, rate, got, run.stderr))
    return 1 if args.check and failures else 0


if __name__ == "__main__":
    sys.exit(main())
