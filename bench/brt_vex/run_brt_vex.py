#!/usr/bin/env python3
"""Whole-program throughput of BRT-VEX, as `make bench` runs it: the samples of demo/ in turn with
their envelopes (DNS off), written as queue files and sent through the program from a release
program folder under the mail-server emulator, 64 outstanding, after one warm-up pass. One
"BM_" line per figure: messages per second and the 50th and 99th percentile of the time from a
FILE line to its reply, with 1 and with every hardware thread, at every thread also without
statistics, and a lone message's round trip. Beside them the engine driver on the same bytes and
the engine's own thread scaling (bench_engine_check over the same messages).

VEX_BENCH_BRT_FILES: the number of queue files (default 1000). Google Benchmark's flags, which
`make bench` passes to every benchmark, are taken and ignored."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "testing"))
from brt_emulator import Emulator, QueueFile, make_program_folder, write_config  # noqa: E402


def samples():
    rows = []
    for row in (ROOT / "demo" / "cases.tsv").read_text().splitlines():
        if row.strip() and not row.startswith("#"):
            name, client, sender = row.split("\t")[:3]
            rows.append((name, client, sender, (ROOT / "demo" / name).read_bytes()))
    return rows


def queue_files(rows, count):
    return [QueueFile(rows[n % len(rows)][3], client=rows[n % len(rows)][1], helo="mx.example.org",
                      sender=rows[n % len(rows)][2], recipients=["user@example.net"]) for n in range(count)]


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def run_program(dist, folder, files, threads, stats, outstanding):
    """(messages per second, p50 ms, p99 ms) of one timed pass after a warm-up pass."""
    program = make_program_folder(dist, folder)
    settings = {"use_cloud": "false", "use_ip_reputation": "false", "use_dns_heuristic": "false",
                "threads_count": str(threads)}
    if (Path(dist) / "update").is_dir():
        settings.update(update_path=str(Path(dist) / "update"), custom_update_only="true")
    write_config(folder, {"as": settings, "monitoring": {"type": "none"},
                          "stats": {"enabled": "true" if stats else "false", "brt_dir": str(Path(folder) / "brt")}})
    emulator = Emulator(program, timeout=120)
    work = Path(folder) / "queue"
    work.mkdir()
    paths = [message.write(work / f"q{n:06d}") for n, message in enumerate(files)]
    # One session for both passes, so start-up is not timed: the warm-up pass is the first half.
    report = emulator.run(paths + paths, outstanding=outstanding)
    timed = report.results[len(paths):]
    span = max(r.replied_at for r in timed) - min(r.sent_at for r in timed)
    latencies = [r.latency * 1000 for r in timed]
    return len(timed) / span, percentile(latencies, 0.5), percentile(latencies, 0.99)


def run_driver(vex_check, base, libs, rows, count, folder):
    """Messages per second of vex-check over each sample's share of the files, start-up subtracted."""
    total_files, total_seconds = 0, 0.0
    for index, (name, client, sender, data) in enumerate(rows):
        share = len(range(index, count, len(rows)))
        path = Path(folder) / name
        path.write_bytes(data)
        command = [vex_check, "--dns", "off", "--base", base, "--libs", libs, "--client", client,
                   "--mail-from", sender]
        start = time.perf_counter()
        subprocess.run(command + [str(path)], check=True, capture_output=True)
        startup = time.perf_counter() - start
        start = time.perf_counter()
        subprocess.run(command + [str(path)] * share, check=True, capture_output=True)
        total_seconds += max(time.perf_counter() - start - startup, 1e-9)
        total_files += share
    return total_files / total_seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True)
    parser.add_argument("--vex-check", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--engine-bench", required=True)
    args, _ = parser.parse_known_args()
    count = int(os.environ.get("VEX_BENCH_BRT_FILES", "1000"))
    rows = samples()
    files = queue_files(rows, count)
    hardware = os.cpu_count() or 1
    if not (Path(args.dist) / "BRT-VEX").exists():
        print("BM_BrtVex: skipped, no BRT-VEX in %s" % args.dist)
        return 0
    with tempfile.TemporaryDirectory(prefix="brt-vex-bench-") as temp:
        runs = [("threads:1", 1, True, 64), ("threads:%d" % hardware, hardware, True, 64),
                ("threads:%d/stats:off" % hardware, hardware, False, 64)]
        for label, threads, stats, outstanding in runs:
            rate, p50, p99 = run_program(args.dist, Path(temp) / label.replace("/", "-").replace(":", ""),
                                         files, threads, stats, outstanding)
            print("BM_BrtVex/%s %10.1f messages/s  p50 %7.2f ms  p99 %7.2f ms" % (label, rate, p50, p99))
        _, p50, p99 = run_program(args.dist, Path(temp) / "lone", files[:max(1, count // 10)], hardware, True, 1)
        print("BM_BrtVex/lone_message p50 %7.2f ms  p99 %7.2f ms" % (p50, p99))
        driver = Path(temp) / "driver"
        driver.mkdir()
        rate = run_driver(args.vex_check, args.base, str(Path(args.vex_check).resolve().parent), rows, count, driver)
        print("BM_VexCheck/dns:off %10.1f messages/s" % rate)
        messages = Path(temp) / "messages"
        messages.mkdir()
        for name, _, _, data in rows:
            (messages / name).write_bytes(data)
        engine = subprocess.run([args.engine_bench, "--benchmark_format=console", "--benchmark_counters_tabular=false"],
                                env=dict(os.environ, VEX_BENCH_MESSAGES=str(messages), VEX_BENCH_BASE=args.base),
                                capture_output=True, text=True)
        for line in engine.stdout.splitlines():
            if line.startswith("BM_"):
                print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
