"""What the emulator's tests share: the package on the path and the scripted test filter."""

import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

SCRIPTED_FILTER = os.environ.get("BRT_SCRIPTED_FILTER", "")


def require_filter(test: unittest.TestCase) -> str:
    if not SCRIPTED_FILTER:
        test.fail("BRT_SCRIPTED_FILTER names no scripted test filter")
    return SCRIPTED_FILTER


def process_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False
