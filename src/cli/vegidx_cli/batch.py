"""NDVI of many scenes, one Dask distributed task per scene."""
from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import logging
import os
import socket
import threading
import time
import traceback
import uuid
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, NamedTuple

from vegidx_cli.api import product_request, refuse_replacing_product_files, scene_request
from vegidx_cli.engine import EngineRequest, RunSettings, engine, wait_for_engine_threads
from vegidx_cli.engine import run as run_engine
from vegidx_cli.options import (AnyPath, DataType, Device, Format, Options, Resampling,
                                Resolution, describe_error)
from vegidx_cli.paths import absolute, expand_user, is_local
from vegidx_cli.products import Product, ProductOptions, batch_entries, resolve_with
from vegidx_cli.text import shown

# (input, output, error): error None on success, else "ExceptionType: message".
ResultCallback = Callable[[str, str, "str | None"], None]


@dataclass
class BatchReport:
    """What a batch did: finished scenes as (input, output, pixels), failed
    ones as (input, "ExceptionType: message"), the inputs of scenes a
    cancelled batch did not finish, and the wall time."""
    done: list[tuple[str, str, int]] = field(default_factory=list)
    failed: list[tuple[str, str]] = field(default_factory=list)
    seconds: float = 0.0
    cancelled: list[str] = field(default_factory=list)

    @property
    def pixels(self) -> int:
        return sum(pixels for _, _, pixels in self.done)

    def summary(self) -> str:
        rate = self.pixels / self.seconds / 1e6 if self.seconds > 0 else 0.0
        stopped = f", {len(self.cancelled)} cancelled" if self.cancelled else ""
        total = len(self.done) + len(self.failed) + len(self.cancelled)
        return (f"{total} scenes: {len(self.done)} done, {len(self.failed)} failed{stopped}; "
                f"{self.pixels:,} pixels in {self.seconds:.1f} s ({rate:.1f} Mpixel/s)")


class SceneStopped(Exception):
    """Raised in a scene's task when its batch was stopped: the engine call
    ends cleanly, writing nothing."""


def _cancelled() -> tuple[type[BaseException], ...]:
    """What a future cancelled from outside raises (distributed's
    FutureCancelledError derives from the first; older versions raised the
    second). asyncio is imported here, not with every command: Dask has it
    loaded by then."""
    import asyncio
    return (concurrent.futures.CancelledError, asyncio.CancelledError)

# How long a stopping batch waits for its running scenes to end, at most.
STOP_WAIT_SECONDS = 30.0
# How often a running scene looks whether its batch was stopped.
STOP_POLL_SECONDS = 0.2


# The loggers Dask sets up with terminal handlers: its own and those of the
# tornado loop and bokeh dashboard it runs.
DASK_LOGGERS = ("distributed", "tornado", "tornado.application", "bokeh")


def output_name(input_path: AnyPath) -> str:
    """The output file name for an input: its name without the extension,
    followed by "_ndvi.tif"."""
    path = os.fsdecode(os.fspath(input_path))
    stem = os.path.splitext(os.path.basename(path.rstrip("/")))[0]
    return f"{stem}_ndvi.tif"


def read_pairs(list_file: AnyPath) -> list[tuple[str, str]]:
    """The scenes of a pairs list: one "RED_FILE NIR_FILE" per line, names
    quoted as in a shell when they hold spaces; blank lines and lines
    starting with "#" are skipped. Relative names are taken from the list's
    own directory."""
    import shlex
    path = os.fsdecode(expand_user(list_file))
    base = os.path.dirname(path)
    with open(path, "rb") as handle:
        lines = handle.read().splitlines()
    pairs = []
    for number, raw in enumerate(lines, start=1):
        line = os.fsdecode(raw).strip()
        if not line or line.startswith("#"):
            continue
        try:
            names = shlex.split(line)
        except ValueError as error:
            raise ValueError(f"{path}, line {number}: {error}") from None
        if len(names) != 2:
            raise ValueError(f"{path}, line {number}: expected RED_FILE NIR_FILE, "
                             f"found {len(names)} name{'s' * (len(names) != 1)}")
        red, nir = (_in_folder(base, name) for name in names)
        pairs.append((red, nir))
    return pairs


