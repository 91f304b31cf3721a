#!/usr/bin/env python3
"""Builds a folder chain below BASE whose relative path to a new file is exactly LENGTH bytes.

The folders are made relative to each other's descriptors, so the chain may be longer than the
system's path limit. Prints the relative path. Usage: make_deep_path.py BASE LENGTH CONTENT
"""
import os
import sys

NAME = 254  # one folder name and its "/" take 255 bytes


def main() -> None:
    base, length, content = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
    folders = (length - 1) // (NAME + 1)
    file_name = "f" * (length - folders * (NAME + 1))
    fd = os.open(base, os.O_RDONLY)
    for i in range(folders):
        name = chr(ord("a") + i % 26) * NAME
        os.mkdir(name, dir_fd=fd)
        next_fd = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = next_fd
    out = os.open(file_name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(out, content)
    os.close(out)
    os.close(fd)
    sys.stdout.write("/".join(chr(ord("a") + i % 26) * NAME for i in range(folders)) + "/" + file_name)


if __name__ == "__main__":
    main()
