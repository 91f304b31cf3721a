#!/usr/bin/python3
"""A delivery server for tests: HTTPS on 127.0.0.1 (plain HTTP without --cert), answering every
GET, such as the real-time library's "/updates?ts=N", from a script.

Before each answer it re-reads its script (JSON), so that a test can change it between
requests: {"status": 200, "body": hex, "packets": [...] (rt_records' form, after "body"),
"stall": seconds after the headers, "close": true (no answer at all)}. Each request line is
appended to the log and flushed before the answer goes out.
"""

import argparse
import http.server
import json
import os
import socketserver
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rt_records  # noqa: E402

MAX_STALL_SECONDS = 60


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(self.server.log_path, "a") as log:
            log.write(self.requestline + "\n")
            log.flush()
        try:
            with open(self.server.script_path) as f:
                script = json.load(f)
        except (OSError, ValueError):
            script = {}
        if script.get("close"):
            self.close_connection = True
            return
        body = bytes.fromhex(script.get("body", ""))
        if "packets" in script:
            body += rt_records.packets(script["packets"])
        self.send_response(script.get("status", 200))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        stall = min(float(script.get("stall", 0)), MAX_STALL_SECONDS)
        if stall > 0:
            time.sleep(stall)
        self.wfile.write(body)
        self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.script_path = args.script
    server.log_path = args.log
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
