"""Many scenes as Dask distributed tasks, on a real local cluster of worker
processes."""
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import assert_bits_equal, read_band, reference_ndvi, run_python, write_raster

distributed = pytest.importorskip("dask.distributed")
import vegidx_cli  # noqa: E402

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
                                  dashboard_address=None) as cluster:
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
        output = tmp_path / "out" / (os.path.basename(source)[:-4] + "_ndvi.tif")
        assert_bits_equal(read_band(output), reference_ndvi(red, nir))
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
        output = tmp_path / "out" / (os.path.basename(source)[:-4] + "_ndvi.tif")
        assert_bits_equal(read_band(output), reference_ndvi(red, nir))


def test_device_reaches_the_workers(tmp_path, scenes, client):
    good, _ = scenes
    report = vegidx_cli.ndvi_batch(list(good)[:1], tmp_path / "out", 1, 2, device="gpu",
                                   client=client)
    assert report.done == []
    assert report.failed[0][1].startswith("ValueError: VEGIDX_DEVICE must be")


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
