"""Row chunks, progress, data types and georeferencing of the output."""
import os

import numpy as np
import pytest
from osgeo import gdal, osr

import vegidx
from conftest import HEADER, PROGRESS, assert_bits_equal, read_band, reference_ndvi, write_raster


def scene(height, width, seed=0):
    rng = np.random.default_rng(seed)
    red = rng.uniform(0, 10000, (height, width)).astype(np.float32)
    nir = rng.uniform(0, 10000, (height, width)).astype(np.float32)
    return red, nir


@pytest.mark.parametrize("height, chunk_size", [
    (512, 256),     # a multiple of the chunk height
    (1000, 256),    # a short last chunk of 232 rows
    (100, 256),     # one chunk, taller than the raster
    (100, 100),     # one chunk, exactly the raster
    (9, 1),         # one row per chunk
    (50, 7),        # short last chunk after stale buffer contents
])
def test_chunking_gives_the_same_bits(tmp_path, backend, height, chunk_size):
    red, nir = scene(height, 13)
    source = write_raster(tmp_path / "in.tif", [np.zeros_like(red), red, nir])
    output = tmp_path / "out.tif"
    assert vegidx.ndvi(source, str(output), 2, 3, chunk_size=chunk_size, verbose=False) is None
    assert_bits_equal(read_band(output), reference_ndvi(red, nir))


@pytest.mark.parametrize("height, chunk_size", [(1000, 256), (512, 256), (100, 256), (9, 1)])
def test_progress_runs_from_zero_to_done(tmp_path, capfd, height, chunk_size):
    source = write_raster(tmp_path / "in.tif", scene(height, 4))
    vegidx.ndvi(source, str(tmp_path / "out.tif"), 1, 2, chunk_size=chunk_size)
    assert capfd.readouterr().out == HEADER + PROGRESS


def test_each_call_makes_a_complete_progress_run(tmp_path, capfd):
    source = write_raster(tmp_path / "in.tif", scene(10, 4))
    for _ in range(2):
        vegidx.ndvi(source, str(tmp_path / "out.tif"), 1, 2, chunk_size=3)
    assert capfd.readouterr().out == (HEADER + PROGRESS) * 2


def test_a_call_after_one_that_failed_midway_shows_a_whole_bar(tmp_path, capfd):
    source = write_raster(tmp_path / "in.tif", scene(1000, 4))
    broken = tmp_path / "broken.tif"
    broken.write_bytes(open(source, "rb").read()[:os.path.getsize(source) * 2 // 3])
    with pytest.raises(RuntimeError, match="failed to read"):
        vegidx.ndvi(str(broken), str(tmp_path / "out.tif"), 1, 2, chunk_size=50)
    interrupted = capfd.readouterr().out
    assert interrupted.startswith(HEADER + "0...10") and "done" not in interrupted
    vegidx.ndvi(source, str(tmp_path / "out.tif"), 1, 2, chunk_size=50)
    assert capfd.readouterr().out == HEADER + PROGRESS


@pytest.mark.parametrize("verbose", [False, None, 0])
def test_quiet_call_prints_only_the_header(tmp_path, capfd, verbose):
    source = write_raster(tmp_path / "in.tif", scene(10, 4))
    vegidx.ndvi(source, str(tmp_path / "out.tif"), 1, 2, 4, verbose)
    assert capfd.readouterr().out == HEADER


@pytest.mark.parametrize("dtype, numpy_type, low, high", [
    (gdal.GDT_Byte, np.uint8, 0, 255),
    (gdal.GDT_UInt16, np.uint16, 0, 65535),
    (gdal.GDT_Int16, np.int16, -32768, 32767),
    (gdal.GDT_Int32, np.int32, -2**31, 2**31 - 1),   # not all exact in float32
    (gdal.GDT_Float64, np.float64, -1e6, 1e6),
])
def test_input_types_arrive_as_float32(tmp_path, dtype, numpy_type, low, high):
    rng = np.random.default_rng(3)
    red, nir = (rng.uniform(low, high, (20, 11)).astype(numpy_type) for _ in range(2))
    source = write_raster(tmp_path / "in.tif", [red, nir], dtype=dtype)
    vegidx.ndvi(source, str(tmp_path / "out.tif"), 1, 2, chunk_size=6, verbose=False)
    output = gdal.Open(str(tmp_path / "out.tif"))
    assert output.RasterCount == 1
    assert output.GetRasterBand(1).DataType == gdal.GDT_Float32
    assert_bits_equal(output.GetRasterBand(1).ReadAsArray(),
                      reference_ndvi(red.astype(np.float32), nir.astype(np.float32)))


def test_same_band_as_red_and_nir(tmp_path):
    red, _ = scene(8, 8)
    source = write_raster(tmp_path / "in.tif", [red])
    vegidx.ndvi(source, str(tmp_path / "out.tif"), 1, 1, verbose=False)
    assert_bits_equal(read_band(tmp_path / "out.tif"), np.zeros_like(red))


def test_output_keeps_size_geotransform_and_projection(tmp_path):
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    geotransform = (500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0)
    red, nir = scene(30, 17)
    source = write_raster(tmp_path / "in.tif", [red, nir], dtype=gdal.GDT_UInt16,
                          geotransform=geotransform, projection=srs.ExportToWkt())
    vegidx.ndvi(source, str(tmp_path / "out.tif"), 1, 2, verbose=False)
    output = gdal.Open(str(tmp_path / "out.tif"))
    assert (output.RasterXSize, output.RasterYSize) == (17, 30)
    assert output.GetDriver().ShortName == "GTiff"
    assert output.GetGeoTransform() == geotransform
    assert output.GetSpatialRef().IsSame(srs)
    assert output.GetRasterBand(1).GetNoDataValue() is None


def test_input_without_georeferencing(tmp_path):
    source = write_raster(tmp_path / "in.tif", scene(5, 5))
    vegidx.ndvi(source, str(tmp_path / "out.tif"), 1, 2, verbose=False)
    output = gdal.Open(str(tmp_path / "out.tif"))
    assert output.GetGeoTransform() == (0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
    assert output.GetProjection() == ""


def test_other_input_formats_and_vsimem(tmp_path):
    red, nir = scene(12, 9)
    memory = gdal.GetDriverByName("MEM").Create("", 9, 12, 2, gdal.GDT_Float32)
    memory.GetRasterBand(1).WriteArray(red)
    memory.GetRasterBand(2).WriteArray(nir)
    gdal.GetDriverByName("ENVI").CreateCopy(str(tmp_path / "scene.bin"), memory)
    vegidx.ndvi(str(tmp_path / "scene.bin"), "/vsimem/ndvi.tif", 1, 2, verbose=False)
    try:
        assert_bits_equal(read_band("/vsimem/ndvi.tif"), reference_ndvi(red, nir))
    finally:
        gdal.Unlink("/vsimem/ndvi.tif")


def test_existing_output_is_replaced(tmp_path):
    source = write_raster(tmp_path / "in.tif", scene(6, 6))
    output = tmp_path / "out.tif"
    output.write_bytes(b"old contents")
    vegidx.ndvi(source, str(output), 1, 2, verbose=False)
    assert read_band(output).shape == (6, 6)