def _in_folder(base: str, name: str) -> str:
    """A name of a pairs list: ~ expanded, relative names taken from the
    list's folder; URLs and GDAL /vsi names as they are."""
    if not is_local(name):
        return name
    return os.path.join(base, os.fsdecode(expand_user(name)))


def _threads_for_this_task() -> int | None:
    """CPU threads for one call on this worker: its cores shared among the
    worker's task slots. None leaves VEGIDX_NUM_THREADS in charge where the
    worker's environment sets it."""
    if os.environ.get("VEGIDX_NUM_THREADS"):
        return None
    slots = 1
    with contextlib.suppress(Exception):
        from distributed import get_worker
        slots = max(1, get_worker().state.nthreads)
    return max(1, len(os.sched_getaffinity(0)) // slots)


@contextlib.contextmanager
def _watching(stop: str | None) -> Iterator[threading.Event]:
    """In a task: a local flag that is set once the batch's stop event (a
    `distributed.Event` named `stop`, on the scheduler) is. A thread of the
    task waits on the scheduler for it, in short waits, so that the engine's
    cancel callable only looks at the flag; the thread ends with the block."""
    stopped = threading.Event()
    if stop is None:
        yield stopped
        return
    event = _import_distributed().Event(stop)
    # The worker's client, looked up here in the task's own thread.
    if event.client is None:
        yield stopped
        return
    with contextlib.suppress(Exception):
        if event.is_set():   # a scene that starts as its batch is stopped
            stopped.set()
    finished = threading.Event()

    def watch() -> None:
        while not finished.is_set():
            try:
                if event.wait(timeout=STOP_POLL_SECONDS):
                    stopped.set()
                    return
            except Exception:  # the scheduler is away for a moment: try again
                finished.wait(STOP_POLL_SECONDS)

    watcher = threading.Thread(target=watch, name="vegidx-stop-watch", daemon=True)
    watcher.start()
    try:
        yield stopped
    finally:
        finished.set()
        watcher.join()


@dataclass(frozen=True)
class SceneFiles:
    """One scene of files of a batch: band `red_band` of `red` and band
    `nir_band` of `nir` to `output`, named as the workers must get them (not
    depending on their folder)."""
    red: str
    nir: str
    output: str
    red_band: int
    nir_band: int


@dataclass(frozen=True)
class BatchSettings:
    """What every scene of a batch shares: how it is computed and written,
    GDAL configuration options for its engine call, and the token in the
    names of its temporary files. `options.threads` None: each task takes its
    share of its worker's cores."""
    options: Options
    config: tuple[tuple[str, str], ...] = ()
    temporary_token: str | None = None

    def settings(self) -> RunSettings:
        # A worker prints nothing and warns of no fallback.
        return self.options.engine_settings(warn_fallback=False, config=self.config,
                                            temporary_token=self.temporary_token)


def task_settings(settings: RunSettings) -> RunSettings:
    """A task's run settings: without a thread count, its share of its
    worker's cores."""
    if settings.threads is None:
        return dataclasses.replace(settings, threads=_threads_for_this_task())
    return settings


@contextlib.contextmanager
def stoppable_task(stop: str | None, what: str) -> Iterator[Callable[[], None]]:
    """In a task: the engine call's `cancel`, which raises SceneStopped
    ("the <what> was stopped") once the stop event `stop` is set. A call
    stopped so waits for its engine threads before the task ends."""
    with _watching(stop) as stopped:
        def cancel() -> None:
            if stopped.is_set():
                raise SceneStopped(f"the {what} was stopped")
        try:
            cancel()
            yield cancel
        except SceneStopped:
            wait_for_engine_threads(STOP_WAIT_SECONDS)
            raise


def _run_task(request: EngineRequest, stop: str | None,
              progress: Callable[[float], None] | None = None) -> int:
    """One scene's engine call, on a Dask worker; returns its pixel count.
    Everything the call needs comes in its request: it changes no process
    state (file descriptors, environment, warnings filters), so that it is
    safe on workers that run several tasks at once, and prints nothing. It
    stops, leaving nothing, once the batch's stop event `stop` is set."""
    request = dataclasses.replace(request, settings=task_settings(request.settings))
    with stoppable_task(stop, "batch") as cancel:
        try:
            pixels = run_engine(request, progress, cancel)
        except FileNotFoundError as error:
            if error.errno is None:
                raise
            # The names are the client's; a worker on another machine may
            # not see them.
            raise FileNotFoundError(
                error.errno, f"{error.strerror} (paths are resolved on the Dask worker, "
                f"on host {socket.gethostname()})", error.filename) from None
    return pixels


def _scene_task(scene: SceneFiles, shared: BatchSettings, stop: str | None = None,
                progress: Callable[[float], None] | None = None) -> int:
    """One scene of files, on a Dask worker (see `_run_task`); `progress`, for
    tests, is called as its rows are written."""
    return _run_task(scene_request(scene.red, scene.nir, scene.output, scene.red_band,
                                   scene.nir_band, shared.options, shared.settings()),
                     stop, progress)


class Job(NamedTuple):
    """One scene of a batch: its label, its output, and the task a worker
    runs for it with the task's own arguments (named as the workers must get
    them), which the batch's BatchSettings and stop event follow."""
    label: str
    output: str
    task: Callable[..., int]
    arguments: tuple[Any, ...]


def batch_jobs(products: Iterable[Product], out_dir: str,
               options: ProductOptions | None = None) -> list[Job]:
    """A batch's jobs for products, outputs ``OUT_DIR/<item id>_ndvi.tif``.
    Two scenes that would write one output are refused (ValueError)."""
    options = options or ProductOptions()
    jobs: list[Job] = []
    seen: dict[str, str] = {}
    folder = os.path.abspath(out_dir)
    for label, product, stem in batch_entries(products, options.timeout, options.config):
        output = os.path.join(out_dir, f"{stem}_ndvi.tif")
        if os.path.dirname(os.path.abspath(output)) != folder:
            raise ValueError(f"{label}: its output {output} would not be in {out_dir}")
        if output in seen:
            raise ValueError(f"{seen[output]} and {label} would both write {output}")
        seen[output] = label
        jobs.append(Job(label, output, product_task, (product, output, options)))
    return jobs


def product_task(product: Product, output: str, options: ProductOptions,
                 shared: BatchSettings, stop: str | None = None) -> int:
    """One product of a batch, on a Dask worker: resolved there, so that a
    bad item fails its own task only; its output refused when writing it
    would replace one of the metadata documents it was resolved from or a
    file of its folder. Returns the pixel count; stops, as the batch's other
    scenes do, once the batch's stop event is set."""
    scene = resolve_with(product, options)
    refuse_replacing_product_files(scene, output)
    return _run_task(product_request(scene, output, shared.options, shared.settings()), stop)


def _shown_lines(text: str) -> str:
    """Each line of `text` `shown`: a log line may quote ids and hrefs."""
    return "\n".join(shown(line) for line in text.split("\n"))


class _ShownFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        return _shown_lines(super().format(record))


def _log_handler(path: str) -> logging.Handler:
    handler = logging.FileHandler(path, mode="a", encoding="utf-8", errors="backslashreplace")
    handler.setFormatter(_ShownFormatter("%(asctime)s - %(name)s - %(levelname)s - %(message)s"))
    return handler


def _route_dask_logs(target: logging.Handler, keep_files: bool = False) -> None:
    """Dask's loggers (and those of the tornado loop it runs on) write to
    `target` instead of the terminal: their stream handlers go (file
    handlers too, unless `keep_files`), and nothing propagates to the root
    logger. A NullHandler is added once, however often this runs."""
    for name in DASK_LOGGERS:
        logger = logging.getLogger(name)
        for handler in list(logger.handlers):
            if isinstance(handler, logging.StreamHandler) and not (
                    keep_files and isinstance(handler, logging.FileHandler)):
                logger.removeHandler(handler)
        if not (isinstance(target, logging.NullHandler) and
                any(isinstance(handler, logging.NullHandler) for handler in logger.handlers)):
            logger.addHandler(target)
        logger.propagate = False


def _quiet_worker(log: str | None) -> None:
    """Runs once in each worker process of a cluster the batch started
    itself: Dask's log lines go to `log` (or nowhere) rather than the
    terminal, and Ctrl-C is left to the batch's own process, which cancels
    the work and closes the cluster."""
    import signal
    _route_dask_logs(logging.NullHandler() if log is None else _log_handler(log))
    signal.signal(signal.SIGINT, signal.SIG_IGN)


QUIET_PLUGIN = "vegidx-quiet-worker"


def _quiet_workers(client: Any, log: str | None) -> None:
    """`_quiet_worker` in every worker of the client's cluster: those there
    now and every one that joins later (a nanny's replacement for a worker
    that crashed), before it runs a task."""
    from distributed.diagnostics.plugin import WorkerPlugin

    class QuietWorker(WorkerPlugin):
        def __init__(self, log: str | None) -> None:
            self.log = log

        def setup(self, worker: Any) -> None:
            _quiet_worker(self.log)

    client.register_plugin(QuietWorker(log), name=QUIET_PLUGIN)


def local_cluster(stack: contextlib.ExitStack[Any], workers: int | None,
                  log: str | None) -> tuple[Any, int | None]:
    """A client of a local cluster of `workers` single-threaded worker
    processes (default: one per core this process may use), both closed
    with `stack`; and each task's share of the cores, None where
    VEGIDX_NUM_THREADS decides."""
    distributed = _import_distributed()
    cores = len(os.sched_getaffinity(0))
    count = workers or cores
    cluster = stack.enter_context(distributed.LocalCluster(
        n_workers=count, threads_per_worker=1, processes=True, dashboard_address=":0"))
    client = stack.enter_context(distributed.Client(cluster))
    _quiet_workers(client, log)
    share = None if os.environ.get("VEGIDX_NUM_THREADS") else max(1, cores // count)
    return client, share


def _import_distributed() -> Any:
    try:
        import dask.distributed
    except ImportError as error:
        raise RuntimeError("the batch mode needs Dask distributed: "
                           "pip install 'vegidx[dask]'") from error
    return dask.distributed


def _scenes(inputs: Iterable[AnyPath] | None, pairs: Iterable[tuple[AnyPath, AnyPath]] | None,
            red_band_index: int | None,
            nir_band_index: int | None) -> tuple[list[tuple[str, str]], int, int]:
    singles = [os.fsdecode(os.fspath(path)) for path in (inputs or ())]
    pair_list = [(os.fsdecode(os.fspath(red)), os.fsdecode(os.fspath(nir)))
                 for red, nir in (pairs or ())]
    if singles and pair_list:
        raise ValueError("give either inputs (one file per scene) or pairs, not both")
    if pair_list:
        return (pair_list, 1 if red_band_index is None else red_band_index,
                1 if nir_band_index is None else nir_band_index)
    if red_band_index is None or nir_band_index is None:
        raise TypeError("with one input file per scene, both red_band_index and "
                        "nir_band_index are required")
    return [(path, path) for path in singles], red_band_index, nir_band_index


def _outputs_for(reds: Sequence[str], out_dir: str) -> list[str]:
    outputs = [os.path.join(out_dir, output_name(path)) for path in reds]
    seen: dict[str, str] = {}
    for path, output in zip(reds, outputs):
        if output in seen:
            raise ValueError(f"{seen[output]} and {path} would both write {output}")
        seen[output] = path
    return outputs


def remove_leftovers(outputs: Iterable[str], token: str | None = None) -> None:
    """Removes the hidden temporary files that calls writing `outputs` may
    have left beside them when they were killed (where the file system has
    no unnamed temporary files): with a `token`, only those of the calls
    that were given it (`temporary_token`), so that another process writing
    the same names keeps its own; without, every one of those names."""
    prefix_of = engine()._leftover_prefix
    for output in outputs:
        directory = os.path.dirname(output) or "."
        try:
            prefix = os.fsencode(prefix_of(os.fsencode(output), token))
            names = os.listdir(os.fsencode(directory))
        except (OSError, ValueError, TypeError):
            continue
        for name in names:
            if name.startswith(prefix):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(os.fsencode(directory), name))


@contextlib.contextmanager
def _logging_to(log: str | None) -> Iterator[None]:
    """Dask's log lines of this process also go to `log` while the batch runs."""
    if log is None:
        yield
        return
    handler = _log_handler(log)
    for name in DASK_LOGGERS:
        logging.getLogger(name).addHandler(handler)
    try:
        yield
    finally:
        for name in DASK_LOGGERS:
            logging.getLogger(name).removeHandler(handler)
        handler.close()


def _write_log(log: str | None, text: str) -> None:
    if log is not None:
        with open(log, "a", encoding="utf-8", errors="backslashreplace") as handle:
            handle.write(_shown_lines(text.removesuffix("\n")) + "\n")


def _stop_scenes(client: Any, distributed: Any, futures: Iterable[Any], stop: Any) -> None:
    """Stops a batch's unfinished scenes everywhere: sets its stop event (the
    running tasks end their engine calls, writing nothing), cancels the
    queued ones, and waits, at most STOP_WAIT_SECONDS, until the running
    ones have ended, so that no output appears after this returns."""
    unfinished = [future for future in futures if not future.done()]
    try:
        with contextlib.suppress(Exception):
            stop.set()
        running: set[Any] = set()
        with contextlib.suppress(Exception):
            for keys in client.processing().values():
                running.update(keys)
        with contextlib.suppress(Exception):
            client.cancel([future for future in unfinished if future.key not in running],
                          force=True)
        with contextlib.suppress(Exception):
            distributed.wait([future for future in unfinished if future.key in running],
                             timeout=STOP_WAIT_SECONDS)
    finally:
        with contextlib.suppress(Exception):
            client.cancel(unfinished, force=True)


def ndvi_batch(inputs: Iterable[AnyPath] | None, out_dir: AnyPath,
               red_band_index: int | None = None, nir_band_index: int | None = None, *,
               pairs: Iterable[tuple[AnyPath, AnyPath]] | None = None,
               chunk_size: int = 256, device: Device | None = None, threads: int | None = None,
               scale: float | None = None, offset: float | None = None,
               band_scale_offset: bool = False, mask: bool = True,
               creation_options: Iterable[str] = (), format: Format = "GTiff",
               data_type: DataType = "Float32", client: Any = None,
               workers: int | None = None, on_result: ResultCallback | None = None,
               log: AnyPath | None = None, cancel: threading.Event | None = None,
               products: Iterable[Product] | None = None,
               product_options: ProductOptions | None = None,
               config: Iterable[tuple[str, str]] = (),
               bbox: Sequence[float] | None = None, bbox_crs: str = "EPSG:4326",
               aoi: AnyPath | None = None, crs: str | None = None,
               resolution: Resolution | None = None,
               resampling: Resampling | None = None) -> BatchReport:
    """Computes the NDVI of many scenes, one Dask distributed task per scene.

    Args:
        inputs: one file per scene holding both bands; `red_band_index` and
            `nir_band_index` are then required.
        pairs: instead of `inputs`, (red_file, nir_file) per scene; both band
            numbers default to 1.
        out_dir: directory for the outputs, named after the (red) input
            (``scene.tif`` gives ``scene_ndvi.tif``); created if missing.
        chunk_size, device, scale, offset, band_scale_offset, mask,
        creation_options, format, data_type, bbox, bbox_crs, aoi, crs,
        resolution, resampling: as for `ndvi_scene`, for every scene (a
            scene the area misses fails; the others go on).
        threads: CPU threads per scene. By default each worker's cores are
            shared among its task slots, so that workers x threads is about
            the core count.
        client: a `dask.distributed.Client` of an existing cluster whose
            workers have vegidx installed. Without one, a local cluster of
            `workers` single-threaded worker processes (default: one per
            core this process may use) runs the batch and is closed
            afterwards.
        on_result: called as ``on_result(input, output, error)`` as each scene
            finishes; `error` is None or "ExceptionType: message" (one line).
        log: a file to which failed scenes' tracebacks and Dask's log lines
            are appended.
        cancel: a `threading.Event`; setting it (from another thread, or
            from `on_result`) stops the batch as Ctrl-C does, and
            `ndvi_batch` then returns the report, whose `cancelled` lists
            the inputs of the scenes that were not finished.
        products: instead of `inputs` or `pairs`, products (STAC Items,
            ItemCollections, SAFE folders, MTLs: see `ndvi_product`), one
            scene per item, output ``<item id>_ndvi.tif``;
            `product_options` says how they are resolved.
        config: GDAL configuration options, as (KEY, VALUE) pairs, for each
            scene's engine call (e.g. ``[("AWS_NO_SIGN_REQUEST", "YES")]``).
            Products' metadata documents are read under those of
            `product_options` (whose config defaults to this one).

    Local paths (inputs, pairs, `out_dir`, `aoi`) are expanded (``~``) and made
    absolute here, since the workers resolve them in folders of their own;
    on a cluster of other machines they must name files those machines
    see. URLs and GDAL ``/vsi`` names are passed as they are.

    Returns a `BatchReport`. A scene that fails does not stop the others.
    Stopping a batch (`cancel`, or KeyboardInterrupt or any exception raised
    in this thread, such as one from a signal handler) tells its running
    scenes to stop, wherever they run, and waits for them to end (at most
    STOP_WAIT_SECONDS), cancels the queued ones, closes a local cluster and
    removes the temporary files of unfinished scenes; stopped scenes leave
    nothing, finished outputs stay. The exception then propagates.
    """
    arguments = dict(locals())
    if workers is not None and workers < 1:
        raise ValueError("workers must be at least 1")
    out_dir = os.fsdecode(expand_user(os.fsdecode(os.fspath(out_dir))))
    log_path = (None if log is None else
                os.path.abspath(os.fsdecode(expand_user(os.fsdecode(os.fspath(log))))))
    options = Options.from_keywords(arguments)
    if options.aoi is not None:
        options = dataclasses.replace(options, aoi=absolute(os.fsdecode(options.aoi)))
    config_pairs = tuple((str(key), str(value)) for key, value in config)
    # Each scene as (input, output, task, the task's arguments), the
    # arguments naming files as the workers must get them: not depending on
    # their folder.
    jobs: list[Job]
    if products is not None:
        if inputs is not None or pairs is not None:
            raise ValueError("give either products or inputs/pairs, not both")
        if product_options is None:
            product_options = ProductOptions(config=config_pairs)
        elif not product_options.config and config_pairs:
            product_options = dataclasses.replace(product_options, config=config_pairs)
        local = [absolute(os.fsdecode(os.fspath(product)))
                 if isinstance(product, (str, bytes, os.PathLike)) else product
                 for product in products]
        try:
            entries = batch_jobs(local, out_dir, product_options)
        except TypeError as error:   # a document's value of the wrong kind
            raise ValueError(f"a product's document is malformed: {error}") from error
        jobs = [job._replace(arguments=(product, absolute(job.output), product_options))
                for job in entries for product, _, product_options in [job.arguments]]
    else:
        scenes, red_band, nir_band = _scenes(inputs, pairs, red_band_index, nir_band_index)
        jobs = [Job(red, target, _scene_task,
                    (SceneFiles(absolute(red), absolute(nir), absolute(target), red_band,
                                nir_band),))
                for (red, nir), target in zip(scenes, _outputs_for(
                    [red for red, _ in scenes], out_dir))]
    distributed = _import_distributed()
    os.makedirs(out_dir, exist_ok=True)
    report = BatchReport()
    if not jobs:
        return report
    unfinished: set[str] = set()   # submitted, not yet reported (absolute names)
    stopped_targets: list[str] = []   # of scenes a cancelled batch stopped
    # In the names of the scenes' temporary files, wherever they run: the
    # batch removes its own leftovers only.
    temporaries = uuid.uuid4().hex[:8]
    start = time.perf_counter()
    try:
        with contextlib.ExitStack() as stack:
            stack.enter_context(_logging_to(log_path))
            shared = BatchSettings(options, config_pairs, temporaries)
            if client is None:
                client, share = local_cluster(stack, workers, log_path)
                if options.threads is None and share is not None:
                    shared = dataclasses.replace(shared, options=dataclasses.replace(
                        options, threads=share))
            run = uuid.uuid4().hex
            # Set when the batch stops; each running scene watches it. A set
            # event stays set (the scheduler keeps its name), so that a scene
            # that starts as the batch is stopped stops at once too; an event
            # never set is forgotten once no scene waits on it.
            stop_name = f"vegidx-stop-{run}"
            stop = distributed.Event(stop_name, client=client)
            futures = {}
            for index, (source, target, task, task_arguments) in enumerate(jobs):
                future = client.submit(task, *task_arguments, shared, stop_name,
                                       key=f"vegidx-ndvi-{run}-{index}", pure=False, retries=0)
                target_task = (task_arguments[0].output if task is _scene_task
                               else task_arguments[1])
                futures[future] = (source, target, target_task)
                unfinished.add(target_task)

            def record(future: Any) -> None:
                source, target, target_task = futures[future]
                unfinished.discard(target_task)
                try:
                    error = future.exception()
                    pixels = future.result() if error is None else 0
                except _cancelled():
                    # Cancelled from outside the batch (another client,
                    # the dashboard): that scene failed, the others go on.
                    cancelled = "CancelledError: the scene's task was cancelled"
                    report.failed.append((source, cancelled))
                    _write_log(log_path, f"{shown(source)}: {cancelled}")
                    message: str | None = cancelled
                else:
                    if error is None:
                        report.done.append((source, target, pixels))
                        message = None
                    else:
                        message = f"{type(error).__name__}: {describe_error(error)}"
                        report.failed.append((source, message))
                        _write_log(log_path, f"{shown(source)}:\n" + "".join(
                            traceback.format_exception(type(error), error, future.traceback())))
                if on_result is not None:
                    on_result(source, target, message)

            try:
                completed = distributed.as_completed(futures)
                while not completed.is_empty():
                    if cancel is not None and cancel.is_set():
                        break
                    batch = completed.next_batch(block=cancel is None)
                    for future in batch:
                        record(future)
                    if not batch and cancel is not None:
                        cancel.wait(0.1)
                if cancel is not None and cancel.is_set() and unfinished:
                    _stop_scenes(client, distributed, futures, stop)
                    # Scenes that finished while the batch was stopping.
                    for future, (source, _, target_task) in futures.items():
                        if target_task not in unfinished:
                            continue
                        if future.status == "finished" or (
                                future.status == "error" and
                                not isinstance(future.exception(), SceneStopped)):
                            record(future)
                        else:
                            unfinished.discard(target_task)
                            stopped_targets.append(target_task)
                            report.cancelled.append(source)
            except BaseException:
                _stop_scenes(client, distributed, futures, stop)
                raise
    except BaseException:
        # Workers stopped mid-scene may have left a hidden temporary file
        # beside the output; remove those of this batch's unfinished scenes.
        with contextlib.suppress(Exception):
            remove_leftovers(sorted(unfinished), temporaries)
        raise
    if stopped_targets:
        with contextlib.suppress(Exception):
            remove_leftovers(sorted(stopped_targets), temporaries)
    report.seconds = time.perf_counter() - start
    return report
