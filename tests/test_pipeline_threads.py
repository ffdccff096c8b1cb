"""The overlapped chunk loop: the same bits, progress, failures and signals
whatever the thread budget; one NaN; IEEE results whatever the caller's
floating-point mode; and the CUDA path's errors through a stand-in device."""
import ctypes
import os
import platform
import shutil
import subprocess
import time

import numpy as np
import pytest
from osgeo import gdal

import vegidx
from conftest import (HEADER, PROGRESS, assert_bits_equal, read_band, reference_ndvi,
                      run_python, write_raster)
from test_errors import truncated_scene
from test_faults import small_tmpfs

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUDGETS = ["1", "2", "4"]


def bits(*patterns):
    return np.array(patterns, dtype=np.uint32).view(np.float32)


# ---------------------------------------------------------------------------
# One NaN
# ---------------------------------------------------------------------------

# (red bits, nir bits): every one gives NaN, from NaNs of any payload and sign,
# or from none.
NAN_CASES = [
    (0x7FC00000, 0x3F800000),   # the canonical quiet NaN
    (0xFFC00000, 0x3F800000),   # negative quiet NaN (x86's default NaN)
    (0x3F800000, 0x7FC12345),   # quiet NaN with a payload
    (0x3F800000, 0xFFFFFFFF),   # negative, every payload bit set
    (0x7FFFFFFF, 0x40000000),   # NVIDIA's canonical NaN
    (0x7F800001, 0x3F800000),   # signalling NaN
    (0xFF812345, 0x3F800000),   # negative signalling NaN with a payload
    (0x7FC00001, 0xFFC00002),   # two different NaNs
    (0x3F800000, 0x7F800000),   # 1, inf: inf / inf
    (0x7F800000, 0x7F800000),   # inf, inf: inf - inf
    (0xFF800000, 0x7F800000),   # -inf, inf: inf / (inf + -inf)
]


def test_every_nan_result_is_the_one_quiet_nan(tmp_path, backend):
    red = bits(*(case[0] for case in NAN_CASES)).reshape(1, -1)
    nir = bits(*(case[1] for case in NAN_CASES)).reshape(1, -1)
    source = write_raster(tmp_path / "nan.tif", [red, nir])
    vegidx.ndvi(source, str(tmp_path / "out.tif"), 1, 2, verbose=False)
    output = read_band(tmp_path / "out.tif")[0].view(np.uint32)
    expected = reference_ndvi(red, nir)[0]
    assert np.isnan(expected).sum() == len(NAN_CASES)
    assert [hex(value) for value in output] == ["0x7fc00000"] * len(NAN_CASES)


# ---------------------------------------------------------------------------
# The caller's floating-point mode
# ---------------------------------------------------------------------------

MXCSR_HELPER = r"""
#include <xmmintrin.h>
/* Bit 15: flush to zero; bit 6: denormals are zero. */
void set_flush_to_zero(void) { _mm_setcsr(_mm_getcsr() | 0x8040u); }
unsigned get_mxcsr(void) { return _mm_getcsr(); }
"""

FTZ_CALL = """
    import ctypes
    import numpy as np
    import vegidx
    helper = ctypes.CDLL({helper!r})
    helper.get_mxcsr.restype = ctypes.c_uint
    helper.set_flush_to_zero()
    # The mode is on: numpy, on this thread, now loses subnormals.
    assert np.float32(2e-40) - np.float32(1e-40) == 0
    vegidx.ndvi({source!r}, {output!r}, 1, 2, chunk_size=1, verbose=False)
    print(hex(helper.get_mxcsr() & 0x8040))
"""

