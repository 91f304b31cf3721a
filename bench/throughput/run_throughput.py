#!/usr/bin/env python3
"""The whole-message throughput benchmark of `make bench`: writes the production-size base and
the messages, then checks them with vex-throughput on one thread and on every core, and prints
how the cost grows with the terms and rules of the base. One line per figure.

VEX_BENCH_MESSAGES: a number of messages to write (default 5000), or a folder of one's own
messages to check instead (an envelopes.tsv in it is optional). VEX_BENCH_BASE: a factor on the
size of the whole base (default 1), or a compiled base file to check with instead; with a file
or a folder the scaling table is left out.

The checks ask the three DNS zones of the base from dnsmasq on 127.0.0.1:53 in a private mount
and network namespace, where a bind-mounted resolv.conf points; without root, unshare or dnsmasq
they run with DNS off, and a line says so."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCALING_MESSAGES = 1000
BASE_SIZES = {"terms": 50000, "samples": 5000, "rules": 600, "names": 100000, "ranges": 10000}


def make_base(args, folder, factor, terms_factor=1, rules_factor=1):
    sizes = {k: max(1, int(v * factor)) for k, v in BASE_SIZES.items()}
    # A larger base holds the terms of the smaller one and more, so the messages find the same.
    sizes["more-terms"] = sizes["terms"] * (terms_factor - 1)
    sizes["rules"] *= rules_factor
    command = [sys.executable, os.path.join(HERE, "make_base.py"), "--output", folder,
               "--squeeze", args.squeeze, "--compile", args.compile]
    for key, value in sizes.items():
        command += ["--" + key, str(value)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    with open(os.path.join(folder, "base.json"), encoding="utf-8") as f:
        return out, json.load(f)


def reverse_ip(ip):
    return ".".join(reversed(ip.split(".")))


def dns_wrapper(folder, base):
    """The command prefix that runs a command beside a DNS server answering the base's zones, or
    None where that cannot be had."""
    unshare, dnsmasq = shutil.which("unshare"), shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
    if not unshare or not os.path.exists(dnsmasq) or os.geteuid() != 0:
        return None
    if subprocess.run([unshare, "--mount", "--net", "--pid", "--fork", "true"],
                      capture_output=True).returncode != 0:
        return None
    hosts = os.path.join(folder, "dns-hosts")
    with open(hosts, "w") as out:
        for n, ip in enumerate(base["dnsbl_ips"]):
            # Every address in the first zone, every other one in the second.
            for zone in base["dnsbl_zones"][:1 if n % 2 else 2]:
                out.write("127.0.0.2 %s.%s\n" % (reverse_ip(ip), zone))
        for host in base["surbl_hosts"]:
            out.write("127.0.0.2 %s.%s\n" % (host, base["surbl_zone"]))
    resolv = os.path.join(folder, "resolv.conf")
    with open(resolv, "w") as out:
        out.write("nameserver 127.0.0.1\n")
    # Names under the reserved top-level names and reverse names are answered here, "no such
    # name" unless listed; nothing is forwarded anywhere.
    local = " ".join("--local=/%s/" % zone for zone in ("test", "example", "invalid", "in-addr.arpa"))
    script = ("ip link set lo up && mount --bind {resolv} /etc/resolv.conf || exit 1\n"
              "{dnsmasq} --keep-in-foreground --no-resolv --no-hosts --addn-hosts={hosts} {local} "
              "--listen-address=127.0.0.1 --bind-interfaces --port=53 --pid-file={folder}/dnsmasq.pid &\n"
              "dns=$!\nsleep 0.2\n\"$@\"\nstatus=$?\nkill $dns\nwait $dns\nexit $status\n").format(
        resolv=resolv, dnsmasq=dnsmasq, hosts=hosts, local=local, folder=folder)
    return [unshare, "--mount", "--net", "--pid", "--fork", "--kill-child", "sh", "-c", script, "sh"]


def run_driver(args, base_file, messages, threads, dns, label=""):
    command = [args.driver, "--base", base_file, "--messages", messages, "--libs", args.libs,
               "--threads", str(threads), "--dns", "on" if dns else "off"]
    if label:
        command += ["--label", label]
    if dns:
        command = dns + command
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0 and not result.stdout:
        raise SystemExit("vex-throughput failed: %s" % result.stderr.strip())
    figures = {}
    for line in result.stdout.splitlines():
        m = re.match(r"^.*?: ([^:]+): ([\d.]+)", line)
        if m:
            figures[m.group(1)] = float(m.group(2))
    return result.stdout, figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder (build/release)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    args.driver = os.path.join(build, "bench-bin", "vex-throughput")
    args.libs = os.path.join(build, "dist")
    args.squeeze = os.path.join(build, "anti_spam", "source", "lib", "squeeze", "vex-squeeze")
    args.compile = os.path.join(build, "tools", "vex-compile", "vex-compile")
    work = os.path.join(build, "bench-work")
    os.makedirs(work, exist_ok=True)

    given_messages = os.environ.get("VEX_BENCH_MESSAGES", "5000")
    given_base = os.environ.get("VEX_BENCH_BASE", "1")
    own = os.path.isdir(given_messages) or os.path.isfile(given_base)

    base_folder = os.path.join(work, "base")
    if os.path.isfile(given_base):
        base_file, base = os.path.abspath(given_base), None
    else:
        out, base = make_base(args, base_folder, float(given_base))
        base_file = os.path.join(base_folder, "bench.base")
        sys.stdout.write(out)
    if os.path.isdir(given_messages):
        messages = os.path.abspath(given_messages)
    else:
        messages = os.path.join(work, "messages")
        shutil.rmtree(messages, ignore_errors=True)
        if base is None:
            raise SystemExit("run_throughput: generated messages need a generated base (VEX_BENCH_BASE a factor)")
        sys.stdout.write(subprocess.run(
            [sys.executable, os.path.join(HERE, "make_messages.py"), os.path.join(base_folder, "base.json"), messages,
             "--count", str(int(given_messages))], check=True, capture_output=True, text=True).stdout)

    dns = dns_wrapper(work, base) if base is not None else None
    if dns is None:
        print("DNS: off (needs a generated base, dnsmasq and, as root, unshare of a mount and network namespace)")
    else:
        print("DNS: dnsmasq on 127.0.0.1:53 in a private network namespace answers the base's three zones")

    cores = len(os.sched_getaffinity(0))
    rates = {}
    for threads in (1, cores):
        out, figures = run_driver(args, base_file, messages, threads, dns)
        sys.stdout.write(out)
        rates[threads] = figures.get("messages/s", 0)
    if rates[1] > 0:
        print("all cores: %d threads check %.2f times as many messages/s as one (%.0f %% of linear)" % (
            cores, rates[cores] / rates[1], 100 * rates[cores] / (rates[1] * cores)))
    if own:
        return 0

    # How the cost grows: the same messages over bases of more terms and more rules, on one thread.
    scaling = os.path.join(work, "scaling-messages")
    shutil.rmtree(scaling, ignore_errors=True)
    os.makedirs(scaling)
    names = sorted(n for n in os.listdir(messages) if n.endswith(".eml"))[:SCALING_MESSAGES]
    for n in names:
        os.link(os.path.join(messages, n), os.path.join(scaling, n))
    with open(os.path.join(messages, "envelopes.tsv")) as f, open(os.path.join(scaling, "envelopes.tsv"), "w") as out:
        out.writelines(line for line in f if line.split("\t", 1)[0] in set(names))
    print("scaling over %d messages, one thread: terms rules | compile s | base MB | messages/s | CPU us/message | p99 us"
          % len(names))
    for terms_factor, rules_factor in ((1, 1), (4, 1), (16, 1), (1, 4)):
        folder = os.path.join(work, "base-%dx-%dx" % (terms_factor, rules_factor))
        _, info = make_base(args, folder, float(given_base), terms_factor, rules_factor)
        # The zones answer for the messages, so for the base they were written for.
        _, figures = run_driver(args, os.path.join(folder, "bench.base"), scaling, 1, dns)
        print("scaling: %dx terms %dx rules | %.1f | %.1f | %.1f | %.0f | %.0f" % (
            terms_factor, rules_factor, info["compile_seconds"], info["base_bytes"] / 1e6,
            figures.get("messages/s", 0), figures.get("CPU us per message", 0), figures.get("check time p99", 0)))
        shutil.rmtree(folder)
    shutil.rmtree(scaling)
    return 0


if __name__ == "__main__":
    sys.exit(main())
