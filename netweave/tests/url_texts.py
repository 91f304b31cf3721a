#!/usr/bin/env python3
"""Writes random texts over the URL alphabet, one a line in UTF-8, with a fixed seed."""
import random
import sys

ALPHABET = list("aAzZ09h.-+:/?#@[]%_~") + ["\u00e9", "\u4e2d", "\u3a3a"]

def main(path, count=10000):
    rng = random.Random(20261219)
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for _ in range(count):
            length = rng.randint(0, 24)
            out.write("".join(rng.choice(ALPHABET) for _ in range(length)) + "\n")

if __name__ == "__main__":
    main(sys.argv[1])
