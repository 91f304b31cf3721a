#!/usr/bin/env python3
"""An update source served over http or https (with --cert and --key) from a folder on 127.0.0.1,
for the updater's transport tests. Each request is logged as "GET <path>" on a line of its own.
Misbehaviour on request: --missing PATH answers 404, --redirect PATH=URL answers 302 to URL,
--stall PATH sends the headers and then nothing, --longer PATH sends the file and one more byte."""
import argparse
import http.server
import os
import ssl
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--missing", action="append", default=[])
    parser.add_argument("--redirect", action="append", default=[])
    parser.add_argument("--stall", action="append", default=[])
    parser.add_argument("--longer", action="append", default=[])
    args = parser.parse_args()
    redirects = dict(r.split("=", 1) for r in args.redirect)
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *unused):
            pass

        def do_GET(self):
            with lock, open(args.log, "a") as log:
                log.write(f"GET {self.path}\n")
            path = self.path.split("?", 1)[0]
            if path in args.missing:
                return self.send_error(404)
            if path in redirects:
                self.send_response(302)
                self.send_header("Location", redirects[path])
                self.send_header("Content-Length", "0")
                return self.end_headers()
            file = os.path.normpath(os.path.join(args.root, path.lstrip("/")))
            if not file.startswith(os.path.abspath(args.root)) or not os.path.isfile(file):
                return self.send_error(404)
            with open(file, "rb") as f:
                body = f.read()
            if path in args.longer:
                body += b"x"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if path in args.stall:
                self.wfile.flush()
                time.sleep(30)
                return
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
