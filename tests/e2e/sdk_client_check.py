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


def check_inproc(temp, args):
    """The in-process engine over the dist folder's loader, wrapper and engine and its default update,
    and over copies of the dist folder that lack a module."""
    problems = []
    dist = pathlib.Path(args.dist)
    modules = [f for f in dist.iterdir() if f.is_file() and ".so" in f.name]
    cases = [
        ("whole", None, "0", ["VEX Engine Version: "]),
        ("without bundleio", "libbundleio.so", "4",
         ["Can not load libbundleio.so module (you may need to add its directory to LD_LIBRARY_PATH)"]),
        ("without loader", "libvex-loader-5-7-0.x.so", "4",
         ["Can not load libvex-loader-5-7-0.x.so module (you may need to add its directory to LD_LIBRARY_PATH)"]),
    ]
    for name, missing, code, lines in cases:
        root = temp / ("inproc-" + name.replace(" ", "-"))
        folder, work, bases, trace_dir = root / "dist", root / "work", root / "bases", root / "trace"
        for d in (folder, trace_dir):
            d.mkdir(parents=True)
        for module in modules:
            if module.name != missing:
                (folder / module.name).symlink_to(module.resolve())
        shutil.copytree(dist / "bases" / "core", bases / "core")
        client = folder / pathlib.Path(args.client).name
        shutil.copy2(args.client, client)
        (folder / "vexlog.conf").write_text(
            f"<?xml version=\"1.0\"?>\n<Logging>\n  <Dir>{trace_dir}</Dir>\n  <Level>dbg</Level>\n"
            "  <SizeLimit>0</SizeLimit>\n  <CleanOld>no</CleanOld>\n  <WriteToSyslog>no</WriteToSyslog>\n</Logging>\n")
        done = run([str(client), "--inproc", str(work), str(bases), code])
        if done.returncode != 0 or done.stdout:
            problems.append(f"{name}: exit {done.returncode}, {done.stderr} {done.stdout!r}")
        text = "".join(p.read_text(errors="replace") for p in trace_dir.glob("vex_*.log"))
        for line in lines:
            if line not in text:
                problems.append(f"{name}: trace lacks: {line}")
        if missing is None and not (work / "db.fs").is_file():
            problems.append(f"{name}: no db.fs compiled in the working folder")
    return problems


def install(folder, dist, client, trace_dir, missing=None):
    """The client laid out as installed: links to the dist folder's libraries beside it (all but
    `missing`) and a vexlog.conf tracing into trace_dir."""
    folder.mkdir(parents=True)
    trace_dir.mkdir(parents=True, exist_ok=True)
    for module in pathlib.Path(dist).iterdir():
        if module.is_file() and ".so" in module.name and module.name != missing:
            (folder / module.name).symlink_to(module.resolve())
    installed = folder / pathlib.Path(client).name
    shutil.copy2(client, installed)
    (folder / "vexlog.conf").write_text(
        f"<?xml version=\"1.0\"?>\n<Logging>\n  <Dir>{trace_dir}</Dir>\n  <Level>dbg</Level>\n"
        "  <SizeLimit>0</SizeLimit>\n  <CleanOld>no</CleanOld>\n  <WriteToSyslog>no</WriteToSyslog>\n</Logging>\n")
    return installed


def check_update(temp, args):
    """The start-up update from the dist folder's update source (nothing to update), then a second
    update written by make_update.py with a later release time and one more black-listed sender,
    installed while the old engine serves and loaded by a reload."""
    problems = []
    dist = pathlib.Path(args.dist)
    root = temp / "update"
    sources = root / "bases-sources"
    shutil.copytree(args.bases_sources, sources, ignore=shutil.ignore_patterns("tests", "*.py", "CMakeLists.txt"))
    with open(sources / "lists" / "black.dn", "a") as f:
        f.write("colleague@example.org\n")
    epoch = "1893456000"  # 2030-01-01, later than any commit of this tree
    second_core = root / "second-core"
    libraries = [str(dist / n) for n in ("vex_engine_oxa-6-1-1-27.so", "transcode-6-1-1-27", "engine-6-1-1-27")]
    command = [sys.executable, str(pathlib.Path(args.bases_sources) / "make_update.py"), "--sources", str(sources),
               "--output", str(second_core), "--squeeze", args.squeeze, "--source-root", args.source_root, "--terms",
               "--plugin-info", args.plugin_info]
    for library in libraries:
        command += ["--library", library]
    made = subprocess.run(command, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
    if made.returncode != 0:
        return [f"make_update.py failed: {made.stderr}"]
    second = root / "second-source"
    made = subprocess.run([sys.executable, args.update_source_tool, "--core", str(second_core), "--output",
                           str(second)], capture_output=True, text=True, timeout=60)
    if made.returncode != 0:
        return [f"vex-update-source failed: {made.stderr}"]
    trace_dir = root / "trace"
    client = install(root / "dist", dist, args.client, trace_dir)
    work, bases = root / "work", root / "bases"
    shutil.copytree(dist / "bases" / "core", bases / "core")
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
    return problems


def check_without_updater(temp, args):
    root = temp / "no-facade"
    trace_dir = root / "trace"
    client = install(root / "dist", args.dist, args.client, trace_dir, missing="libupdater_facade.so")
    done = run([str(client), "--create-fails", str(root / "work"), str(root / "bases")])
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
    parser.add_argument("--bases-sources", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--squeeze", required=True)
    parser.add_argument("--plugin-info", required=True)
    parser.add_argument("--update-source-tool", required=True)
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
        problems += check_without_updater(pathlib.Path(temp), args)
        problems += check_update(pathlib.Path(temp), args)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