# Subnormal operands, and normal ones whose difference is subnormal: flush to
# zero or denormals-are-zero would turn each result into zero.
SUBNORMAL_PAIRS = [(1e-40, 2e-40), (0.0, 1e-45), (1.5e-38, 1.2e-38), (-1e-39, 1e-39),
                   (3e-39, -2e-39)]


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="x86 MXCSR bits")
@pytest.mark.parametrize("budget", ["1", "2"])
def test_caller_with_flush_to_zero_still_gets_ieee_results(tmp_path, budget):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    (tmp_path / "mxcsr.c").write_text(MXCSR_HELPER)
    helper = str(tmp_path / "mxcsr.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", str(tmp_path / "mxcsr.c"), "-o", helper],
                   check=True)
    red = np.tile(np.array([pair[0] for pair in SUBNORMAL_PAIRS], np.float32), (6, 3))
    nir = np.tile(np.array([pair[1] for pair in SUBNORMAL_PAIRS], np.float32), (6, 3))
    source = write_raster(tmp_path / "subnormal.tif", [red, nir])
    output = str(tmp_path / "out.tif")
    child = run_python(FTZ_CALL.format(helper=helper, source=source, output=output),
                       env={"VEGIDX_NUM_THREADS": budget})
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1] == "0x8040"   # the caller's mode is left as it was
    result = read_band(output)
    assert (result != 0).all()
    assert_bits_equal(result, reference_ndvi(red, nir))


# ---------------------------------------------------------------------------
# Threads, progress and failures through the module
# ---------------------------------------------------------------------------

THREAD_COUNT = """
    import os, signal
    import vegidx
    {affinity}
    tasks = lambda: len(os.listdir("/proc/self/task"))
    before = tasks()
    samples = []
    signal.signal(signal.SIGALRM, lambda *_: samples.append(tasks()))
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    vegidx.ndvi({source!r}, {output!r}, 1, 2, chunk_size=1, verbose=False)
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(len(samples), max(samples) - before, tasks() - before, len(os.sched_getaffinity(0)))
"""


# (VEGIDX_NUM_THREADS, run on one CPU only)
@pytest.mark.parametrize("budget, one_cpu", [("1", False), ("2", False), ("4", False),
                                             (None, False), (None, True), ("4", True)])
def test_threads_follow_the_budget_and_end_with_the_call(tmp_path, budget, one_cpu):
    rng = np.random.default_rng(4)
    source = write_raster(tmp_path / "in.tif",
                          [rng.uniform(0, 1, (3000, 100)).astype(np.float32)] * 2)
    affinity = "os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})" if one_cpu else ""
    environment = {"VEGIDX_NUM_THREADS": budget} if budget else {}
    if budget is None:
        environment["VEGIDX_NUM_THREADS"] = ""
    child = run_python(THREAD_COUNT.format(affinity=affinity, source=source,
                                           output=str(tmp_path / "out.tif")), env=environment)
    assert child.returncode == 0, child.stderr
    samples, most_during, after, cpus = map(int, child.stdout.splitlines()[-1].split())
    assert samples > 0
    effective = min(int(budget) if budget else cpus, cpus)
    # None with one thread; a reader and a writer, which compute as well,
    # from two on: a chunk of 100 values is one piece of arithmetic, which no
    # third thread could share.
    assert most_during == (2 if effective > 1 else 0)
    assert after == 0


@pytest.mark.parametrize("budget", BUDGETS)
def test_progress_is_the_same_for_every_budget(tmp_path, monkeypatch, capfd, budget):
    monkeypatch.setenv("VEGIDX_NUM_THREADS", budget)
    rng = np.random.default_rng(5)
    red, nir = (rng.uniform(0, 1, (203, 31)).astype(np.float32) for _ in range(2))
    source = write_raster(tmp_path / "in.tif", [red, nir])
    vegidx.ndvi(source, str(tmp_path / "out.tif"), 1, 2, chunk_size=7)
    assert capfd.readouterr().out == HEADER + PROGRESS
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(red, nir))


