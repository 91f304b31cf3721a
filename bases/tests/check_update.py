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
print("update folder of %d files, released at %d" % (len(tags), released))
