"""Runs the C client of libvexsdk laid out as installed (the client, a vexlog.conf and links to the
dist folder's libraries in one folder) and from a copy of the SDK library without the framework
services library, and checks its exit status, its silence on standard output and its trace."""
import argparse
import email.message
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def run(command):
    return subprocess.run(command, capture_output=True, text=True, timeout=60,
                          env={k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"})


def lay_out(root, args, modules):
    """The client installed in root/dist beside links to the modules, a vexlog.conf tracing into
    root/trace and a copy of the default update in root/bases/core; the client, working, bases and
    trace folders."""
    folder, work, bases, trace_dir = root / "dist", root / "work", root / "bases", root / "trace"
    for d in (folder, trace_dir):
        d.mkdir(parents=True)
    for module in modules:
        (folder / module.name).symlink_to(module.resolve())
    shutil.copytree(pathlib.Path(args.dist) / "bases" / "core", bases / "core")
    client = folder / pathlib.Path(args.client).name
    shutil.copy2(args.client, client)
    (folder / "vexlog.conf").write_text(
        f"<?xml version=\"1.0\"?>\n<Logging>\n  <Dir>{trace_dir}</Dir>\n  <Level>dbg</Level>\n"
        "  <SizeLimit>0</SizeLimit>\n  <CleanOld>no</CleanOld>\n  <WriteToSyslog>no</WriteToSyslog>\n</Logging>\n")
    return client, work, bases, trace_dir


def check_inproc(temp, args):
    """The in-process engine over the dist folder's loader, wrapper and engine and its default update,
    and over copies of the dist folder that lack a module."""
    problems = []
    modules = [f for f in pathlib.Path(args.dist).iterdir() if f.is_file() and ".so" in f.name]
    cases = [
        ("whole", None, "0", ["VEX Engine Version: "]),
        # The shipped network module does not serve the URL normaliser the cloud engine creates yet.
        ("cloud over the shipped netweave", None, "4",
         ["ServiceMaker::Create: CreateInstanceDirect failed, clsid = 2bceb3a9"]),
        ("cloud without netweave", "libnetweave.so", "4",
         ["Can not load libnetweave.so module (you may need to add its directory to LD_LIBRARY_PATH)"]),
        ("without bundleio", "libbundleio.so", "4",
         ["Can not load libbundleio.so module (you may need to add its directory to LD_LIBRARY_PATH)"]),
        ("without loader", "libvex-loader-5-7-0.x.so", "4",
         ["Can not load libvex-loader-5-7-0.x.so module (you may need to add its directory to LD_LIBRARY_PATH)"]),
    ]
    for name, missing, code, lines in cases:
        root = temp / ("inproc-" + name.replace(" ", "-"))
        client, work, bases, trace_dir = lay_out(root, args, [m for m in modules if m.name != missing])
        mode = "--inproc-cloud" if name.startswith("cloud") else "--inproc"
        done = run([str(client), mode, str(work), str(bases), code])
        if done.returncode != 0 or done.stdout:
            problems.append(f"{name}: exit {done.returncode}, {done.stderr} {done.stdout!r}")
        text = "".join(p.read_text(errors="replace") for p in trace_dir.glob("vex_*.log"))
        for line in lines:
            if line not in text:
                problems.append(f"{name}: trace lacks: {line}")
        if name == "whole" and not (work / "db.fs").is_file():
            problems.append(f"{name}: no db.fs compiled in the working folder")
    return problems


# The engine's result numbers as the SDK's scan statuses.
ENGINE_TO_SDK_STATUS = {0: 0, 1: 2, 2: 3, 3: 4, 4: 5, 5: 6, 6: 7}


def vex_check_verdict(args, sample, client, sender, base):
    """vex-check's verdict on one sample, written as the client writes a scan."""
    done = subprocess.run([args.vex_check, "--base", base, "--libs", args.dist, "--client", client,
                           "--mail-from", sender, "--dns", "off", sample], capture_output=True, text=True,
                          timeout=60)
    lines = done.stdout.splitlines()
    found = re.match(r".*: result (\d+) \(.*\), rate (\d+), method (.*)$", lines[0]) if lines else None
    if done.returncode != 0 or not found:
        return f"vex-check failed: {done.returncode} {done.stdout!r} {done.stderr!r}"
    status = ENGINE_TO_SDK_STATUS.get(int(found.group(1)), 1)
    headers = "|".join(line[2:] for line in lines[1:] if line.startswith("  "))
    return f"status={status} rating={found.group(2)} error=0 method={found.group(3)} headers={headers}"


def compare_scans(report, args, base, label):
    """The client's report of every demo sample against vex-check's verdict over `base`."""
    problems = []
    scanned = {}
    for line in report.read_text().splitlines() if report.exists() else []:
        name, mode, verdict = line.split("\t", 2)
        scanned[(name, mode)] = verdict
    with open(pathlib.Path(args.demo, "cases.tsv")) as cases:
        rows = [row.rstrip("\n").split("\t") for row in cases if row.strip() and not row.startswith("#")]
    for name, client_address, sender, *_ in rows:
        wanted = vex_check_verdict(args, str(pathlib.Path(args.demo, name)), client_address, sender, base)
        for mode in ("sync", "async"):
            got = scanned.get((name, mode))
            if got != wanted:
                problems.append(f"{label}: {name} ({mode}): the SDK gave {got!r}, vex-check {wanted!r}")
    return problems


def check_scans(temp, args):
    """Every demo sample scanned through the dist folder's library, synchronously and asynchronously,
    with the verdict vex-check gives the same envelope."""
    problems = []
    root = temp / "scans"
    modules = [f for f in pathlib.Path(args.dist).iterdir() if f.is_file()]
    client, work, bases, _ = lay_out(root, args, modules)
    report = root / "report.txt"
    done = run([str(client), "--scan", str(work), str(bases), args.demo, str(report)])
    if done.returncode != 0 or done.stdout:
        problems.append(f"scans: exit {done.returncode}, {done.stderr} {done.stdout!r}")
    return problems + compare_scans(report, args, args.base, "scans")


URL_SAMPLE = "url.eml"
BAD_URL = "http://shop.example.net/offer"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_emulator(root, args):
    """The cloud emulator on a free 127.0.0.1 port, calling BAD_URL bad with malware, answering no
    verdict for any other URL and spam for 203.0.113.66; the process and its endpoint, once it listens
    (or after ten seconds)."""
    script = root / "cloud.json"
    script.write_text(json.dumps({"urls": {BAD_URL: "2 60 m"}, "reputation": {"203.0.113.66": {"verdict": 3}}}))
    port = free_port()
    emulator = subprocess.Popen([sys.executable, args.emulator, "--port", str(port), "--log", str(root / "cloud.log"),
                                 "--script", str(script)])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    return emulator, f"127.0.0.1:{port}"


def demo_with_url_sample(root, demo):
    """A copy of the demo samples with one more, a plain message whose only URL is BAD_URL."""
    folder = root / "demo"
    shutil.copytree(demo, folder)
    message = email.message.EmailMessage()
    message["From"] = "colleague@example.org"
    message["To"] = "postmaster@example.com"
    message["Subject"] = "Minutes of the meeting"
    message.set_content(f"Hello,\n\nthe minutes are at {BAD_URL} as promised.\n")
    (folder / URL_SAMPLE).write_bytes(message.as_bytes())
    with open(folder / "cases.tsv", "a") as cases:
        cases.write(f"{URL_SAMPLE}\t198.51.100.7\tcolleague@example.org\t0\tnone\t0\n")
    return str(folder)


def check_cloud_scans(temp, args):
    """The demo samples with the cloud and IP reputation on, over the network module's stand-in and
    the cloud emulator, which knows no URL of theirs: the verdicts stay vex-check's; one more sample
    whose URL the emulator calls bad is url-reputation spam, and 203.0.113.66 is a spam address."""
    problems = []
    root = temp / "scans-cloud"
    root.mkdir()
    modules = [f for f in pathlib.Path(args.dist).iterdir() if f.is_file() and f.name != "libnetweave.so"]
    emulator, endpoint = start_emulator(root, args)
    try:
        client, work, bases, _ = lay_out(root, args, modules + [pathlib.Path(args.netweave)])
        (bases / "data").mkdir(parents=True)
        (bases / "data" / "dwc_facade.conf").write_text(f"endpoint={endpoint}\n")
        report = root / "report.txt"
        demo = demo_with_url_sample(root, args.demo)
        done = run([str(client), "--scan-cloud", str(work), str(bases), demo, str(report)])
    finally:
        emulator.terminate()
        emulator.wait(timeout=10)
    if done.returncode != 0 or done.stdout:
        problems.append(f"cloud scans: exit {done.returncode}, {done.stderr} {done.stdout!r}")
    if '"address": "203.0.113.66"' not in (root / "cloud.log").read_text():
        problems.append("cloud scans: the reputation request for 203.0.113.66 did not reach the emulator")
    lines = report.read_text().splitlines() if report.exists() else []
    for mode in ("sync", "async"):
        got = next((l for l in lines if l.startswith(f"{URL_SAMPLE}\t{mode}\t")), "")
        if not all(part in got for part in ("status=2 ", "method=url-reputation", "Reason: malware")):
            problems.append(f"cloud scans: {URL_SAMPLE} ({mode}): the SDK gave {got!r}")
    report.write_text("".join(l + "\n" for l in lines if not l.startswith(URL_SAMPLE + "\t")))
    return problems + compare_scans(report, args, args.base, "cloud scans")


def check_update(temp, args):
    """The start-up update from the dist folder's update source (nothing to update), then a second
    update written by make_update.py with a later release time and one more black-listed sender,
    installed while the old engine serves and loaded by a reload; the samples then scan as
    vex-check finds them over that update compiled by vex-compile."""
    dist = pathlib.Path(args.dist)
    root = temp / "update"
    sources = root / "bases-sources"
    shutil.copytree(args.bases_sources, sources, ignore=shutil.ignore_patterns("tests", "*.py", "CMakeLists.txt"))
    with open(sources / "lists" / "black.dn", "a") as f:
        f.write("colleague@example.org\n")
    epoch = "1893456000"  # 2030-01-01, later than any commit of this tree
    second_core = root / "second-core"
    command = [sys.executable, str(pathlib.Path(args.bases_sources) / "make_update.py"), "--sources", str(sources),
               "--output", str(second_core), "--squeeze", args.squeeze, "--source-root", args.source_root, "--terms",
               "--plugin-info", args.plugin_info]
    for name in ("vex_engine_oxa-6-1-1-27.so", "transcode-6-1-1-27", "engine-6-1-1-27"):
        command += ["--library", str(dist / name)]
    made = subprocess.run(command, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
    if made.returncode != 0:
        return [f"make_update.py failed: {made.stderr}"]
    second = root / "second-source"
    made = subprocess.run([sys.executable, args.update_source_tool, "--core", str(second_core), "--output",
                           str(second)], capture_output=True, text=True, timeout=60)
    if made.returncode != 0:
        return [f"vex-update-source failed: {made.stderr}"]
    second_base = root / "second.base"
    made = subprocess.run([args.vex_compile, str(second_core), str(root / "compile"), str(second_base), "--flags",
                           "1", "0"], capture_output=True, text=True, timeout=120)
    if made.returncode != 0:
        return [f"vex-compile failed: {made.stdout} {made.stderr}"]

    problems = []
    modules = [f for f in dist.iterdir() if f.is_file()]
    client, work, bases, trace_dir = lay_out(root, args, modules)
    done = run([str(client), "--update", str(work), str(bases), str(dist / "update"), str(second), epoch])
    if done.returncode != 0 or done.stdout:
        problems.append(f"update: exit {done.returncode}, {done.stderr} {done.stdout!r}")
    text = "".join(p.read_text(errors="replace") for p in trace_dir.glob("vex_*.log"))
    for line in ["Update result: no changes", "Update result: has changes"]:
        if line not in text:
            problems.append(f"update: trace lacks: {line}")
    if text.count("VEX Engine Version: ") < 2:
        problems.append("update: the new bases were not loaded (one engine version line)")
    for name in ("black-dn.sqz", "data.set.idn.keb"):
        if (bases / "core" / name).read_bytes() != (second_core / name).read_bytes():
            problems.append(f"update: {name} is not the second update's")
    report = root / "report.txt"
    done = run([str(client), "--scan", str(work), str(bases), args.demo, str(report)])
    if done.returncode != 0 or done.stdout:
        problems.append(f"scans after the update: exit {done.returncode}, {done.stderr} {done.stdout!r}")
    return problems + compare_scans(report, args, str(second_base), "after the update")


def check_without_updater(temp, args):
    root = temp / "no-facade"
    modules = [f for f in pathlib.Path(args.dist).iterdir() if f.is_file() and f.name != "libupdater_facade.so"]
    client, work, bases, trace_dir = lay_out(root, args, modules)
    done = run([str(client), "--create-fails", str(work), str(bases)])
    problems = []
    if done.returncode != 0 or done.stdout:
        problems.append(f"without the facade: exit {done.returncode}, {done.stderr} {done.stdout!r}")
    text = "".join(p.read_text(errors="replace") for p in trace_dir.glob("vex_*.log"))
    line = "Can not load libupdater_facade.so module (you may need to add its directory to LD_LIBRARY_PATH)"
    if line not in text:
        problems.append(f"without the facade: trace lacks: {line}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--vex-check", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--bases-sources", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--squeeze", required=True)
    parser.add_argument("--plugin-info", required=True)
    parser.add_argument("--vex-compile", required=True)
    parser.add_argument("--update-source-tool", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--netweave", required=True, help="the network module's stand-in")
    args = parser.parse_args()
    problems = []
    with tempfile.TemporaryDirectory() as temp:
        work, bases = pathlib.Path(temp, "work"), pathlib.Path(temp, "bases")
        installed, trace_dir = pathlib.Path(temp, "installed"), pathlib.Path(temp, "trace")
        installed.mkdir()
        trace_dir.mkdir()
        for library in ("libvexsdk.so", "libqv_service.so", "libupdater_facade.so", "libupdater_meta.so"):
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

        problems += check_inproc(pathlib.Path(temp), args)
        problems += check_scans(pathlib.Path(temp), args)
        problems += check_cloud_scans(pathlib.Path(temp), args)
        problems += check_without_updater(pathlib.Path(temp), args)
        problems += check_update(pathlib.Path(temp), args)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