def failure_of(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the type is compared below
        return type(error), str(error)
    pytest.fail("no exception")


def test_truncated_input_fails_alike_for_every_budget(tmp_path, monkeypatch):
    source = truncated_scene(tmp_path)
    output = tmp_path / "out.tif"
    output.write_bytes(b"an earlier result")
    failures = []
    for budget in BUDGETS:
        monkeypatch.setenv("VEGIDX_NUM_THREADS", budget)
        failures.append(failure_of(
            lambda: vegidx.ndvi(source, str(output), 1, 2, chunk_size=16, verbose=False)))
        assert output.read_bytes() == b"an earlier result"
        assert sorted(os.listdir(tmp_path)) == ["cut.tif", "out.tif"]
    error, message = failures[0]
    assert error is RuntimeError and message.startswith("failed to read rows ")
    assert failures == [failures[0]] * len(BUDGETS)


def test_full_disk_fails_alike_for_every_budget(tmp_path, monkeypatch):
    rng = np.random.default_rng(2)
    red, nir = (rng.uniform(0, 1000, (200, 150)).astype(np.float32) for _ in range(2))
    source = write_raster(tmp_path / "in.tif", [red, nir])
    failures = []
    with small_tmpfs(tmp_path / "full", "64k") as disk:
        for budget in BUDGETS:
            monkeypatch.setenv("VEGIDX_NUM_THREADS", budget)
            failures.append(failure_of(
                lambda: vegidx.ndvi(source, str(disk / "out.tif"), 1, 2, chunk_size=16,
                                    verbose=False)))
            assert os.listdir(disk) == []
    error, message = failures[0]
    assert issubclass(error, (RuntimeError, OSError))
    assert "No space left on device" in message or "write" in message
    assert failures == [failures[0]] * len(BUDGETS)


# ---------------------------------------------------------------------------
# The chunk loop on its own, with stand-in stages and a stand-in device
# ---------------------------------------------------------------------------

def harness_sources():
    """The harness and the engine's chunk-loop sources, as the build lists them."""
    listed = subprocess.run(["cmake", "-DLIST=VEGIDX_LOOP_SOURCES", "-P",
                             "src/engine/sources.cmake"], cwd=ROOT, capture_output=True,
                            text=True, check=True).stderr.split()
    return ["tests/pipeline_harness.cpp", *listed]


def cuda_toolkit():
    """The CUDA toolkit's root when its runtime headers and library are there."""
    for root in (os.environ.get("CUDA_HOME"), "/usr/local/cuda"):
        if root and os.path.exists(os.path.join(root, "include", "cuda_runtime_api.h")) \
                and os.path.exists(os.path.join(root, "lib64", "libcudart.so")):
            return root
    return None


@pytest.fixture(scope="session")
def harness_library(tmp_path_factory):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    import sysconfig
    library = str(tmp_path_factory.mktemp("harness") / "harness.so")
    command = [compiler, "-std=c++17", "-O1", "-shared", "-fPIC", "-ffp-contract=off",
               "-I" + os.path.join(ROOT, "src"), "-I" + sysconfig.get_paths()["include"],
               "-I/usr/include/gdal", *(os.path.join(ROOT, s) for s in harness_sources()),
               "-o", library, "-lgdal", "-pthread"]
    toolkit = cuda_toolkit()
    if toolkit:
        command[1:1] = ["-DVEGIDX_WITH_CUDA=1", "-I" + os.path.join(toolkit, "include")]
        command += ["-L" + os.path.join(toolkit, "lib64"), "-lcudart",
                    "-Wl,-rpath," + os.path.join(toolkit, "lib64")]
    subprocess.run(command, check=True)
    return library


class Harness:
    READ, COMPUTE, WRITE = 0, 1, 2

    def __init__(self, library):
        self.lib = ctypes.PyDLL(library)
        self.lib.harness_run.restype = ctypes.c_int

    @property
    def has_cuda(self):
        return bool(self.lib.harness_has_cuda())

    def fake_device(self, failing=-1, fail_at=0, status=0, device=0, refuse_page_locked=False):
        self.lib.harness_fake_device(failing, fail_at, status, device, int(refuse_page_locked))

    def device_report(self):
        report = (ctypes.c_int * 6)()
        self.lib.harness_device_report(report)
        names = ["page_locked", "page_locked_freed", "device_allocated", "device_freed",
                 "devices_selected", "copying_threads"]
        return dict(zip(names, report))

    def run(self, height, chunk_rows, threads, failures=(), cuda=False, read_delay_us=0,
            write_delay_us=0, interrupt_after=-1, width=37):
        rng = np.random.default_rng(height)
        red = rng.uniform(-1, 1000, (height, width)).astype(np.float32)
        nir = rng.uniform(-1, 1000, (height, width)).astype(np.float32)
        red.flat[::13] = np.nan
        out = np.full((height, width), -7.0, np.float32)
        chunks = -(-height // chunk_rows)
        written = self.written = np.zeros(chunks, np.int32)   # kept for interrupted runs
        progress = np.zeros(height, np.int32)
        count = ctypes.c_int(0)
        message = ctypes.create_string_buffer(512)
        computed_on = (ctypes.c_int * 3)()
        most_threads = ctypes.c_int(0)
        stages = (ctypes.c_int * max(1, len(failures)))(*(f[0] for f in failures))
        at = (ctypes.c_int * max(1, len(failures)))(*(f[1] for f in failures))
        pointer = lambda array: array.ctypes.data_as(ctypes.c_void_p)  # noqa: E731
        status = self.lib.harness_run(
            width, height, chunk_rows, threads, int(cuda), pointer(red), pointer(nir),
            pointer(out), stages, at, len(failures), read_delay_us, write_delay_us,
            interrupt_after, pointer(written), pointer(progress), ctypes.byref(count),
            computed_on, ctypes.byref(most_threads), message, len(message))
        return {"status": status, "message": message.value.decode(),
                "written": [int(k) for k in np.flatnonzero(written)],
                "progress": [int(p) for p in progress[:count.value]],
                "out": out, "expected": reference_ndvi(red, nir), "chunks": chunks,
                "computed_on": dict(zip(["reader", "writer", "other"], computed_on)),
                "most_threads": most_threads.value}


@pytest.fixture(scope="session")
def harness(harness_library):
    return Harness(harness_library)


def running_threads():
    return len(os.listdir("/proc/self/task"))


def threads_after(before, seconds=2.0):
    """The process's threads once those a call joined are gone: a joined
    thread can stay listed in /proc for a moment while the kernel ends it."""
    deadline = time.monotonic() + seconds
    while running_threads() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    return running_threads()


R, C, W = Harness.READ, Harness.COMPUTE, Harness.WRITE

# (failures as (stage, chunk), the failure reported): the first in row order,
# chunk first, then read before compute before write, however the stages run.
FAILURE_ORDER = [
    ([(R, 0)], "read failed at chunk 0"),
    ([(R, 5)], "read failed at chunk 5"),
    ([(C, 4)], "compute failed at chunk 4"),
    ([(W, 11)], "write failed at chunk 11"),           # the last chunk
    ([(R, 6), (W, 3)], "write failed at chunk 3"),     # the reader gets there first
    ([(R, 2), (C, 2), (W, 2)], "read failed at chunk 2"),
    ([(C, 2), (W, 2)], "compute failed at chunk 2"),
    ([(W, 7), (C, 8), (R, 9)], "write failed at chunk 7"),
    ([(W, 1), (R, 4)], "write failed at chunk 1"),
]


@pytest.mark.parametrize("threads", [1, 2, 4])
@pytest.mark.parametrize("failures, reported", FAILURE_ORDER)
def test_first_failure_in_row_order_and_the_chunks_before_it(harness, failures, reported,
                                                            threads):
    before = running_threads()
    # Slow writes let the reader run ahead of the writer.
    result = harness.run(height=12 * 5, chunk_rows=5, threads=threads, failures=failures,
                         write_delay_us=2000)
    assert (result["status"], result["message"]) == (1, reported)
    failed_chunk = int(reported.rsplit(" ", 1)[1])
    # Exactly what one chunk after another would have written and reported.
    assert result["written"] == list(range(failed_chunk))
    assert result["progress"] == [5 * (k + 1) for k in range(failed_chunk)]
    assert threads_after(before) == before


@pytest.mark.parametrize("threads", [1, 2, 4])
@pytest.mark.parametrize("height, chunk_rows, width", [
    (1, 1, 37), (12, 1, 37), (12, 5, 37), (12, 12, 37), (12, 100, 37),
    # Chunks of more than one piece of the arithmetic (256 Ki values), the
    # last chunk a single row.
    (1001, 250, 1100), (3, 1, 300_000)])
def test_every_chunk_once_in_row_order(harness, threads, height, chunk_rows, width):
    result = harness.run(height=height, chunk_rows=chunk_rows, threads=threads, width=width)
    assert result["status"] == 0, result["message"]
    assert result["written"] == list(range(result["chunks"]))
    assert result["progress"] == [min(height, chunk_rows * (k + 1))
                                  for k in range(result["chunks"])]
    assert_bits_equal(result["out"], result["expected"])


@pytest.mark.parametrize("threads", [2, 4])
@pytest.mark.parametrize("failures, reported", [([(C, 2)], "compute failed at chunk 2"),
                                                ([(W, 1), (C, 2)], "write failed at chunk 1")])
def test_failures_among_pieces_of_the_arithmetic(harness, threads, failures, reported):
    # Five pieces a chunk, which several threads may be computing at once.
    before = running_threads()
    result = harness.run(height=60, chunk_rows=12, threads=threads, failures=failures,
                         width=100_000, write_delay_us=2000)
    assert (result["status"], result["message"]) == (1, reported)
    failed_chunk = int(reported.rsplit(" ", 1)[1])
    assert result["written"] == list(range(failed_chunk))
    assert threads_after(before) == before


# (budget, width: one-row chunks of 1, 2 or 3 pieces of arithmetic, threads
#  expected: a reader, a writer, and those that can share a chunk)
THREADS_FOR_PIECES = [(4, 1000, 2), (4, 300_000, 3), (4, 600_000, 4), (8, 600_000, 4),
                      (2, 600_000, 2)]


@pytest.mark.parametrize("threads, width, expected", THREADS_FOR_PIECES)
def test_threads_beyond_two_only_as_far_as_a_chunk_has_pieces(harness, threads, width,
                                                              expected):
    # Ten chunks and slow writes: the reader is still there at the first write.
    result = harness.run(height=10, chunk_rows=1, threads=threads, width=width,
                         write_delay_us=20000)
    assert result["status"] == 0, result["message"]
    assert_bits_equal(result["out"], result["expected"])
    assert result["most_threads"] == expected


# (read delay, write delay in microseconds, the thread that should compute)
SLOW_STAGES = [(0, 3000, "reader"), (3000, 0, "writer")]


@pytest.mark.parametrize("read_delay_us, write_delay_us, computes", SLOW_STAGES)
def test_the_arithmetic_goes_to_the_thread_that_would_wait(harness, read_delay_us,
                                                           write_delay_us, computes):
    # With two threads, the one whose own stage is the faster waits for the
    # other, and computes meanwhile.
    result = harness.run(height=40, chunk_rows=2, threads=2, read_delay_us=read_delay_us,
                         write_delay_us=write_delay_us)
    assert result["status"] == 0, result["message"]
    assert_bits_equal(result["out"], result["expected"])
    assert result["computed_on"]["other"] == 0
    assert result["computed_on"][computes] >= 18, result["computed_on"]


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_every_stage_sees_the_callers_thread_local_gdal_settings(harness, threads):
    assert harness.lib.harness_settings_seen(threads) == 3 * 6


def test_the_callers_gdal_settings_are_left_as_they_were(tmp_path, monkeypatch):
    monkeypatch.setenv("VEGIDX_NUM_THREADS", "2")
    source = write_raster(tmp_path / "in.tif", [np.ones((40, 30), np.float32)] * 2)
    gdal.SetThreadLocalConfigOption("VEGIDX_TEST_SETTING", "kept")
    try:
        vegidx.ndvi(source, str(tmp_path / "out.tif"), 1, 2, chunk_size=3, verbose=False)
        assert gdal.GetThreadLocalConfigOption("VEGIDX_TEST_SETTING") == "kept"
        for key in ("GTIFF_DIRECT_IO", "CHECK_DISK_FREE_SPACE"):
            assert gdal.GetThreadLocalConfigOption(key) is None, key
    finally:
        gdal.SetThreadLocalConfigOption("VEGIDX_TEST_SETTING", None)


HARNESS_INTERRUPT = """
    import sys
    sys.path.insert(0, {tests!r})
    from test_pipeline_threads import Harness, running_threads, threads_after
    harness = Harness({library!r})
    before = running_threads()
    try:
        result = harness.run(height=400, chunk_rows=1, threads={threads},
                             write_delay_us=20000, interrupt_after=3)
        print("finished", result["written"][-1])
    except KeyboardInterrupt:
        written = [int(k) for k in harness.written.nonzero()[0]]
        print("interrupted", threads_after(before) - before, written[:4] == [0, 1, 2, 3],
              written[-1])
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_every_stage_within_a_chunk_or_two(harness_library, threads):
    child = run_python(HARNESS_INTERRUPT.format(tests=os.path.dirname(__file__),
                                                library=harness_library, threads=threads))
    assert child.returncode == 0, child.stderr
    outcome, threads_left, in_order, last_written = child.stdout.split()
    assert (outcome, threads_left, in_order) == ("interrupted", "0", "True")
    # SIGINT came after chunk 3: at most the chunk then being written follows.
    assert int(last_written) <= 5


# ---------------------------------------------------------------------------
# The CUDA path, on the stand-in device
# ---------------------------------------------------------------------------

CUDA_ERROR_INVALID_VALUE = 1
CUDA_ERROR_ILLEGAL_ADDRESS = 700
CUDA_ERROR_LAUNCH_FAILURE = 719

# (failing call: 0 malloc, 1 copy in, 2 launch, 3 synchronise, 4 copy out,
#  5 device selection; which call of it fails; status; expected text start)
DEVICE_FAILURES = [
    (1, 5, CUDA_ERROR_INVALID_VALUE, "CUDA copy to the device failed: cudaErrorInvalidValue: "),
    (2, 3, CUDA_ERROR_LAUNCH_FAILURE, "CUDA kernel launch failed: cudaErrorLaunchFailure: "),
    (3, 3, CUDA_ERROR_ILLEGAL_ADDRESS,
     "CUDA synchronisation failed: cudaErrorIllegalAddress: "),
    (4, 3, CUDA_ERROR_ILLEGAL_ADDRESS,
     "CUDA copy from the device failed: cudaErrorIllegalAddress: "),
    (5, 3, CUDA_ERROR_INVALID_VALUE, "CUDA device selection failed: cudaErrorInvalidValue: "),
]


@pytest.fixture
def stand_in_device(harness):
    if not harness.has_cuda:
        pytest.skip("the CUDA toolkit's runtime headers are not installed")
    return harness


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("call, fail_at, status, text", DEVICE_FAILURES)
def test_device_errors_reach_the_caller(stand_in_device, threads, call, fail_at, status, text):
    harness = stand_in_device
    harness.fake_device(failing=call, fail_at=fail_at, status=status)
    before = running_threads()
    result = harness.run(height=30, chunk_rows=5, threads=threads, cuda=True)
    assert result["status"] == 1
    assert result["message"].startswith(text)
    # Copies in come two to a chunk; the other calls once per chunk.
    failed_chunk = (fail_at - 1) // 2 if call == 1 else fail_at - 1
    assert result["written"] == list(range(failed_chunk))
    report = harness.device_report()
    assert report["page_locked"] == report["page_locked_freed"] > 0
    assert report["device_allocated"] == report["device_freed"] == 3
    assert threads_after(before) == before


def test_device_allocation_failure(stand_in_device):
    stand_in_device.fake_device(failing=0, fail_at=2, status=2)
    result = stand_in_device.run(height=30, chunk_rows=5, threads=2, cuda=True)
    assert result["status"] == 1
    assert result["message"].startswith("CUDA allocation failed: cudaErrorMemoryAllocation: ")
    assert result["written"] == []
    report = stand_in_device.device_report()
    assert report["device_allocated"] == report["device_freed"] == 1


# (threads, page-locked memory refused, page-locked buffers expected)
STAGING = [(1, False, 3), (2, False, 6), (3, False, 6), (1, True, 0), (2, True, 0)]


@pytest.mark.parametrize("threads, refused, page_locked", STAGING)
def test_staging_buffers_page_locked_or_ordinary(stand_in_device, threads, refused, page_locked):
    harness = stand_in_device
    # The buffers were allocated on device 1; the computing thread must use it.
    harness.fake_device(device=1, refuse_page_locked=refused)
    result = harness.run(height=30, chunk_rows=5, threads=threads, cuda=True)
    assert result["status"] == 0, result["message"]
    assert_bits_equal(result["out"], result["expected"])
    report = harness.device_report()
    assert report["page_locked"] == report["page_locked_freed"] == page_locked
    assert report["devices_selected"] == 1 << 1
    assert report["copying_threads"] == 1
