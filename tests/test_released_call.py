"""The engine's private entry releases the GIL while chunks flow: other Python
threads run meanwhile, progress and cancellation reach the caller on its own
thread, and a call waiting on a silent server still stops on a signal."""
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pytest
from osgeo import gdal

import vegidx
from conftest import engine_run, write_raster
from http_server import Fault

ROWS, COLUMNS = 600, 400


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    rng = np.random.default_rng(5)
    red, nir = (rng.uniform(1, 9000, (ROWS, COLUMNS)).astype(np.float32) for _ in range(2))
    return write_raster(tmp_path_factory.mktemp("scene") / "scene.tif", [red, nir])


def run(scene, output, **options):
    """One slow call: a row a chunk on one thread."""
    arguments = {"chunk_size": 1, "threads": 1, "verbose": False, "announce": False,
                 "warn_fallback": False, **options}
    return engine_run(scene, scene, str(output), 1, 2, **arguments)


@pytest.fixture(scope="module")
def larger_scene(tmp_path_factory):
    """A scene that takes each call long enough for the two to meet."""
    rng = np.random.default_rng(6)
    red, nir = (rng.uniform(1, 9000, (3000, 1500)).astype(np.float32) for _ in range(2))
    return write_raster(tmp_path_factory.mktemp("larger") / "scene.tif", [red, nir])


def ticks_during(call):
    """How often a Python thread that ticks every 2 ms got to tick while
    `call` ran."""
    ticks = [0]
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.002)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.05)
    try:
        before = ticks[0]
        call()
        return ticks[0] - before
    finally:
        stop.set()
        ticker.join()


def test_a_python_thread_keeps_running_beside_a_call(tmp_path, larger_scene):
    fractions = []
    released = ticks_during(lambda: run(larger_scene, tmp_path / "out.tif", chunk_size=4,
                                        progress=fractions.append))
    # The module's own function holds the GIL for its whole length.
    held = ticks_during(lambda: vegidx.ndvi(larger_scene, str(tmp_path / "held.tif"), 1, 2,
                                            chunk_size=4, verbose=False))
    assert released >= 10 and held <= 2, (released, held)
    assert fractions[0] == 0.0 and fractions[-1] == 1.0
    assert fractions == sorted(fractions) and len(set(fractions)) == len(fractions)


def test_two_calls_in_two_threads_overlap(tmp_path, larger_scene):
    events = []
    lock = threading.Lock()
    started = {name: threading.Event() for name in "ab"}

    def one(name, other):
        def progress(fraction):
            with lock:
                events.append(name)
            if fraction == 0.0:
                # Both calls are under way before either goes on.
                started[name].set()
                assert started[other].wait(30)
        run(larger_scene, tmp_path / f"{name}.tif", progress=progress, chunk_size=4)

    threads = [threading.Thread(target=one, args=pair) for pair in (("a", "b"), ("b", "a"))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    switches = sum(1 for first, second in zip(events, events[1:]) if first != second)
    # A call holding the GIL would run to its end once past the start: the
    # reports would switch from one call to the other at most three times.
    assert switches > 3, events


class Cancelled(Exception):
    pass


@pytest.mark.parametrize("format", ["GTiff", "COG"])
@pytest.mark.parametrize("hook", ["cancel", "progress"])
def test_a_hook_that_raises_stops_the_call(tmp_path, scene, hook, format):
    output = tmp_path / "out.tif"
    calls = []

    def stop_midway(*fraction):
        # The first cancel check, or the first report past the start: the
        # caller always gets one before the output goes in place.
        calls.append(fraction)
        if fraction != (0.0,):
            raise Cancelled("enough")

    with pytest.raises(Cancelled, match="enough"):
        run(scene, output, format=format, **{hook: stop_midway})
    assert not output.exists()
    assert list(tmp_path.iterdir()) == []


def test_cancel_that_never_raises_lets_the_call_finish(tmp_path, scene):
    calls = []
    assert run(scene, tmp_path / "out.tif", cancel=lambda: calls.append(1)) == ROWS * COLUMNS
    assert calls


def test_warnings_as_errors_reach_the_caller(tmp_path, scene, no_cuda_device):
    """The engine's warnings are issued on the calling thread, where the
    caller's warning filters apply."""
    output = tmp_path / "out.tif"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="vegidx runs on the CPU"):
            run(scene, output, device="auto", warn_fallback=True)
    assert not output.exists()
    with pytest.warns(RuntimeWarning, match="vegidx runs on the CPU"):
        run(scene, output, device="auto", warn_fallback=True, chunk_size=256)
    assert output.exists()


