"""Batches on a running Dask cluster: a scheduler and a worker started as
processes of their own, the worker in a folder of its own, as on a cluster
of other machines."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from conftest import assert_bits_equal, read_band, reference_ndvi, write_raster

distributed = pytest.importorskip("dask.distributed")
import vegidx_cli  # noqa: E402


def _end(process, seconds=20):
    """Ends a process this module started: SIGTERM, then SIGKILL after
    `seconds`."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=seconds)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A scheduler on 127.0.0.1 and one worker with two task slots, both
    running in a folder where none of the tests' files are; the
    scheduler's address. The worker writes named temporary files, so that
    a scene in progress shows in its output folder."""
    folder = tmp_path_factory.mktemp("cluster")
    elsewhere = folder / "worker-folder"
    elsewhere.mkdir()
    scheduler_file = folder / "scheduler.json"
    logs = open(folder / "cluster.log", "wb")
    environment = {**os.environ, "VEGIDX_DEVICE": "cpu", "VEGIDX_UNNAMED_TEMPORARY": "0"}
    processes = []
    try:
        processes.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
             "--port", "0", "--scheduler-file", str(scheduler_file), "--no-dashboard"],
            cwd=elsewhere, env=environment, stdout=logs, stderr=subprocess.STDOUT))
        for _ in range(600):
            if scheduler_file.exists() and scheduler_file.stat().st_size > 0:
                break
            assert processes[0].poll() is None, (folder / "cluster.log").read_text()
            time.sleep(0.1)
        else:
            pytest.fail("the scheduler did not start")
        processes.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
             str(scheduler_file), "--nthreads", "2", "--no-dashboard", "--no-nanny",
             "--local-directory", str(elsewhere)],
            cwd=elsewhere, env=environment, stdout=logs, stderr=subprocess.STDOUT))
        address = json.loads(scheduler_file.read_text())["address"]
        with distributed.Client(address, timeout=60) as client:
            client.wait_for_workers(1, timeout=60)
            assert client.run(os.getcwd) == {next(iter(client.scheduler_info()["workers"])):
                                             str(elsewhere)}
        yield address
    finally:
        for process in reversed(processes):
            _end(process)
        logs.close()


def run_batch(folder, *arguments, env=None):
    """`vegidx ndvi-batch` in `folder`, as a subprocess."""
    return subprocess.run([sys.executable, "-m", "vegidx_cli", "ndvi-batch", *map(str, arguments)],
                          cwd=folder, capture_output=True, text=True, timeout=300,
                          env={**os.environ, **(env or {})})


def test_relative_names_reach_workers_in_another_folder(tmp_path, cluster):
    rng = np.random.default_rng(5)
    scenes = tmp_path / "data" / "scenes"
    scenes.mkdir(parents=True)
    expected = {}
    for name in ("T1", "T2"):
        red, nir = (rng.uniform(1, 4000, (11, 8)).astype(np.float32) for _ in range(2))
        write_raster(scenes / f"{name}_B04.tif", [red])
        write_raster(scenes / f"{name}_B08.tif", [nir])
        expected[f"{name}_B04_ndvi.tif"] = reference_ndvi(red, nir)
    # Names relative to the list's folder, one in a folder of its own.
    (scenes / "scenes.txt").write_text("T1_B04.tif T1_B08.tif\n../scenes/T2_B04.tif T2_B08.tif\n")
    result = run_batch(tmp_path, "--pairs", "data/scenes/scenes.txt", "--out-dir", "out/x",
                       "--scheduler", cluster)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "done   data/scenes/T1_B04.tif -> out/x/T1_B04_ndvi.tif" in result.stdout
    assert sorted(os.listdir(tmp_path / "out" / "x")) == sorted(expected)
    for name, values in expected.items():
        assert_bits_equal(read_band(tmp_path / "out" / "x" / name), values)

    # Input files on the command line, and ~ where no shell expands it.
    home = tmp_path / "home"
    (home / "in").mkdir(parents=True)
    red, nir = (rng.uniform(1, 4000, (6, 5)).astype(np.float32) for _ in range(2))
    write_raster(home / "in" / "both.tif", [red, nir])
    os.link(home / "in" / "both.tif", tmp_path / "here.tif")
    result = run_batch(tmp_path, "here.tif", "~/in/both.tif", "missing.tif", "--out-dir=~/out",
                       "--red", "1", "--nir", "2", "--scheduler", cluster,
                       env={"HOME": str(home)})
    assert result.returncode == 1, result.stdout + result.stderr
    assert sorted(os.listdir(home / "out")) == ["both_ndvi.tif", "here_ndvi.tif"]
    for name in ("both_ndvi.tif", "here_ndvi.tif"):
        assert_bits_equal(read_band(home / "out" / name), reference_ndvi(red, nir))
    # A name the worker cannot see fails that scene, saying where it was
    # looked for.
    (failure,) = [line for line in result.stdout.splitlines() if line.startswith("FAILED")]
    assert failure.startswith("FAILED missing.tif: FileNotFoundError: cannot open input raster")
    assert "resolved on the Dask worker" in failure
    assert f"'{tmp_path / 'missing.tif'}'" in failure


@pytest.fixture
def slow_scenes(tmp_path):
    """Four scenes (names of one noisy file) that take seconds each when the
    output is written with ZSTD at its highest level, one row at a time on
    one thread."""
    rng = np.random.default_rng(9)
    red, nir = (rng.uniform(1, 4000, (1000, 1000)).astype(np.float32) for _ in range(2))
    write_raster(tmp_path / "noise.tif", [red, nir])
    names = [f"s{index}.tif" for index in range(4)]
    for name in names:
        os.link(tmp_path / "noise.tif", tmp_path / name)
    return names


SLOW = ("--red", "1", "--nir", "2", "--threads", "1", "--chunk-size", "1", "--co",
        "COMPRESS=ZSTD", "--co", "ZSTD_LEVEL=22")


def wait_for_running_scenes(folder, count, process=None):
    """Waits until `count` scenes write their hidden temporary files in
    `folder`."""
    for _ in range(1200):
        if folder.is_dir() and sum(name.startswith(".vegidx-")
                                   for name in os.listdir(folder)) >= count:
            return
        assert process is None or process.poll() is None, process.communicate()
        time.sleep(0.05)
    pytest.fail("the scenes never started")


def assert_nothing_appears(folder, seconds=15):
    """For `seconds`, `folder` holds no output and no temporary file: the
    stopped scenes' engine calls have ended."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert os.listdir(folder) == []
        time.sleep(0.2)


