#!/usr/bin/env python3
"""Writes the update folder of the default bases: squeezed archives of the rule scripts, term
documents and lists, the real-time release file, the base information, the type list and the
md5sum checksum file. The release time comes from SOURCE_DATE_EPOCH or the last commit, so two
builds of one commit write the same folder."""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

LAYOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "anti_spam", "source", "lib", "fstorage",
                      "BaseLayout.def")


def type_list_tags(layout=LAYOUT):
    """The type-list tags by name, as the engine's base layout defines them."""
    with open(layout, encoding="utf-8") as table:
        return dict(re.findall(r'^VEX_TYPE_LIST_TAG\((\w+), "([^"]*)"\)', table.read(), re.M))


PLUGIN_LIST = "qdrlist_nix.set.keb"
TAGS = type_list_tags()
LISTS = [(TAGS["kTagWhiteAddresses"], "white.ip"), (TAGS["kTagBlackAddresses"], "black.ip"),
         (TAGS["kTagWhiteNames"], "white.dn"), (TAGS["kTagBlackNames"], "black.dn")]


def release_time(source_root):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(["git", "-C", source_root, "log", "-1", "--format=%ct"], check=True,
                             capture_output=True, text=True).stdout.strip()
        return int(out)
    except (OSError, subprocess.CalledProcessError, ValueError):
        return 0


def lua_string(text):
    if any(ord(c) < 0x20 for c in text):
        raise ValueError("control character in term %r" % text)
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def archive_terms_chunk(term_files):
    """The rules' table of the terms of each category, lower-cased, for the text of archives."""
    categories = {}
    for path in term_files:
        for category in ET.parse(path).getroot().iter():
            if category.tag.rsplit("}", 1)[-1] != "Category":
                continue
            terms = categories.setdefault(category.get("ID"), [])
            for term in category.iter():
                if term.tag.rsplit("}", 1)[-1] == "Term" and term.get("text"):
                    terms.append(term.get("text").lower())
    lines = ["-- Written by make_update.py from the term documents.", "ARCHIVE_TERMS = {"]
    for name in sorted(categories):
        lines.append("    [%s] = {%s}," % (lua_string(name), ", ".join(lua_string(t) for t in categories[name])))
    lines.append("}")
    return "\n".join(lines) + "\n"


def squeeze(tool, output, files):
    subprocess.run([tool, output] + files, check=True)


def write_libraries(output, squeeze_tool, plugin_info_tool, libraries):
    """Writes the squeezed libraries and the squeezed plug-in list naming them; their names."""
    names = []
    for library in libraries:
        name = os.path.basename(library) + ".sqz"
        squeeze(squeeze_tool, os.path.join(output, name), [library])
        names.append(name)
    with tempfile.TemporaryDirectory() as staging:
        listing = os.path.join(staging, "qdrlist_nix.set")
        # No working directory: the compilation sets it to its library folder.
        subprocess.run([plugin_info_tool, "--out", listing, "--build", "27"] + libraries, check=True)
        squeeze(squeeze_tool, os.path.join(output, PLUGIN_LIST), [listing])
    return [PLUGIN_LIST] + names


def write_update(sources, output, squeeze_tool, released, with_terms, plugin_info_tool=None, libraries=()):
    """Writes the update folder of the rules, term documents and lists under `sources`, and, with
    libraries, the engine libraries of the update and their plug-in list."""
    if os.path.isdir(output):
        shutil.rmtree(output)
    os.makedirs(output)
    listed = []

    def folder_files(name, suffix):
        folder = os.path.join(sources, name)
        return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(suffix))

    # The engine reads the settings from the first rule chunk only: the term table follows it.
    rules = folder_files("rules", ".lua")
    with tempfile.TemporaryDirectory() as staging:
        table = os.path.join(staging, "05_archive_terms.lua")
        with open(table, "w", encoding="utf-8", newline="\n") as out:
            out.write(archive_terms_chunk(folder_files("terms", ".xml") if with_terms else []))
        squeeze(squeeze_tool, os.path.join(output, "rules.sqz"), rules[:1] + [table] + rules[1:])
    listed.append((TAGS["kTagRules"], "rules.sqz"))
    if with_terms:
        squeeze(squeeze_tool, os.path.join(output, "terms.sqz"), folder_files("terms", ".xml"))
        listed.append((TAGS["kTagTerms"], "terms.sqz"))
    for tag, name in LISTS:
        archive = name.replace(".", "-") + ".sqz"
        squeeze(squeeze_tool, os.path.join(output, archive), [os.path.join(sources, "lists", name)])
        listed.append((tag, archive))
    with open(os.path.join(output, "release.qrx"), "wb") as out:
        out.write(struct.pack("<Q", released))
    listed.append((TAGS["kTagRelease"], "release.qrx"))

    # Ten tokens; the date and time are the 7th and 8th, the release time the last.
    stamp = time.gmtime(released)
    info = "VEX anti-spam bases 6.1.1.27 core release %s %s UTC %d" % (
        time.strftime("%d.%m.%y", stamp), time.strftime("%H:%M:%S", stamp), released)
    with tempfile.TemporaryDirectory() as staging:
        path = os.path.join(staging, "data.set.idn")
        with open(path, "w") as out:
            out.write(info)
        squeeze(squeeze_tool, os.path.join(output, "data.set.idn.keb"), [path])

    with open(os.path.join(output, "data.set.keb"), "w", newline="\n") as out:
        for tag, name in listed:
            out.write(tag + name + "\n")

    names = ["data.set.keb", "data.set.idn.keb"] + [name for _, name in listed]
    if libraries:
        names += write_libraries(output, squeeze_tool, plugin_info_tool, list(libraries))
    with open(os.path.join(output, "data.check.keb"), "w", newline="\n") as out:
        for name in names:
            with open(os.path.join(output, name), "rb") as f:
                out.write("%s  %s\n" % (hashlib.md5(f.read()).hexdigest(), name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sources", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--squeeze", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--terms", action="store_true")
    parser.add_argument("--plugin-info", help="the vex-plugin-info tool, to write the plug-in list")
    parser.add_argument("--library", action="append", default=[], help="an engine library the update ships")
    args = parser.parse_args()
    if args.library and not args.plugin_info:
        parser.error("--library needs --plugin-info")
    write_update(args.sources, args.output, args.squeeze, release_time(args.source_root), args.terms,
                 args.plugin_info, args.library)
    return 0


if __name__ == "__main__":
    sys.exit(main())
