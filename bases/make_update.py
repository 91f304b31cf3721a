#!/usr/bin/env python3
"""Writes the update folder of the default bases: squeezed archives of the rule scripts, term
documents and lists, the real-time release file, the base information, the type list and the
md5sum checksum file. The release time comes from SOURCE_DATE_EPOCH or the last commit, so two
builds of one commit write the same folder."""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

LAYOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "anti_spam", "source", "lib", "fstorage",
                      "BaseLayout.def")


def type_list_tags(layout=LAYOUT):
    """The type-list tags by name, as the engine's base layout defines them."""
    with open(layout, encoding="utf-8") as table:
        return dict(re.findall(r'^VEX_TYPE_LIST_TAG\((\w+), "([^"]*)"\)', table.read(), re.M))


TAGS = type_list_tags()
LISTS = [(TAGS["kTagWhiteAddresses"], "white.ip"), (TAGS["kTagBlackAddresses"], "black.ip"),
         (TAGS["kTagWhiteNames"], "white.dn"), (TAGS["kTagBlackNames"], "black.dn")]


def release_time(source_root):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(["git", "-C", source_root, "log", "-1", "--format=%ct"], check=True,
                             capture_output=True, text=True).stdout.strip()
        return int(out)
    except (OSError, subprocess.CalledProcessError, ValueError):
        return 0


def squeeze(tool, output, files):
    subprocess.run([tool, output] + files, check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sources", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--squeeze", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--terms", action="store_true")
    args = parser.parse_args()

    released = release_time(args.source_root)
    if os.path.isdir(args.output):
        shutil.rmtree(args.output)
    os.makedirs(args.output)
    listed = []

    def folder_files(name, suffix):
        folder = os.path.join(args.sources, name)
        return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(suffix))

    squeeze(args.squeeze, os.path.join(args.output, "rules.sqz"), folder_files("rules", ".lua"))
    listed.append((TAGS["kTagRules"], "rules.sqz"))
    if args.terms:
        squeeze(args.squeeze, os.path.join(args.output, "terms.sqz"), folder_files("terms", ".xml"))
        listed.append((TAGS["kTagTerms"], "terms.sqz"))
    for tag, name in LISTS:
        archive = name.replace(".", "-") + ".sqz"
        squeeze(args.squeeze, os.path.join(args.output, archive), [os.path.join(args.sources, "lists", name)])
        listed.append((tag, archive))
    with open(os.path.join(args.output, "release.qrx"), "wb") as out:
        out.write(struct.pack("<Q", released))
    listed.append((TAGS["kTagRelease"], "release.qrx"))

    # Ten tokens; the date and time are the 7th and 8th, the release time the last.
    stamp = time.gmtime(released)
    info = "VEX anti-spam bases 6.1.1.27 core release %s %s UTC %d" % (
        time.strftime("%d.%m.%y", stamp), time.strftime("%H:%M:%S", stamp), released)
    with tempfile.TemporaryDirectory() as staging:
        path = os.path.join(staging, "data.set.idn")
        with open(path, "w") as out:
            out.write(info)
        squeeze(args.squeeze, os.path.join(args.output, "data.set.idn.keb"), [path])

    with open(os.path.join(args.output, "data.set.keb"), "w", newline="\n") as out:
        for tag, name in listed:
            out.write(tag + name + "\n")

    names = ["data.set.keb", "data.set.idn.keb"] + [name for _, name in listed]
    with open(os.path.join(args.output, "data.check.keb"), "w", newline="\n") as out:
        for name in names:
            with open(os.path.join(args.output, name), "rb") as f:
                out.write("%s  %s\n" % (hashlib.md5(f.read()).hexdigest(), name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