def test_ctrl_c_stops_the_running_scenes_on_the_cluster(tmp_path, cluster, slow_scenes):
    out = tmp_path / "out"
    process = subprocess.Popen(
        [sys.executable, "-m", "vegidx_cli", "ndvi-batch", *slow_scenes, "--out-dir", "out",
         *SLOW, "--scheduler", cluster], cwd=tmp_path, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    try:
        wait_for_running_scenes(out, 2, process)
        process.send_signal(signal.SIGINT)
        output, error = process.communicate(timeout=120)
    finally:
        _end(process)
    assert (process.returncode, output, error) == (130, "", "vegidx: interrupted\n")
    # The running scenes stopped, the queued ones never started: nothing
    # appears, and no temporary file is left.
    assert_nothing_appears(out)


def test_cancelling_a_batch_from_python(tmp_path, cluster, slow_scenes):
    out = tmp_path / "out"
    cancel = threading.Event()

    def cancel_once_running():
        wait_for_running_scenes(out, 2)
        cancel.set()

    canceller = threading.Thread(target=cancel_once_running)
    canceller.start()
    try:
        with distributed.Client(cluster, timeout=60) as client:
            report = vegidx_cli.ndvi_batch([tmp_path / name for name in slow_scenes], out, 1, 2,
                                           threads=1, chunk_size=1, client=client, cancel=cancel,
                                           creation_options=["COMPRESS=ZSTD", "ZSTD_LEVEL=22"])
    finally:
        cancel.set()
        canceller.join()
    assert (report.done, report.failed) == ([], [])
    assert sorted(report.cancelled) == sorted(str(tmp_path / name) for name in slow_scenes)
    assert report.summary().startswith("4 scenes: 0 done, 0 failed, 4 cancelled; ")
    assert_nothing_appears(out, seconds=5)
