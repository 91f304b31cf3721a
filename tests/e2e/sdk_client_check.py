"""Runs the C client of libvexsdk laid out as installed (the client, a vexlog.conf and links to the
dist folder's libraries in one folder) and from a copy of the SDK library without the framework
services library, and checks its exit status, its silence on standard output and its trace."""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile


def run(command):
    return subprocess.run(command, capture_output=True, text=True, timeout=60,
                          env={k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--dist", required=True)
    args = parser.parse_args()
    problems = []
    with tempfile.TemporaryDirectory() as temp:
        work, bases = pathlib.Path(temp, "work"), pathlib.Path(temp, "bases")
        installed, trace_dir = pathlib.Path(temp, "installed"), pathlib.Path(temp, "trace")
        installed.mkdir()
        trace_dir.mkdir()
        for library in ("libvexsdk.so", "libqv_service.so"):
            (installed / library).symlink_to(pathlib.Path(args.dist, library).resolve())
        client = installed / pathlib.Path(args.client).name
        shutil.copy2(args.client, client)
        (installed / "vexlog.conf").write_text(
            f"<?xml version=\"1.0\"?>\n<Logging>\n  <Dir>{trace_dir}</Dir>\n  <Level>dbg</Level>\n"
            "  <SizeLimit>0</SizeLimit>\n  <CleanOld>no</CleanOld>\n  <WriteToSyslog>no</WriteToSyslog>\n</Logging>\n")
        done = run([str(client), str(work), str(bases), args.dist])
        if done.returncode != 0:
            problems.append(f"exit status {done.returncode}: {done.stderr}")
        if done.stdout:
            problems.append(f"standard output not empty: {done.stdout!r}")
        pid = re.search(r"pid=(\d+)", done.stderr)
        log = pathlib.Path(trace_dir, f"vex_{pid.group(1)}.log") if pid else None
        text = log.read_text(errors="replace") if log and log.exists() else ""
        for line in [
            f"API CALL: VEX_CreateEngine, apiVersion=1, workingDir='{work}', updateDir='{bases}'",
            "VEX SDK version: 6.0.0.313",
            f"VEX SDK settings:  bases directory: {bases}",
            "API CALL: VEX_SetTimeout, timeout_ms=2000",
            "API CALL: VEX_SetTimeout returned: [VEX_S_OK] Operation completed successfully",
            "API CALL: VEX_EnableOption, option=EASTERN_LANGUAGES_FILTRATION(12)",
            "API CALL: VEX_AddToList, list_type=WHITE_IP(2), item='10.0.0.1'",
            "API CALL: VEX_SetProxySettings; host: proxy port: 3128 login: u password: <hidden> "
            "authType: VEX_PROXY_AUTH_BASIC",
            "API CALL: VEX_SetEventCallback returned: [VEX_S_OK] Operation completed successfully",
            "API CALL: VEX_GetDatabasesBackup returned: [VEX_S_OK] Operation completed successfully",
        ]:
            if line not in text:
                problems.append(f"trace lacks: {line}")
        if "s3cr3tPw" in text:
            problems.append("the password reached the trace")

        copy = pathlib.Path(temp, "dist-copy")
        copy.mkdir()
        shutil.copy2(pathlib.Path(args.dist, "libvexsdk.so"), copy)
        shutil.copy2(args.client, copy)
        done = run([str(copy / pathlib.Path(args.client).name), "--create-fails", str(work), str(bases)])
        if done.returncode != 0 or done.stdout:
            problems.append(f"without libqv_service.so: exit {done.returncode}, {done.stderr} {done.stdout!r}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
