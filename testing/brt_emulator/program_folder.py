"""A program folder of the helper's own, laid out as installed, for one run.

The helper writes everything beside itself (stats/, vexlog.conf, the heartbeat file and socket,
work/) and resolves its own directory through symbolic links, so every run gets a folder of hard
links (copies across file systems) of the program and its libraries, and a copy of bases/.
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path
from typing import Mapping, Optional


def _link_or_copy(source: Path, target: Path) -> None:
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def make_program_folder(source: os.PathLike | str, folder: os.PathLike | str, *,
                        libraries: Optional[os.PathLike | str] = None) -> Path:
    """Fills folder with the files of source (the dist folder); libraries, when given, replaces
    source's libvexsdk.so by the one found there. Returns the program's path."""
    source, folder = Path(source), Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for entry in source.iterdir():
        if entry.is_file():
            _link_or_copy(entry, folder / entry.name)
        elif entry.is_dir() and entry.name == "bases":
            shutil.copytree(entry, folder / entry.name, copy_function=shutil.copy2)
    if libraries is not None:
        sdk = folder / "libvexsdk.so"
        sdk.unlink(missing_ok=True)
        _link_or_copy(Path(libraries) / "libvexsdk.so", sdk)
    return folder / "BRT-VEX"


def write_config(folder: os.PathLike | str, sections: Mapping[str, Mapping[str, str]]) -> Path:
    """Writes folder/vex.conf from sections of key-value pairs."""
    lines = []
    for section, values in sections.items():
        lines.append(f"[{section}]")
        lines.extend(f"{key}={value}" for key, value in values.items())
        lines.append("")
    path = Path(folder) / "vex.conf"
    path.write_text("\n".join(lines))
    return path
