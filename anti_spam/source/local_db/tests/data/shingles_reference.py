#!/usr/bin/python3
"""The shingles of a text split at blanks, cut by method D or E, written independently of the
engine: one line per shingle, its checksum in hex and its pieces as start:end offsets into the
normalised text (the words, each followed by one space).

usage: shingles_reference.py D|E first second limit < text"""
import binascii
import sys
import zlib


def main():
    method, first, second, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    words = sys.stdin.buffer.read().split()
    text = b"".join(w + b" " for w in words)
    spans, at = [], 0
    for w in words:
        spans.append([at, at + len(w)])
        at += len(w) + 1
    hashes = [binascii.crc_hqx(w, 0xFFFF) for w in words]
    shingles, limited = [], False

    def full():
        return limit > 0 and len(shingles) >= limit

    if method == "D":
        d = first or 3
        run = []
        for i in range(len(words)):
            run.append(i)
            if hashes[i] % d == 0:
                if full():
                    limited = True
                    break
                shingles.append([[spans[run[0]][0], spans[i][1]]])
                run = []
        else:
            if run:
                if full():
                    limited = True
                else:
                    shingles.append([[spans[run[0]][0], spans[run[-1]][1]]])
    else:
        m, end = first or 4, second or 8
        remaining = list(range(len(words)))
        stopped = False
        j = m
        while j < end and remaining and not stopped:
            kept, run = [], []
            for pos, i in enumerate(remaining):
                run.append(i)
                if hashes[i] % j == 0 or pos == len(remaining) - 1:
                    if len(run) >= m:
                        if full():
                            limited, stopped = True, True
                            kept.extend(remaining[pos - len(run) + 1:])
                            break
                        pieces = [list(spans[run[0]])]
                        for k in run[1:]:
                            if spans[k][0] == pieces[-1][1] + 1:
                                pieces[-1][1] = spans[k][1]
                            else:
                                pieces.append([spans[k][0] - 1, spans[k][1]])
                        shingles.append(pieces)
                    else:
                        kept.extend(run)
                    run = []
            remaining = kept
            j += 1
        if remaining and not stopped:
            if full():
                limited = True
            else:
                shingles.append([[spans[remaining[0]][0], spans[remaining[0]][1]]] +
                                [[spans[k][0] - 1, spans[k][1]] for k in remaining[1:]])
    for pieces in shingles:
        data = b"".join(text[s:e] for s, e in pieces)
        crc = (~zlib.crc32(data)) & 0xFFFFFFFF
        print("%08x %s" % (crc, ",".join("%d:%d" % (s, e) for s, e in pieces)))
    print("limited" if limited else "whole")


main()