@pytest.fixture
def silent_server():
    """A server that takes connections and never answers: a read from it
    waits until GDAL's own timeout."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    yield f"http://127.0.0.1:{server.getsockname()[1]}/scene.tif"
    server.close()


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_stops_a_call_waiting_on_a_silent_server(tmp_path, silent_server, number):
    output = tmp_path / "out.tif"
    child = subprocess.Popen(
        [sys.executable, "-m", "vegidx_cli", "ndvi", f"/vsicurl/{silent_server}", str(output),
         "--red", "1", "--nir", "2", "--device", "cpu"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)
    assert child.poll() is None
    sent = time.monotonic()
    child.send_signal(number)
    _, err = child.communicate(timeout=30)
    assert child.returncode == 128 + number, err
    assert time.monotonic() - sent < 5
    assert err.splitlines()[-1].startswith("vegidx: ")
    assert list(tmp_path.iterdir()) == []


def test_ctrl_c_in_the_api_during_a_silent_server(tmp_path, silent_server):
    # The module's own request classes: the interpreter exits without
    # waiting for the engine thread, which vegidx_cli's import would.
    code = textwrap.dedent(f"""
        import sys, time, vegidx
        request = vegidx._Request()
        bands = [vegidx._Band(), vegidx._Band()]
        for band, name, number in zip(bands, ("red", "nir"), (1, 2)):
            band.name, band.file, band.band = name, "/vsicurl/{silent_server}", number
        request.bands = bands
        request.output.file = {str(tmp_path / 'out.tif')!r}
        request.settings.verbose = request.settings.announce = False
        request.settings.warn_fallback = False
        try:
            vegidx._run(request)
        except KeyboardInterrupt:
            print("interrupted", vegidx._engine_threads_left(), flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert out.split()[:1] == ["interrupted"], err
    assert time.monotonic() - sent < 60
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fault", [Fault(hang=True), Fault(stall_at=3000)],
                         ids=["hang", "stall"])
def test_ctrl_c_stops_a_hung_or_stalled_read(http_server, tmp_path, fault):
    """A server that stops answering before the headers or midway through a
    tile: Ctrl-C ends the command at once, not at GDAL's timeout."""
    rng = np.random.default_rng(9)
    memory = gdal.GetDriverByName("MEM").Create("", 1024, 1024, 2, gdal.GDT_UInt16)
    for number in (1, 2):
        memory.GetRasterBand(number).WriteArray(rng.integers(1, 9000, (1024, 1024)))
    gdal.GetDriverByName("COG").CreateCopy(str(http_server.root / "scene.tif"), memory,
                                           options=["COMPRESS=DEFLATE", "BLOCKSIZE=256"])
    fault.times = None
    http_server.faults["/scene.tif"] = fault
    output = tmp_path / "out.tif"
    child = subprocess.Popen(
        [sys.executable, "-m", "vegidx_cli", "ndvi", http_server.url("scene.tif"), str(output),
         "--red", "1", "--nir", "2", "--device", "cpu", "--quiet"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(2.0)
    assert child.poll() is None
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=30)
    assert (child.returncode, err.splitlines()[-1]) == (130, "vegidx: interrupted"), err
    assert time.monotonic() - sent < 5
    assert list(tmp_path.iterdir()) == []


def test_first_calls_started_together_in_fresh_processes(tmp_path, scene):
    # The first call of a process registers GDAL's drivers; calls that start
    # together on several threads (as a composite resolves its items) once
    # raced to do it and crashed now and then. A fresh process each time.
    code = textwrap.dedent(f"""
        import threading
        from vegidx_cli.engine import EngineBand, EngineOutput, EngineRequest, plan
        request = EngineRequest(bands=(EngineBand("red", {str(scene)!r}, 1),
                                       EngineBand("nir", {str(scene)!r}, 2)),
                                output=EngineOutput({str(tmp_path / "never.tif")!r}))
        start = threading.Barrier(8)
        def call():
            start.wait()
            plan(request)
        threads = [threading.Thread(target=call) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    """)
    for _ in range(8):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                timeout=120)
        assert result.returncode == 0, result.stderr
