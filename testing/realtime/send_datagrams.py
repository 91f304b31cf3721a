#!/usr/bin/python3
"""Sends each hex argument as one UDP datagram to 127.0.0.1 and the given port, in order."""

import socket
import sys


def main():
    port = int(sys.argv[1])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for data in sys.argv[2:]:
            s.sendto(bytes.fromhex(data), ("127.0.0.1", port))


if __name__ == "__main__":
    main()
