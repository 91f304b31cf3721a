#!/usr/bin/env python3
"""Archive attachments through the engine driver and the default bases: spam terms in the text file
of a zip give the spam verdict; a zip bomb (256 MB of zeros) and twenty zips nested in each other
(its size declared, or known only at its end) are checked to the end within the archive caps, and the peak memory of each check is printed and
bounded. Usage: archive_check.py --driver VEX_CHECK --base BASE --libs DIST_FOLDER"""
import argparse
import io
import os
import subprocess
import sys
import tempfile
import zipfile
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

OFFER = "Dear friend, you have won! Claim your prize today: casino bonus and free money, act now.\n"
# Peak resident memory a check may take, in MiB: a member is capped at 64 MiB, far below what the
# bomb expands to; the sanitizers of the test build add their own share.
PEAK_MIB = 448


def zipped(name, data):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        if isinstance(data, bytes) or isinstance(data, str):
            archive.writestr(name, data)
        else:
            with archive.open(name, "w") as member:
                data(member)
    return buffer.getvalue()


def message(subject, attachment_name, attachment):
    m = MIMEMultipart("mixed")
    m["From"] = "partner@example.org"
    m["To"] = "office@example.com"
    m["Subject"] = subject
    m.attach(MIMEText("Please see the attached file.\n"))
    part = MIMEApplication(attachment, "zip")
    part.add_header("Content-Disposition", "attachment", filename=attachment_name)
    m.attach(part)
    return m.as_bytes()


def zeros(member):
    block = bytes(1 << 20)
    for _ in range(256):
        member.write(block)


def nested(levels):
    data = zipped("offer.txt", OFFER)
    for level in range(levels, 0, -1):
        data = zipped("level%d.zip" % (level + 1), data)
    return data


def check(args, path):
    """The driver's result line and its peak memory in MiB."""
    process = subprocess.Popen([args.driver, "--base", args.base, "--libs", args.libs, "--dns", "off", path],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = process.stdout.read().decode()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, out.splitlines()[0] if out else "", usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--libs", required=True)
    args = parser.parse_args()
    cases = [
        ("zip-spam.eml", message("your documents", "offer.zip", zipped("offer.txt", OFFER)), "result 1 (spam)"),
        ("zip-bomb.eml", message("backup", "backup.zip", zipped("zeros.txt", zeros)), "result 0 (not spam)"),
        ("zip-nested.eml", message("archive", "level1.zip", nested(19)), "result 0 (not spam)"),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, data, expected in cases:
            path = os.path.join(folder, name)
            with open(path, "wb") as out:
                out.write(data)
            code, line, peak = check(args, path)
            print("%s: %d KiB message, peak memory %.0f MiB: %s" % (name, len(data) // 1024, peak, line))
            if code != 0 or not line.startswith(path + ": " + expected) or peak > PEAK_MIB:
                print("FAIL: %s: status %d, want %r within %d MiB" % (name, code, expected, PEAK_MIB))
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
