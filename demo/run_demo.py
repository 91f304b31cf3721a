#!/usr/bin/env python3
"""Checks the sample messages with the engine driver against the default bases and prints, for
each, the verdict, rate, method and result headers, and what the mail server would do. With
--check it compares each verdict with cases.tsv and exits non-zero on a difference.

The DNS black-list sample runs in its own mount and network namespace, where dnsmasq on
127.0.0.1:53 answers 127.0.0.2 for the client address in dnsbl.vex.test and a bind-mounted
resolv.conf points there; without unshare or dnsmasq that sample is skipped."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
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
    # dnsmasq stays in the foreground as a child of the shell, which stops it once the driver is
    # done; the shell is the first process of a private process namespace that unshare kills when
    # it ends, so no way out of the run leaves the server behind.
    script = ("ip link set lo up && mount --bind {resolv} /etc/resolv.conf || exit 1\n"
              "{dnsmasq} --keep-in-foreground --no-resolv --no-hosts --listen-address=127.0.0.1 --bind-interfaces "
              "--port=53 --address=/{name}/127.0.0.2 --pid-file={folder}/dnsmasq.pid &\n"
              "dns=$!\nsleep 0.2\n{command}\nstatus=$?\nkill $dns\nwait $dns\nexit $status\n").format(
        resolv=resolv, dnsmasq=dnsmasq, name=reverse_name(client, "dnsbl.vex.test"), folder=folder,
        command=" ".join("'%s'" % part for part in command))
    return [unshare, "--mount", "--net", "--pid", "--fork", "--kill-child", "sh", "-c", script]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--libs", required=True)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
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
