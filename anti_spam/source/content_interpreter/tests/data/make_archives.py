#!/usr/bin/env python3
"""Writes the archive fixtures with independent tools into the folder given first.

The rest of the arguments name what to write: tree (zip -y of a directory, a symbolic link and
two files, the same zip inside another, a tar.gz and a tar from bsdtar), unicode (a member with a
non-ASCII name), damaged (a member whose deflate stream has bytes flipped), bomb (300 MiB of zeros
deflated)."""
import os
import subprocess
import sys
import zipfile

out = os.path.abspath(sys.argv[1])
what = set(sys.argv[2:])
ONE = b"first file\n" * 3
TWO = bytes(range(256)) * 40


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


if "tree" in what:
    src = os.path.join(out, "src")
    os.makedirs(os.path.join(src, "dir"))
    with open(os.path.join(src, "one.txt"), "wb") as f:
        f.write(ONE)
    with open(os.path.join(src, "dir", "two.bin"), "wb") as f:
        f.write(TWO)
    os.symlink("one.txt", os.path.join(src, "link"))
    run("zip", "-q", "-y", "../tree.zip", "dir", "link", "one.txt", "dir/two.bin", cwd=src)
    run("zip", "-q", "../outer.zip", "../tree.zip", cwd=src)
    run("tar", "czf", "../tree.tar.gz", "one.txt", cwd=src)
    run("bsdtar", "-n", "-cf", "../tree.tar", "dir", "link", "one.txt", "dir/two.bin", cwd=src)

if "unicode" in what:
    with zipfile.ZipFile(os.path.join(out, "unicode.zip"), "w") as z:
        z.writestr("отчёт-€.txt", b"unicode name\n")

if "damaged" in what:
    path = os.path.join(out, "damaged.zip")
    body = b"".join(b"line %d of a damaged member\n" % i for i in range(4000))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("damaged.txt", body)
    with zipfile.ZipFile(path) as z:
        info = z.infolist()[0]
    data = bytearray(open(path, "rb").read())
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    for i in range(start + info.compress_size // 3, start + info.compress_size // 3 + 16):
        data[i] ^= 0x5A
    open(path, "wb").write(data)

if "bomb" in what:
    with zipfile.ZipFile(os.path.join(out, "bomb.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("zeros.bin", "w", force_zip64=True) as f:
            chunk = bytes(1 << 20)
            for _ in range(300):
                f.write(chunk)
