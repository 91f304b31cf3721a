"""The driver of the dist folder on a message signed at run time: in its own mount and network
namespace, with dnsmasq on 127.0.0.1:53 serving the key record, `vex-check --dns on --auth` prints
the DKIM pass with the signer's domain. Skipped, with a line saying so, without root, unshare or
dnsmasq."""
import argparse
import base64
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

import dkim

MESSAGE = (b"From: Alice <alice@example.org>\r\nTo: bob@example.net\r\nSubject: signed at run time\r\n"
           b"Date: Sat, 19 Dec 2026 10:00:00 +0000\r\nMessage-ID: <e2e@example.org>\r\n\r\n"
           b"Hello Bob,\r\nthis message carries a signature.\r\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--libs", required=True)
    args = parser.parse_args()
    args.driver, args.base, args.libs = (os.path.abspath(p) for p in (args.driver, args.base, args.libs))
    unshare, dnsmasq = shutil.which("unshare"), shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
    if not unshare or not os.path.exists(dnsmasq) or os.geteuid() != 0 or subprocess.run(
            [unshare, "--mount", "--net", "--pid", "--fork", "true"], capture_output=True).returncode != 0:
        print("e2e.dkim: skipped (needs dnsmasq and, as root, unshare of a mount and network namespace)")
        return 0
    with tempfile.TemporaryDirectory() as folder:
        key = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        record = "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()
        signature = dkim.sign(MESSAGE, b"sel", b"example.org", open(key, "rb").read(),
                              canonicalize=(b"relaxed", b"relaxed"), include_headers=[b"from", b"to", b"subject"])
        message = os.path.join(folder, "signed.eml")
        with open(message, "wb") as out:
            out.write(signature + MESSAGE)
        resolv = os.path.join(folder, "resolv.conf")
        with open(resolv, "w") as out:
            out.write("nameserver 127.0.0.1\n")
        strings = ",".join(record[at:at + 255] for at in range(0, len(record), 255))
        command = [args.driver, "--base", args.base, "--libs", args.libs, "--dns", "on", "--auth", message]
        # dnsmasq is a child of the namespace's first process, which unshare kills when it ends.
        script = ("ip link set lo up && mount --bind {resolv} /etc/resolv.conf || exit 1\n"
                  "{dnsmasq} --keep-in-foreground --no-resolv --no-hosts --listen-address=127.0.0.1 "
                  "--bind-interfaces --port=53 {txt} &\n"
                  "dns=$!\nsleep 0.2\n{command}\nstatus=$?\nkill $dns\nwait $dns\nexit $status\n").format(
            resolv=shlex.quote(resolv), dnsmasq=shlex.quote(dnsmasq),
            txt=shlex.quote("--txt-record=sel._domainkey.example.org," + strings), command=shlex.join(command))
        run = subprocess.run([unshare, "--mount", "--net", "--pid", "--fork", "--kill-child", "sh", "-c", script],
                             capture_output=True, text=True, cwd=folder)
        print(run.stdout, end="")
        if "  DKIM: result 1, example.org" not in run.stdout.splitlines():
            sys.stderr.write("no DKIM pass for example.org\n" + run.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
