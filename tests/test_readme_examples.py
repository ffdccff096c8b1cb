"""The Sentinel-2, Landsat, batch and Python examples of the README and of
its reference pages in docs/, run as written on generated scenes that carry
those products' real offsets and nodata."""
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal, osr

from conftest import assert_bits_equal, quantised, read_band, reference_ndvi, write_raster

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]
SIZE = (23, 17)


def example(name):
    """The code block that follows `<!-- example: NAME -->` in the README or
    one of its pages in docs/."""
    match = re.search(rf"<!-- example: {re.escape(name)} -->\n```\w+\n(.*?)```",
                      "\n".join(page.read_text() for page in PAGES), re.S)
    assert match, f"no example {name!r} in the README"
    return match.group(1)


def run_shell(code, folder):
    bin_dir = os.path.dirname(sys.executable)
    return subprocess.run(["bash", "-euo", "pipefail", "-c", code], cwd=folder,
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PATH": bin_dir + os.pathsep + os.environ["PATH"],
                               "VEGIDX_DEVICE": "cpu"})


def utm():
    reference = osr.SpatialReference()
    reference.ImportFromEPSG(32633)
    return reference.ExportToWkt()


def make_band(path, values):
    """A UInt16 band file declaring nodata 0, as the products' files do."""
    write_raster(path, [values], dtype=gdal.GDT_UInt16,
                 geotransform=(300000, 10, 0, 5200020, 0, -10), projection=utm())
    dataset = gdal.Open(str(path), gdal.GA_Update)
    dataset.GetRasterBand(1).SetNoDataValue(0)
    dataset = None


def make_pair(folder, red_name, nir_name, low, high, seed):
    rng = np.random.default_rng(seed)
    red, nir = (rng.integers(low, high, SIZE, dtype=np.uint16) for _ in range(2))
    red[0, :3] = 0                 # nodata in red
    nir[5, 5:9] = 0                # nodata in NIR
    red[7, 7] = nir[7, 7] = 0      # both
    make_band(folder / red_name, red)
    make_band(folder / nir_name, nir)
    return red, nir


def expected_ndvi(red, nir, scale, offset):
    """v * scale + offset in double precision, rounded once to float32, then
    NDVI; pixels that are nodata in either band are NaN."""
    red_value, nir_value = ((band.astype(np.float64) * scale + offset).astype(np.float32)
                            for band in (red, nir))
    return np.where((red == 0) | (nir == 0), np.float32(np.nan),
                    reference_ndvi(red_value, nir_value))


SENTINEL_2 = ("T33UUP_20240612_B04.tif", "T33UUP_20240612_B08.tif")
LANDSAT = ("LC09_L2SP_192026_20240610_20240611_02_T1_SR_B4.TIF",
           "LC09_L2SP_192026_20240610_20240611_02_T1_SR_B5.TIF")


def test_sentinel_2(tmp_path):
    # DN 1 ... 12000: reflectance -0.1 ... 1.1, negatives included.
    red, nir = make_pair(tmp_path, *SENTINEL_2, 1, 12000, seed=1)
    result = run_shell(example("sentinel-2"), tmp_path)
    assert result.returncode == 0, result.stderr
    output = tmp_path / "T33UUP_20240612_ndvi.tif"
    assert gdal.Open(str(output)).GetMetadata("IMAGE_STRUCTURE")["COMPRESSION"] == "DEFLATE"
    assert_bits_equal(read_band(output), expected_ndvi(red, nir, 0.0001, -0.1))


def test_landsat(tmp_path):
    # DN 7273 ... 43636: reflectance 0 ... 1.
    red, nir = make_pair(tmp_path, *LANDSAT, 7273, 43637, seed=2)
    result = run_shell(example("landsat"), tmp_path)
    assert result.returncode == 0, result.stderr
    dataset = gdal.Open(str(tmp_path / "LC09_192026_20240610_ndvi.tif"))
    band = dataset.GetRasterBand(1)
    assert (gdal.GetDataTypeName(band.DataType), band.GetNoDataValue(), band.GetScale()) == (
        "Int16", -32768, 0.0001)
    assert np.array_equal(band.ReadAsArray(), quantised(expected_ndvi(red, nir, 0.0000275, -0.2)))


def test_batch(tmp_path):
    pytest.importorskip("dask.distributed")
    expected = {}
    for seed, tile in enumerate(("T33UUP", "T33UUQ")):
        red, nir = make_pair(tmp_path, f"{tile}_20240612_B04.tif", f"{tile}_20240612_B08.tif",
                             1, 12000, seed=10 + seed)
        expected[f"{tile}_20240612_B04_ndvi.tif"] = expected_ndvi(red, nir, 0.0001, -0.1)
    result = run_shell(example("batch").rstrip() + " --workers 1", tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert sorted(os.listdir(tmp_path / "ndvi")) == sorted(expected)
    for name, values in expected.items():
        assert_bits_equal(read_band(tmp_path / "ndvi" / name), values)


def test_python(tmp_path, monkeypatch):
    red, nir = make_pair(tmp_path, *SENTINEL_2, 1, 12000, seed=3)
    rng = np.random.default_rng(4)
    bands = [rng.uniform(0, 5000, SIZE).astype(np.float32) for _ in range(4)]
    write_raster(tmp_path / "scene.tif", bands)
    code = example("python")
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                            text=True, timeout=120, env={**os.environ, "VEGIDX_DEVICE": "cpu"})
    assert result.returncode == 0, result.stderr
    cog = tmp_path / "T33UUP_20240612_ndvi_cog.tif"
    assert gdal.Open(str(cog)).GetMetadata("IMAGE_STRUCTURE").get("LAYOUT") == "COG"
    assert_bits_equal(read_band(cog), expected_ndvi(red, nir, 0.0001, -0.1))
    assert (tmp_path / "T33UUP_20240612_ndvi.png").exists()
    assert_bits_equal(read_band(tmp_path / "scene_ndvi.tif"), reference_ndvi(bands[2], bands[3]))
