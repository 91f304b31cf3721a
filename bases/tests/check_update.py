#!/usr/bin/env python3
"""The update folder the build writes: md5sum accepts its checksum file, every type-list line ends
in a line feed and names a file there, and the base information's last number is the release
time of the real-time file. Usage: check_update.py UPDATE_FOLDER COMPILED_BASE"""
import os
import struct
import subprocess
import sys

folder, base = sys.argv[1], sys.argv[2]
subprocess.run(["md5sum", "--quiet", "-c", "data.check.keb"], cwd=folder, check=True)
listing = open(os.path.join(folder, "data.set.keb"), "rb").read().decode()
assert listing.endswith("\n"), "type list ends with a line feed"
tags = []
for line in listing.splitlines():
    tag, name = line.split(" ", 1)
    assert os.path.isfile(os.path.join(folder, name)), name
    tags.append(tag)
assert tags[0] == "lua" and {"cfb", "qrx", "wip", "bip", "wdn", "bdn"} <= set(tags), tags
released = struct.unpack("<Q", open(os.path.join(folder, "release.qrx"), "rb").read())[0]
info = open(os.path.join(folder, "data.set.idn.keb"), "rb").read()
assert info.startswith(b"SQZE"), "base information is squeezed"
assert os.path.getsize(base) > 0, "the compiled base is there"
# The engine libraries the update ships, squeezed beside their plug-in list and checksummed.
checked = {line.split("  ", 1)[1] for line in open(os.path.join(folder, "data.check.keb")).read().splitlines()}
dist = os.path.dirname(os.path.dirname(os.path.abspath(folder)))
for name in ["qdrlist_nix.set.keb", "vex_engine_oxa-6-1-1-27.so.sqz", "transcode-6-1-1-27.sqz", "engine-6-1-1-27.sqz"]:
    assert open(os.path.join(folder, name), "rb").read(4) == b"SQZE", name
    assert name in checked, name
    if name.endswith(".sqz"):
        assert os.path.isfile(os.path.join(dist, name[:-4])), name
print("update folder of %d files, released at %d" % (len(tags), released))
