"""The CUDA path against the CPU path on a scene-sized raster (needs a GPU)."""
import os

import numpy as np
import pytest
from osgeo import gdal

import vegidx
from conftest import assert_bits_equal, read_band, write_raster

pytestmark = pytest.mark.usefixtures("cuda_device")


@pytest.fixture(scope="module")
def large_scene(tmp_path_factory):
    rng = np.random.default_rng(11)
    shape = (3001, 2049)
    red = rng.integers(0, 65535, shape).astype(np.uint16)
    nir = rng.integers(0, 65535, shape).astype(np.uint16)
    path = tmp_path_factory.mktemp("gpu") / "scene.tif"
    return write_raster(path, [red, nir], dtype=gdal.GDT_UInt16)


@pytest.mark.parametrize("chunk_size", [1, 256, 1000, 3001])
def test_cuda_and_cpu_agree_bit_for_bit(large_scene, tmp_path, monkeypatch, chunk_size):
    outputs = {}
    for device in ("cpu", "cuda"):
        monkeypatch.setenv("VEGIDX_DEVICE", device)
        path = tmp_path / f"{device}.tif"
        vegidx.ndvi(large_scene, str(path), 1, 2, chunk_size=chunk_size, verbose=False)
        outputs[device] = read_band(path)
    assert_bits_equal(outputs["cuda"], outputs["cpu"])


def test_special_values_on_the_gpu(tmp_path, monkeypatch):
    rng = np.random.default_rng(5)
    shape = (300, 257)   # 257-wide rows: partial last blocks
    red = (rng.standard_normal(shape) * 10.0 ** rng.integers(-44, 38, shape)).astype(np.float32)
    nir = (rng.standard_normal(shape) * 10.0 ** rng.integers(-44, 38, shape)).astype(np.float32)
    red.flat[::13] = np.nan
    nir.flat[::19] = -np.inf
    source = write_raster(tmp_path / "special.tif", [red, nir])
    outputs = {}
    for device in ("cpu", "cuda"):
        monkeypatch.setenv("VEGIDX_DEVICE", device)
        vegidx.ndvi(source, str(tmp_path / f"{device}.tif"), 1, 2, chunk_size=7, verbose=False)
        outputs[device] = read_band(tmp_path / f"{device}.tif")
    assert_bits_equal(outputs["cuda"], outputs["cpu"])


def test_auto_uses_cuda_without_warning(tmp_path, monkeypatch, recwarn):
    monkeypatch.setenv("VEGIDX_DEVICE", "auto")
    source = write_raster(tmp_path / "in.tif", [np.ones((4, 4), np.float32)] * 2)
    vegidx.ndvi(source, str(tmp_path / "out.tif"), 1, 2, verbose=False)
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]
    assert os.path.exists(tmp_path / "out.tif")
