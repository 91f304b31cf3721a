#!/usr/bin/env python3
"""The engine tree's two layer rules, as tests of the build:

  cycles <target-links.txt>          no loop among the project's targets' link lists
  includes <build dir> <source dir>  no file includes a header of a folder above its own layer

The include rule reads what the compiler really included (ninja's dependency log), so a header
reached through another one counts too."""
import os
import subprocess
import sys

# The folders of anti_spam/source, each with the folders right below it; a folder may include its
# own headers and those of every folder below it, directly or not. The longest matching prefix
# names a file's folder; tests and fuzz targets belong to the folder they sit in.
LAYERS = {
    "transcoder/include": [],  # the code-page interface's declarations, which everything speaks
    "lib": ["transcoder/include"],
    "transcoder": ["lib"],
    "common/mime": ["lib"],
    "common/strings": ["transcoder"],
    "resolver": ["lib"],
    "libivh": ["lib", "lib/libosr"],  # the image-signature library's search structures
    "libivh/config": ["lib"],  # the image work's settings, which the recogniser reads too
    "lib/libosr": ["lib", "libivh/config"],  # the text-in-image recogniser
    "libivh/image": ["libivh", "libformat"],  # image decoding, QR codes and the signatures of one image
    "libivh/base": ["libivh", "libivh/image"],  # the sections of image-signature bases, their compilers, signature texts
    "common/hostlookup": ["resolver"],
    "libdnscheck": ["common/hostlookup"],
    "linguistics": ["transcoder"],
    "lists": ["common/strings", "linguistics"],
    "libformat": ["common/mime", "transcoder"],
    "content_interpreter": ["libformat"],
    "Filtration3": ["linguistics", "content_interpreter"],
    "Engine/interface": ["lib"],
    "Engine/rules": ["Engine/interface", "libdnscheck", "content_interpreter", "common/strings"],
    "local_db": ["Engine/rules"],  # the checksum shingles and the local shingle base
    "Engine/contexts": ["Engine/rules", "Filtration3", "lists", "libivh", "libivh/image", "libivh/base", "local_db"],
    "Engine/bases": ["Engine/contexts"],
    "Engine/check": ["Engine/contexts"],
    "dkim": ["Engine/rules"],
    "Engine/session": ["Engine/bases", "Engine/check", "dkim"],
    "lantrel": ["lib", "common/mime"],  # the real-time delivery library
    "oxa_interface/quarantine": ["lib"],  # the wrapper's message quarantine
}


def below(layer, seen=None):
    seen = set() if seen is None else seen
    for lower in LAYERS[layer]:
        if lower not in seen:
            seen.add(lower)
            below(lower, seen)
    return seen


def find_cycle(graph):
    """One loop of the graph as a list of nodes, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, ()):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check_cycles(links_file):
    graph = {}
    with open(links_file, encoding="utf-8") as links:
        for line in links:
            names = line.split()
            if names:
                graph.setdefault(names[0], set()).update(names[1:])
    cycle = find_cycle(graph)
    if cycle:
        print("link cycle: " + " -> ".join(cycle))
        return 1
    print(f"no link cycle among {len(graph)} targets")
    return 0


def layer_of(path, engine_root):
    if not path.startswith(engine_root):
        return None
    rel = path[len(engine_root):]
    best = None
    for layer in LAYERS:
        if (rel == layer or rel.startswith(layer + "/")) and (best is None or len(layer) > len(best)):
            best = layer
    return best


def check_includes(build_dir, source_dir):
    build_dir = os.path.realpath(build_dir)
    engine_root = os.path.join(os.path.realpath(source_dir), "anti_spam", "source") + "/"
    deps = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True, capture_output=True,
                          text=True).stdout
    allowed = {layer: below(layer) | {layer} for layer in LAYERS}
    upward = {}
    source = None
    for line in deps.splitlines():
        if not line.startswith(" "):
            source = None
            first = True
            continue
        path = os.path.normpath(os.path.join(build_dir, line.strip()))
        if first:
            first = False
            source = path
            source_layer = layer_of(path, engine_root)
            continue
        if source_layer is None:
            continue
        header_layer = layer_of(path, engine_root)
        if header_layer is not None and header_layer not in allowed[source_layer]:
            upward.setdefault((source[len(engine_root):], source_layer, header_layer), path[len(engine_root):])
    for (src, src_layer, hdr_layer), header in sorted(upward.items()):
        print(f"upward include: {src} ({src_layer}) reaches {header} ({hdr_layer})")
    if upward:
        return 1
    print("no upward include")
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "cycles":
        return check_cycles(argv[2])
    if len(argv) == 4 and argv[1] == "includes":
        return check_includes(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
