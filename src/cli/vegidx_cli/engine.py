"""The extension module, imported on first use, and the engine threads it leaves running."""
from __future__ import annotations

import atexit
import sys
import time
from typing import Any

# Set by the `vegidx` program, which owns its process: GDAL's messages from
# threads that are not vegidx's are not printed (see `engine`).
quiet_gdal_elsewhere = False


def engine() -> Any:
    """The extension module, imported on first use so that the pure-Python
    parts (the version, argument parsing) work without it."""
    import vegidx
    if quiet_gdal_elsewhere:
        vegidx._quiet_gdal_elsewhere()
    return vegidx


def wait_for_engine_threads(seconds: float) -> None:
    """Waits, at most `seconds`, until no engine thread of a stopped call is
    left in this process. A call stopped while it waited on a silent server
    returns before its engine thread has ended (that thread writes nothing
    and ends at GDAL's network timeout)."""
    vegidx = sys.modules.get("vegidx")
    left = getattr(vegidx, "_engine_threads_left", None)
    deadline = time.monotonic() + seconds
    while left is not None and left() and time.monotonic() < deadline:
        time.sleep(0.05)


# An interpreter that exits destroys GDAL's drivers and the datasets still
# open: the engine threads of stopped calls end first (they do within GDAL's
# network timeouts).
atexit.register(wait_for_engine_threads, 60.0)
