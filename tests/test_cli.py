"""The `vegidx` command line and the quick-look preview."""
import os
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal

from conftest import HEADER, PROGRESS, assert_bits_equal, read_band, reference_ndvi, write_raster

VEGIDX = os.path.join(os.path.dirname(sys.executable), "vegidx")


def run_cli(*arguments, env=None):
    environment = {**os.environ, "VEGIDX_DEVICE": "cpu", **(env or {})}
    return subprocess.run([VEGIDX, *map(str, arguments)], capture_output=True, text=True,
                          env=environment, timeout=120)


@pytest.fixture
def scene(tmp_path):
    rng = np.random.default_rng(6)
    red, nir = (rng.uniform(0, 5000, (40, 30)).astype(np.float32) for _ in range(2))
    return write_raster(tmp_path / "in.tif", [red, red, red, nir],
                        geotransform=(0, 10, 0, 0, 0, -10)), red, nir


def test_ndvi_command(tmp_path, scene):
    source, red, nir = scene
    result = run_cli("ndvi", source, tmp_path / "out.tif", "--red", 3, "--nir", 4,
                     "--chunk-size", 7)
    assert result.returncode == 0, result.stderr
    assert result.stdout == HEADER + PROGRESS
    assert result.stderr == ""
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(red, nir))


def test_quiet_and_device(tmp_path, scene):
    source, _, _ = scene
    result = run_cli("ndvi", source, tmp_path / "out.tif", "--red", 3, "--nir", 4, "--quiet",
                     "--device", "cpu", env={"VEGIDX_DEVICE": "bogus"})
    assert (result.returncode, result.stdout, result.stderr) == (0, HEADER, "")


@pytest.mark.parametrize("arguments, message", [
    ((), "the following arguments are required: COMMAND"),
    (("ndvi", "a.tif", "b.tif", "--nir", "4"), "the following arguments are required: --red"),
    (("ndvi", "a.tif", "b.tif", "--red", "x", "--nir", "4"), "not a band number: 'x'"),
    (("ndvi", "a.tif", "b.tif", "--red", "3", "--nir", "4", "--device", "gpu"),
     "invalid choice: 'gpu'"),
    (("ndvi", "a.tif", "b.tif", "--red", "3", "--nir", "4", "--chunk-size", "0"),
     "--chunk-size must be at least 1"),
    (("ndvi", "a.tif", "b.tif", "--red", "3", "--nir", "4", "--colour"),
     "unrecognized arguments: --colour"),
    (("frobnicate",), "invalid choice: 'frobnicate'"),
    (("ndvi-batch", "a.tif", "--out-dir", "o", "--red", "3", "--nir", "4", "--workers", "0"),
     "--workers must be at least 1"),
])
def test_usage_errors_exit_2_with_one_line(arguments, message):
    result = run_cli(*arguments)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.count("\n") == 1 and message in result.stderr, result.stderr


@pytest.mark.parametrize("arguments", [(), ("ndvi",), ("ndvi-batch",)])
def test_help_on_every_level(arguments):
    result = run_cli(*arguments, "--help")
    assert result.returncode == 0
    assert result.stdout.startswith("usage: vegidx")


def test_version():
    result = run_cli("--version")
    assert (result.returncode, result.stdout.strip()) == (0, "vegidx 0.1.0")


@pytest.mark.parametrize("make_arguments, message", [
    (lambda d, s: (d / "missing.tif", d / "out.tif", "--red", 3, "--nir", 4),
     "vegidx: error: cannot open input raster"),
    (lambda d, s: (s, d / "out.tif", "--red", 9, "--nir", 4),
     "vegidx: error: red_band_index 9 is out of range"),
    (lambda d, s: (s, d / "no" / "out.tif", "--red", 3, "--nir", 4),
     "vegidx: error: cannot create output"),
])
def test_processing_errors_exit_1_without_traceback(tmp_path, scene, make_arguments, message):
    result = run_cli("ndvi", *make_arguments(tmp_path, scene[0]))
    assert result.returncode == 1
    assert result.stderr.startswith(message) and result.stderr.count("\n") == 1, result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.usefixtures("no_cuda_device")
def test_fallback_warning_is_one_line(tmp_path, scene):
    result = run_cli("ndvi", scene[0], tmp_path / "out.tif", "--red", 3, "--nir", 4,
                     "--quiet", "--device", "auto")
    assert result.returncode == 0
    assert result.stderr.startswith("vegidx: warning: vegidx runs on the CPU")
    assert result.stderr.count("\n") == 1


@pytest.mark.usefixtures("no_cuda_device")
def test_forced_cuda_without_a_device_exits_1(tmp_path, scene):
    result = run_cli("ndvi", scene[0], tmp_path / "out.tif", "--red", 3, "--nir", 4,
                     "--device", "cuda")
    assert result.returncode == 1
    assert "CUDA cannot be used" in result.stderr
    assert not os.path.exists(tmp_path / "out.tif")


def read_rgba(path):
    dataset = gdal.Open(str(path))
    assert dataset.GetDriver().ShortName == "PNG"
    return np.stack([dataset.GetRasterBand(i).ReadAsArray() for i in range(1, 5)], axis=-1)


def test_preview_colours_and_size(tmp_path):
    # 1500 x 600 pixels: water (NDVI -1) on the left, bare soil (0) in the
    # middle, dense vegetation (~0.9) on the right, a NaN square in the corner.
    height, width = 600, 1500
    red = np.full((height, width), 1000.0, np.float32)
    nir = np.full((height, width), 1000.0, np.float32)
    red[:, :500], nir[:, :500] = 1000.0, 0.0
    red[:, 1000:], nir[:, 1000:] = 300.0, 5700.0
    red[:100, 1400:] = np.nan
    source = write_raster(tmp_path / "in.tif", [red, nir])
    result = run_cli("ndvi", source, tmp_path / "out.tif", "--red", 1, "--nir", 2, "--preview",
                     tmp_path / "look.png")
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("Preview written to %s (1024 x 410)\n" % (tmp_path / "look.png"))
    rgba = read_rgba(tmp_path / "look.png")
    assert rgba.shape == (410, 1024, 4)
    vegetation, soil, water = rgba[300, 900], rgba[300, 512], rgba[300, 100]
    assert vegetation[1] > vegetation[0] and vegetation[1] > vegetation[2]   # green
    assert vegetation[3] == 255
    assert soil[0] > 200 and soil[1] > 200 and soil[2] < 100                 # yellow
    assert water[0] > water[1] > water[2]                                     # brown
    assert rgba[20, 1010, 3] == 0                                             # NaN: transparent
    assert not os.path.exists(str(tmp_path / "look.png") + ".aux.xml")


def test_preview_is_not_enlarged(tmp_path, scene):
    result = run_cli("ndvi", scene[0], tmp_path / "out.tif", "--red", 3, "--nir", 4, "--quiet",
                     "--preview", tmp_path / "look.png")
    assert result.returncode == 0, result.stderr
    assert read_rgba(tmp_path / "look.png").shape == (40, 30, 4)


def test_preview_paths_that_look_like_options(tmp_path, scene):
    # Run from tmp_path with names that begin with "-": they stay file names.
    result = subprocess.run(
        [VEGIDX, "ndvi", "--red", "3", "--nir", "4", "--quiet", "--preview=-look.png", "--",
         scene[0], "-out.tif"],
        capture_output=True, text=True, cwd=tmp_path, timeout=120,
        env={**os.environ, "VEGIDX_DEVICE": "cpu"})
    assert result.returncode == 0, result.stderr
    assert read_rgba(tmp_path / "-look.png").shape == (40, 30, 4)
