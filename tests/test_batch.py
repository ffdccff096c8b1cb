"""Many scenes as Dask distributed tasks, on a real local cluster of worker
processes."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import assert_bits_equal, read_band, reference_ndvi, run_python, write_raster

distributed = pytest.importorskip("dask.distributed")
import vegidx  # noqa: E402
import vegidx_cli  # noqa: E402
import vegidx_cli.batch  # noqa: E402

VEGIDX = os.path.join(os.path.dirname(sys.executable), "vegidx")


@pytest.fixture
def scenes(tmp_path):
    """Three small scenes and one broken one, with their red and NIR bands."""
    rng = np.random.default_rng(12)
    made = {}
    for name in ("alpha", "beta", "gamma"):
        red, nir = (rng.uniform(0, 4000, (25 + len(name), 19)).astype(np.float32)
                    for _ in range(2))
        made[write_raster(tmp_path / f"{name}.tif", [red, nir])] = (red, nir)
    broken = tmp_path / "broken.tif"
    broken.write_bytes(b"II*\x00 truncated")
    return made, str(broken)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as connected:
            yield connected


def test_batch_api_on_a_client(tmp_path, scenes, client, monkeypatch):
    good, broken = scenes
    seen = []
    report = vegidx_cli.ndvi_batch([*good, broken], tmp_path / "out", 1, 2, chunk_size=4,
                                   client=client,
                                   on_result=lambda source, target, error: seen.append(
                                       (os.path.basename(source), error is None)))
    assert sorted(seen) == [("alpha.tif", True), ("beta.tif", True), ("broken.tif", False),
                            ("gamma.tif", True)]
    assert [os.path.basename(source) for source, _ in report.failed] == ["broken.tif"]
    assert report.failed[0][1].startswith("OSError: cannot open input raster")
    assert report.pixels == sum(red.size for red, _ in good.values())
    for source, (red, nir) in good.items():
        assert_bits_equal(read_band(output_of(tmp_path / "out", source)), reference_ndvi(red, nir))
    assert not os.path.exists(tmp_path / "out" / "broken_ndvi.tif")
    assert report.summary().startswith("4 scenes: 3 done, 1 failed; ")


def test_batch_command_on_a_local_cluster(tmp_path, scenes):
    good, broken = scenes
    result = subprocess.run(
        [VEGIDX, "ndvi-batch", *good, broken, "--out-dir", tmp_path / "out", "--red", "1",
         "--nir", "2", "--workers", "2", "--device", "cpu"],
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 1, result.stderr
    lines = result.stdout.splitlines()
    assert sorted(line.split()[0] for line in lines[:-1]) == ["FAILED", "done", "done", "done"]
    (failure,) = [line for line in lines if line.startswith("FAILED")]
    assert failure.startswith(f"FAILED {broken}: OSError: cannot open input raster")
    assert lines[-1].startswith("4 scenes: 3 done, 1 failed; ")
    assert "Mpixel/s" in lines[-1]
    assert "Writing NDVI to disk" not in result.stdout
    assert result.stderr == ""   # the failure is its one line; Dask's log lines are dropped
    assert sorted(os.listdir(tmp_path / "out")) == ["alpha_ndvi.tif", "beta_ndvi.tif",
                                                     "gamma_ndvi.tif"]


def test_batch_command_on_a_running_scheduler(tmp_path, scenes, client):
    good, _ = scenes
    address = client.scheduler.address
    result = subprocess.run(
        [VEGIDX, "ndvi-batch", *good, "--out-dir", tmp_path / "out", "--red", "1", "--nir", "2",
         "--scheduler", address], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1].startswith("3 scenes: 3 done, 0 failed; ")
    for source, (red, nir) in good.items():
        assert_bits_equal(read_band(output_of(tmp_path / "out", source)), reference_ndvi(red, nir))


def test_a_bad_device_is_refused_before_any_task(tmp_path, scenes, client):
    good, _ = scenes
    with pytest.raises(ValueError, match="device must be one of auto, cpu, cuda"):
        vegidx_cli.ndvi_batch(list(good)[:1], tmp_path / "out", 1, 2, device="gpu",
                              client=client)
    assert not os.path.exists(tmp_path / "out")


@pytest.mark.usefixtures("no_cuda_device")
def test_device_reaches_the_workers(tmp_path, scenes, client):
    good, _ = scenes
    report = vegidx_cli.ndvi_batch(list(good)[:1], tmp_path / "out", 1, 2, device="cuda",
                                   client=client)
    assert report.done == []
    assert report.failed[0][1].startswith("RuntimeError: ")
    assert "CUDA" in report.failed[0][1]
    assert os.listdir(tmp_path / "out") == []


def test_clashing_output_names_are_refused(tmp_path, scenes):
    good, _ = scenes
    first = next(iter(good))
    os.makedirs(tmp_path / "other")
    clash = tmp_path / "other" / os.path.basename(first)
    clash.write_bytes(open(first, "rb").read())
    result = subprocess.run([VEGIDX, "ndvi-batch", first, clash, "--out-dir", tmp_path / "o",
                             "--red", "1", "--nir", "2"], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 2
    assert "would both write" in result.stderr
    assert not os.path.exists(tmp_path / "o")


def test_missing_dask_is_named(tmp_path, scenes):
    good, _ = scenes
    result = run_python(f"""
        import sys
        sys.modules["dask"] = None
        sys.modules["dask.distributed"] = None
        import vegidx_cli
        sys.exit(vegidx_cli.main(["ndvi-batch", *{list(good)!r}, "--out-dir",
                                  {str(tmp_path / "o")!r}, "--red", "1", "--nir", "2"]))
    """)
    assert result.returncode == 1
    assert result.stderr.strip() == (
        "vegidx: error: the batch mode needs Dask distributed: pip install 'vegidx[dask]'")


def test_output_names_follow_the_inputs():
    assert vegidx_cli.output_name("/data/S2A_T33UUP.tif") == "S2A_T33UUP_ndvi.tif"
    assert vegidx_cli.output_name("scene.jp2") == "scene_ndvi.tif"
    assert vegidx_cli.output_name("/vsimem/x/noext") == "noext_ndvi.tif"


def output_of(folder, source):
    return os.path.join(folder, os.path.basename(source)[:-4] + "_ndvi.tif")


def test_two_batches_of_the_same_scenes_on_one_cluster_both_write(tmp_path, scenes, client):
    good, _ = scenes
    for folder in ("first", "second"):
        report = vegidx_cli.ndvi_batch(list(good), tmp_path / folder, 1, 2, client=client)
        assert (len(report.done), report.failed) == (len(good), [])
        for source, (red, nir) in good.items():
            assert_bits_equal(read_band(output_of(tmp_path / folder, source)),
                              reference_ndvi(red, nir))


def test_a_worker_running_two_scenes_at_once(tmp_path):
    rng = np.random.default_rng(3)
    made = {}
    for index in range(6):
        red, nir = (rng.uniform(0, 4000, (300, 200)).astype(np.float32) for _ in range(2))
        made[write_raster(tmp_path / f"s{index}.tif", [red, nir])] = (red, nir)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as two_threads:
        environment = two_threads.run(lambda: dict(os.environ))
        report = vegidx_cli.ndvi_batch(list(made), tmp_path / "out", 1, 2, chunk_size=7,
                                       device="cpu", client=two_threads)
        # The tasks pass everything as arguments: the worker's environment
        # (VEGIDX_DEVICE included) is as it was.
        assert two_threads.run(lambda: dict(os.environ)) == environment
    assert (len(report.done), report.failed) == (6, [])
    for source, (red, nir) in made.items():
        assert_bits_equal(read_band(output_of(tmp_path / "out", source)), reference_ndvi(red, nir))


def test_failures_go_to_the_log_file(tmp_path, scenes):
    good, broken = scenes
    log = tmp_path / "batch.log"
    result = subprocess.run(
        [VEGIDX, "ndvi-batch", *good, broken, "--out-dir", tmp_path / "out", "--red", "1",
         "--nir", "2", "--workers", "1", "--log", log], capture_output=True, text=True,
        timeout=300)
    assert result.returncode == 1
    assert result.stderr == ""
    (failure,) = [line for line in result.stdout.splitlines() if line.startswith("FAILED")]
    assert failure.startswith(f"FAILED {broken}: OSError: ")
    text = log.read_text()
    assert f"{broken}:\nTraceback (most recent call last):" in text
    assert "OSError: cannot open input raster" in text


def test_scene_pairs_from_a_list(tmp_path):
    rng = np.random.default_rng(8)
    (tmp_path / "with space").mkdir()
    expected = {}
    lines = ["# red  nir"]
    for name in ("T1", "T2"):
        red, nir = (rng.uniform(1, 4000, (9, 7)).astype(np.float32) for _ in range(2))
        write_raster(tmp_path / "with space" / f"{name}_B04.tif", [np.zeros_like(red), red])
        write_raster(tmp_path / f"{name}_B08.tif", [nir])
        lines.append(f"'with space/{name}_B04.tif' {name}_B08.tif")
        expected[f"{name}_B04_ndvi.tif"] = reference_ndvi(red, nir)
    (tmp_path / "scenes.txt").write_text("\n".join(lines) + "\n\n")
    result = subprocess.run(
        [VEGIDX, "ndvi-batch", "--pairs", tmp_path / "scenes.txt", "--red", "2",
         "--out-dir", tmp_path / "out", "--workers", "1", "--device", "cpu"],
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1].startswith("2 scenes: 2 done, 0 failed; ")
    assert sorted(os.listdir(tmp_path / "out")) == sorted(expected)
    for name, values in expected.items():
        assert_bits_equal(read_band(tmp_path / "out" / name), values)


@pytest.mark.parametrize("line, message", [
    ("a.tif", "line 1: expected RED_FILE NIR_FILE, found 1 name"),
    ("a.tif b.tif c.tif", "line 1: expected RED_FILE NIR_FILE, found 3 names"),
    ("'a.tif b.tif", "line 1: No closing quotation"),
])
def test_malformed_pair_lists(tmp_path, line, message):
    (tmp_path / "list.txt").write_text(line + "\n")
    with pytest.raises(ValueError, match=message):
        vegidx_cli.read_pairs(tmp_path / "list.txt")


def test_leftovers_of_a_scene_are_removed(tmp_path):
    output = str(tmp_path / "scene_ndvi.tif")
    prefix = vegidx._leftover_prefix(output)
    assert prefix.startswith(".") and "/" not in prefix
    for name in (prefix + "a1", prefix + "b2", "scene_ndvi.tif", "other.tif",
                 vegidx._leftover_prefix(str(tmp_path / "other_ndvi.tif")) + "c3"):
        (tmp_path / name).write_bytes(b"x")
    vegidx_cli.batch.remove_leftovers([output])
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["scene_ndvi.tif", "other.tif", vegidx._leftover_prefix(str(tmp_path / "other_ndvi.tif"))
         + "c3"])


def slow_batch(tmp_path, count, unnamed):
    """`ndvi-batch` of `count` scenes that take a while but little disk
    (constant, compressed), one worker, started in a process of its own."""
    values = np.full((3000, 3000), 1000.0, np.float32)
    sources = [write_raster(tmp_path / f"s{index}.tif", [values, values * 2],
                            options=["COMPRESS=DEFLATE", "TILED=YES"]) for index in range(count)]
    return subprocess.Popen(
        [VEGIDX, "ndvi-batch", *sources, "--out-dir", tmp_path / "out", "--red", "1", "--nir",
         "2", "--workers", "1", "--chunk-size", "1", "--device", "cpu", "--co",
         "COMPRESS=DEFLATE"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, "VEGIDX_UNNAMED_TEMPORARY": unnamed})


@pytest.mark.parametrize("signum, unnamed", [(signal.SIGINT, "1"), (signal.SIGTERM, "1"),
                                             (signal.SIGTERM, "0")])
def test_a_stopped_batch_keeps_finished_outputs_and_leaves_no_temporary(tmp_path, signum,
                                                                        unnamed):
    # unnamed "0": hidden named temporary files, which a worker killed
    # mid-scene leaves for the batch to remove.
    process = slow_batch(tmp_path, 8, unnamed)
    try:
        first = process.stdout.readline()
        assert first.startswith("done   "), first + process.stderr.read()
        process.send_signal(signum)
        rest, error = process.communicate(timeout=120)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 128 + signum, error
    assert error.startswith("vegidx: ") and error.count("\n") == 1, error
    reported = [os.path.basename(line.split(" -> ")[1]) for line in (first + rest).splitlines()
                if line.startswith("done")]
    # What the folder holds: the reported outputs, perhaps a scene that
    # finished while the batch was stopping, and nothing else (no hidden
    # temporary file); each of them complete.
    written = sorted(os.listdir(tmp_path / "out"))
    assert set(reported) <= set(written)
    assert set(written) <= {f"s{index}_ndvi.tif" for index in range(8)}
    assert len(written) < 8
    for name in written:
        assert np.allclose(read_band(tmp_path / "out" / name), 1 / 3)


def test_a_worker_killed_mid_scene_leaves_no_temporary(tmp_path):
    # A scene longer than the cluster's grace period for closing: the worker
    # process is killed in the middle of it, and its hidden named temporary
    # file (no unnamed ones here) is removed by the batch.
    values = np.full((12000, 12000), 1000.0, np.float32)
    source = write_raster(tmp_path / "long.tif", [values, values * 2],
                          options=["COMPRESS=DEFLATE", "TILED=YES"])
    out = tmp_path / "out"
    process = subprocess.Popen(
        [VEGIDX, "ndvi-batch", source, "--out-dir", out, "--red", "1", "--nir", "2",
         "--workers", "1", "--chunk-size", "1", "--device", "cpu", "--co", "COMPRESS=DEFLATE"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, "VEGIDX_UNNAMED_TEMPORARY": "0"})
    try:
        for _ in range(600):   # until the scene's temporary file is there
            if os.path.isdir(out) and any(name.startswith(".vegidx-") for name in os.listdir(out)):
                break
            assert process.poll() is None, process.communicate()
            time.sleep(0.1)
        else:
            pytest.fail("the scene never started")
        process.send_signal(signal.SIGTERM)
        output, error = process.communicate(timeout=120)
    finally:
        process.kill()
        process.wait()
    assert (process.returncode, output, error) == (143, "", "vegidx: stopped by SIGTERM\n")
    # Nothing hidden is left; on a machine fast enough to finish the scene
    # while the cluster closes, its output is there, complete.
    assert set(os.listdir(out)) <= {"long_ndvi.tif"}
    if os.listdir(out):
        assert np.allclose(read_band(out / "long_ndvi.tif")[-1], 1 / 3)


def test_names_that_are_not_utf8(tmp_path, scenes):
    good, _ = scenes
    first = next(iter(good))
    folder = os.fsencode(tmp_path)
    source = folder + b"/sc\xe8ne.tif"
    os.link(first, source)
    result = subprocess.run([os.fsencode(VEGIDX), b"ndvi-batch", source, b"--out-dir",
                             folder + b"/out\xff", b"--red", b"1", b"--nir", b"2",
                             b"--workers", b"1"], capture_output=True, timeout=300)
    assert result.returncode == 0, result.stderr
    output = folder + b"/out\xff/sc\xe8ne_ndvi.tif"
    assert result.stdout.startswith(b"done   " + source + b" -> " + output + b"\n")
    os.link(output, tmp_path / "linked.tif")   # GDAL's bindings take valid names only
    assert_bits_equal(read_band(tmp_path / "linked.tif"), reference_ndvi(*good[first]))


def test_pair_list_names(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    folder = tmp_path / "lists"
    folder.mkdir()
    (folder / "list.txt").write_text("~/a_B04.tif b_B08.tif\n"
                                     "https://example.test/c_B04.tif /vsis3/bucket/c_B08.tif\n")
    assert vegidx_cli.read_pairs(folder / "list.txt") == [
        (str(tmp_path / "home" / "a_B04.tif"), str(folder / "b_B08.tif")),
        ("https://example.test/c_B04.tif", "/vsis3/bucket/c_B08.tif")]


def test_a_scene_cancelled_from_outside_fails_alone(tmp_path, scenes, client):
    good, _ = scenes
    rng = np.random.default_rng(14)
    red, nir = (rng.uniform(1, 4000, (600, 600)).astype(np.float32) for _ in range(2))
    slow = write_raster(tmp_path / "slow.tif", [red, nir])
    cancelled = []

    def cancel_the_unfinished(source, target, error):
        # Another party cancels the batch's unfinished tasks by key.
        if not cancelled:
            for key, state in list(client.futures.items()):
                if str(key).startswith("vegidx-ndvi-") and state.status == "pending":
                    distributed.Future(key, client).cancel()
                    cancelled.append(key)

    report = vegidx_cli.ndvi_batch([next(iter(good)), slow, *list(good)[1:]], tmp_path / "out",
                                   1, 2, client=client, threads=1, chunk_size=1,
                                   creation_options=["COMPRESS=ZSTD", "ZSTD_LEVEL=22"],
                                   on_result=cancel_the_unfinished)
    assert cancelled
    assert len(report.done) + len(report.failed) == 4 and report.cancelled == []
    assert (str(slow), "CancelledError: the scene's task was cancelled") in report.failed
    assert report.summary().startswith("4 scenes: ")


def test_a_second_signal_does_not_cut_the_stop_short(tmp_path):
    """SIGINT, then SIGTERM while the batch stops its scenes and closes its
    cluster: the clean-up runs to its end, the first signal is the one
    reported."""
    process = slow_batch(tmp_path, 6, "0")
    try:
        first = process.stdout.readline()
        assert first.startswith("done   "), first + process.stderr.read()
        process.send_signal(signal.SIGINT)
        time.sleep(0.2)
        process.send_signal(signal.SIGTERM)
        _, error = process.communicate(timeout=120)
    finally:
        process.kill()
        process.wait()
    assert (process.returncode, error) == (130, "vegidx: interrupted\n")
    written = os.listdir(tmp_path / "out")
    assert not any(name.startswith(".") for name in written), written
    for name in written:
        assert np.allclose(read_band(tmp_path / "out" / name), 1 / 3)


def test_config_reaches_the_scenes_engine_calls(tmp_path, scenes, client, http_server):
    """GDAL options given to the batch (here all of S3's: the workers'
    environment has none) reach each scene's call on the workers."""
    good, _ = scenes
    source = next(iter(good))
    (http_server.root / "bucket").mkdir()
    (http_server.root / "bucket" / "scene.tif").write_bytes(open(source, "rb").read())
    report = vegidx_cli.ndvi_batch(["s3://bucket/scene.tif"], tmp_path / "out", 1, 2,
                                   client=client, config=sorted(http_server.s3_env().items()))
    assert (len(report.done), report.failed) == (1, [])
    assert_bits_equal(read_band(tmp_path / "out" / "scene_ndvi.tif"), reference_ndvi(*good[source]))
    assert http_server.count("GET", "/bucket/scene.tif") >= 1
    options = [argument for pair in sorted(http_server.s3_env().items())
               for argument in ("--config", "=".join(pair))]
    result = subprocess.run([VEGIDX, "ndvi-batch", "s3://bucket/scene.tif", "--out-dir",
                             tmp_path / "cli", "--red", "1", "--nir", "2", "--scheduler",
                             client.scheduler.address, *options],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert_bits_equal(read_band(tmp_path / "cli" / "scene_ndvi.tif"), reference_ndvi(*good[source]))
