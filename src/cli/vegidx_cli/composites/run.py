"""Running a composite: in this process, or on a Dask cluster as blocks of
rows, each a task that reads every scene's window for its block; the client
writes the finished blocks into one output in row order."""
from __future__ import annotations

import contextlib
import dataclasses
import math
import threading
import time
import uuid
from collections.abc import Callable
from typing import Any

from vegidx_cli.engine import EngineComposite, composite, composite_block, composite_write

Progress = Callable[[float], object]

# How long a wait on a block's result lasts before the stop flag and
# pending signals are looked at again.
_POLL_SECONDS = 0.1


def _cancel_of(cancel: threading.Event | None) -> Callable[[], None] | None:
    if cancel is None:
        return None

    def check() -> None:
        if cancel.is_set():
            raise KeyboardInterrupt("the composite was stopped")
    return check


def run_here(request: EngineComposite, progress: Progress | None = None,
             cancel: threading.Event | None = None) -> int:
    """The composite in this process; its pixel count."""
    return composite(request, progress, _cancel_of(cancel))


def _block_task(request: EngineComposite, row: int, rows: int, stop: str | None) -> bytes:
    """One block of rows of a composite, on a Dask worker: every output
    band's values. It stops, leaving nothing, once the stop event is set."""
    from vegidx_cli.batch import stoppable_task, task_settings
    request = dataclasses.replace(request, settings=task_settings(request.settings))
    with stoppable_task(stop, "composite") as cancel:
        return composite_block(request, row, rows, cancel)


def block_rows_for(height: int, workers: int) -> int:
    """Rows per block: a few blocks per worker, so that the work spreads and
    the client holds only a few."""
    return max(1, min(height, math.ceil(height / max(1, 4 * workers))))


def run_on_cluster(request: EngineComposite, *, client: Any = None, address: str | None = None,
                   workers: int | None = None, progress: Progress | None = None,
                   cancel: threading.Event | None = None, block_rows: int | None = None,
                   log: str | None = None) -> int:
    """The composite on a Dask cluster: `client`, or a client of the
    scheduler at `address`, or a local cluster of `workers` processes (one
    per core). Blocks of rows are tasks; at most a few more than the
    workers are submitted ahead of the block being written. Stopping
    (`cancel`, Ctrl-C, any exception here) stops every task and leaves no
    output."""
    # The cluster's helpers (sockets, futures) only for a cluster's run.
    from vegidx_cli.batch import _import_distributed, _stop_scenes, local_cluster
    distributed = _import_distributed()
    with contextlib.ExitStack() as stack:
        if client is None:
            if address is not None:
                client = stack.enter_context(distributed.Client(address, timeout="30s"))
            else:
                client, share = local_cluster(stack, workers, log)
                if request.settings.threads is None and share is not None:
                    request = dataclasses.replace(request, settings=dataclasses.replace(
                        request.settings, threads=share))
        slots = max(1, sum(client.nthreads().values()) or 1)
        rows_each = block_rows or block_rows_for(request.grid.height, slots)
        height = request.grid.height
        starts = list(range(0, height, rows_each))
        run = uuid.uuid4().hex
        stop_name = f"vegidx-stop-{run}"
        stop = distributed.Event(stop_name, client=client)
        futures: list[Any] = []
        ahead = 2 * slots

        def submit_up_to(index: int) -> None:
            while len(futures) < min(len(starts), index + 1):
                start = starts[len(futures)]
                futures.append(client.submit(
                    _block_task, request, start, min(rows_each, height - start), stop_name,
                    key=f"vegidx-composite-{run}-{len(futures)}", pure=False, retries=0))

        def fetch(row: int, rows: int) -> bytes:
            index = starts.index(row)
            submit_up_to(index + ahead)
            future = futures[index]
            # Waits in short steps, so that signal handlers and `cancel` are
            # heard while the block is computed.
            finished = threading.Event()
            future.add_done_callback(lambda _: finished.set())
            while not finished.wait(_POLL_SECONDS):
                if cancel is not None and cancel.is_set():
                    raise KeyboardInterrupt("the composite was stopped")
            values: bytes = future.result()
            # The block is written: the cluster may forget it.
            futures[index] = None
            future.release()
            return values

        try:
            return composite_write(request, rows_each, fetch, progress)
        except BaseException:
            _stop_scenes(client, distributed, [future for future in futures
                                               if future is not None], stop)
            raise


def run_composite(request: EngineComposite, *, dask: bool = False, client: Any = None,
                  address: str | None = None, workers: int | None = None,
                  progress: Progress | None = None, cancel: threading.Event | None = None,
                  log: str | None = None) -> tuple[int, float]:
    """The composite here or on a cluster (`dask`, `client`, `address` or
    `workers`); its pixel count and the seconds it took."""
    start = time.perf_counter()
    if dask or client is not None or address is not None or workers is not None:
        pixels = run_on_cluster(request, client=client, address=address, workers=workers,
                                progress=progress, cancel=cancel, log=log)
    else:
        pixels = run_here(request, progress, cancel)
    return pixels, time.perf_counter() - start
