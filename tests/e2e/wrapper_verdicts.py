#!/usr/bin/env python3
"""The SDK's road through the loader module: demo/run_demo.py --check with the wrapper host as its
driver over the default base given the dist libraries' plug-in information, then each sample
through the host and through vex-check, whose outputs (verdicts, headers and MIME parts) must be the
same line for line. The DNS black-list sample runs in run_demo's own network namespace (skipped
where that cannot be had), once more with a session record holding an allocator and a notification
sink."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    for name in ("--host", "--vex-check", "--plugin-info", "--base", "--libs", "--demo"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    sys.path.insert(0, args.demo)
    import run_demo

    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        base = os.path.join(folder, "vex-default.base")
        shutil.copyfile(args.base, base)
        libraries = [os.path.join(args.libs, name)
                     for name in ("vex_engine_oxa-6-1-1-27.so", "engine-6-1-1-27", "transcode-6-1-1-27")]
        subprocess.run([args.plugin_info, "--working-dir", args.libs, "--base", base] + libraries, check=True)

        demo = subprocess.run([sys.executable, os.path.join(args.demo, "run_demo.py"), "--check", "--driver",
                               args.host, "--base", base, "--libs", args.libs], capture_output=True, text=True)
        sys.stdout.write(demo.stdout)
        if demo.returncode != 0:
            sys.stderr.write(demo.stderr)
            failures += 1

        with open(os.path.join(args.demo, "cases.tsv")) as cases:
            rows = [row.rstrip("\n").split("\t") for row in cases if row.strip() and not row.startswith("#")]
        for name, client, sender, _, method, _ in rows:
            runs = {"vex-check": [args.vex_check], "host": [args.host]}
            if method == "dnsbl":
                runs["host with a session record"] = [args.host, "--session-record"]
            outputs = {}
            for label, driver in runs.items():
                command = driver + ["--base", base, "--libs", args.libs, "--client", client, "--mail-from", sender,
                                    "--mime", os.path.join(args.demo, name)]
                if method == "dnsbl":
                    command = run_demo.in_own_dns(command + ["--dns", "on"], client, folder)
                    if command is None:
                        break
                outputs[label] = subprocess.run(command, capture_output=True, text=True, cwd=folder).stdout
            if not outputs:
                print("%s: skipped (needs dnsmasq and, as root, unshare of a mount and network namespace)" % name)
                continue
            for label, output in outputs.items():
                if output != outputs["vex-check"] or not output:
                    failures += 1
                    sys.stderr.write("%s: %s printed\n%s\nvex-check printed\n%s\n" % (
                        name, label, output, outputs["vex-check"]))
            print("%s: %d drivers agree" % (name, len(outputs)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
