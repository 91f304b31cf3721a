#!/usr/bin/env python3
"""A loopback HTTP origin for the network module's tests.

Routes:
  /status/<code>        answers <code> with the body "status <code>" (text/html)
  /slow/<ms>            waits <ms> before the headers, then answers 200
  /redirect/<n>         302 to /redirect/<n-1>; /redirect/0 answers 200
  /echo                 answers the method, the headers and the body it received
  /to-echo              302 to /echo
Usage: origin.py --port N [--log FILE] [--cert PEM --key PEM [--alpn]]
  (HTTPS with a certificate; --alpn offers "h2" and "http/1.1" and logs "alpn <selected>")
"""
import argparse
import http.server
import ssl
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes; with Nagle a reused connection waits out the
    # client's delayed acknowledgement between them.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        if self.server.log:
            with open(self.server.log, "a") as log:
                log.write("%s %s\n" % (self.command, self.path))

    def setup(self):
        super().setup()
        if self.server.alpn and self.server.log:
            with open(self.server.log, "a") as log:
                log.write("alpn %s\n" % self.connection.selected_alpn_protocol())

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = self.path.strip("/").split("/")
        if parts[0] == "status" and len(parts) == 2:
            return self.answer(int(parts[1]), b"status " + parts[1].encode())
        if parts[0] == "slow" and len(parts) == 2:
            time.sleep(int(parts[1]) / 1000)
            return self.answer(200, b"slow")
        if parts[0] == "redirect" and len(parts) == 2:
            left = int(parts[1])
            if left == 0:
                return self.answer(200, b"arrived", [("X-Hop", "last")])
            return self.answer(302, b"", [("Location", "/redirect/%d" % (left - 1)), ("X-Hop", str(left))])
        if parts[0] == "to-echo":
            return self.answer(302, b"", [("Location", "/echo")])
        if parts[0] == "echo":
            text = "%s\n%s\n" % (self.command, str(self.headers))
            return self.answer(200, text.encode() + body)
        return self.answer(404, b"no route")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = route


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--alpn", action="store_true")
    args = parser.parse_args()
    # Room for a hundred clients connecting at once, whose SYNs would otherwise wait a second.
    http.server.ThreadingHTTPServer.request_queue_size = 128
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.alpn:
            context.set_alpn_protocols(["h2", "http/1.1"])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    server.log = args.log
    server.alpn = args.alpn
    server.serve_forever()


if __name__ == "__main__":
    main()
