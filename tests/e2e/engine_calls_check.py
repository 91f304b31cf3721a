#!/usr/bin/env python3
"""The engine's C functions against vex-check on the default bases: a copy of the bases gets its
plug-in information from vex-plugin-info, the C functions load it by that information (and put
the sender-IP statistics beside it), and every sample of demo/ gives what vex-check prints for
it, run the way demo/run_demo.py runs it."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--client", "--vex-check", "--plugin-info", "--base", "--libs"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    for name in ("client", "vex_check", "plugin_info", "base", "libs"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    with tempfile.TemporaryDirectory() as folder:
        base = os.path.join(folder, "vex.base")
        shutil.copyfile(args.base, base)
        subprocess.run([args.plugin_info, "--working-dir", args.libs, "--base", base,
                        os.path.join(args.libs, "engine-6-1-1-27"), os.path.join(args.libs, "transcode-6-1-1-27")],
                       check=True)
        run = subprocess.run([args.client, "--base", base, "--libs", args.libs, os.path.join(DEMO, "clean.eml")],
                             capture_output=True, text=True, cwd=folder)
        if run.returncode != 0 or "Overall version text = " not in run.stderr:
            sys.stderr.write("the client failed (%d):\n%s%s" % (run.returncode, run.stdout, run.stderr[-4000:]))
            return 1
        if not os.path.isfile(os.path.join(folder, "ipanalyzer.fs")):
            sys.stderr.write("no ipanalyzer.fs beside the base\n")
            return 1
        outputs = []
        for driver in (args.client, args.vex_check):
            demo = subprocess.run([sys.executable, os.path.join(DEMO, "run_demo.py"), "--driver", driver,
                                   "--base", base, "--libs", args.libs], capture_output=True, text=True)
            outputs.append(demo.stdout)
        print(outputs[0], end="")
        if outputs[0] != outputs[1] or ": result " not in outputs[0]:
            sys.stderr.write("vex-check printed:\n%s" % outputs[1])
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
