"""Real scenes in: red and NIR from one stacked file or from two files, with
scale and offset, and nodata, mask bands and alpha as NaN."""
import itertools
import os

import numpy as np
import pytest
from osgeo import gdal, osr

import vegidx
from conftest import assert_bits_equal, engine_run, read_band, reference_ndvi
from vegidx_cli.engine import EngineMask

HEIGHT, WIDTH = 9, 7
GEOTRANSFORM = (300000, 10, 0, 5000000, 0, -10)

# Pixels that each band marks invalid, (row, column).
RED_INVALID = [(0, 0), (4, 3)]
NIR_INVALID = [(1, 1), (4, 3), (8, 6)]


def utm33():
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    return srs.ExportToWkt()


@pytest.fixture(scope="module")
def values():
    rng = np.random.default_rng(10)
    red = rng.integers(1, 6000, (HEIGHT, WIDTH)).astype(np.uint16)
    nir = rng.integers(1, 6000, (HEIGHT, WIDTH)).astype(np.uint16)
    # Values an offset pushes below zero, and a pair whose sum is zero after it.
    red[2, 2], nir[2, 2] = 900, 1100
    return red, nir


# Per band: (scale, offset) stored in its metadata.
METADATA = {"red": (2e-4, -0.1), "nir": (1e-4, -0.05)}
EXPLICIT = (1e-4, -0.1)


def write_bands(path, bands, marking, names, driver="GTiff"):
    """Writes `bands` (UInt16 arrays) to one file, marking invalid pixels as
    `marking` says: "nodata" (value 0), "mask" (a per-dataset mask band) or
    "alpha" (an extra alpha band); stores each band's scale and offset."""
    count = len(bands) + (marking == "alpha")
    memory = gdal.GetDriverByName("MEM").Create("", WIDTH, HEIGHT, count, gdal.GDT_UInt16)
    memory.SetGeoTransform(GEOTRANSFORM)
    memory.SetProjection(utm33())
    valid = np.ones((HEIGHT, WIDTH), bool)
    for name in names:
        for row, column in (RED_INVALID if name == "red" else NIR_INVALID):
            valid[row, column] = False
    for number, (values, name) in enumerate(zip(bands, names), start=1):
        band = memory.GetRasterBand(number)
        values = values.copy()
        if marking == "nodata":
            for row, column in (RED_INVALID if name == "red" else NIR_INVALID):
                values[row, column] = 0
            band.SetNoDataValue(0)
        band.WriteArray(values)
        band.SetScale(METADATA[name][0])
        band.SetOffset(METADATA[name][1])
    options = []
    if marking == "alpha":
        alpha = memory.GetRasterBand(count)
        alpha.SetColorInterpretation(gdal.GCI_AlphaBand)
        alpha.WriteArray(np.where(valid, 65535, 0).astype(np.uint16))
    if marking == "mask":
        memory.CreateMaskBand(gdal.GMF_PER_DATASET)
        memory.GetRasterBand(1).GetMaskBand().WriteArray(np.where(valid, 255, 0).astype(np.uint8))
    if driver == "JP2OpenJPEG":
        options = ["REVERSIBLE=YES", "QUALITY=100"]
    gdal.GetDriverByName(driver).CreateCopy(str(path), memory, options=options)
    return str(path)


def expected(values, marking, scaling):
    red, nir = (band.astype(np.float64) for band in values)
    if scaling == "explicit":
        red, nir = (band * EXPLICIT[0] + EXPLICIT[1] for band in (red, nir))
    elif scaling == "metadata":
        red = red * METADATA["red"][0] + METADATA["red"][1]
        nir = nir * METADATA["nir"][0] + METADATA["nir"][1]
    result = reference_ndvi(red.astype(np.float32), nir.astype(np.float32))
    if marking is not None:
        for row, column in RED_INVALID + NIR_INVALID:
            result[row, column] = np.nan
    return result


def assert_ndvi(actual, wanted):
    assert np.array_equal(np.isnan(actual), np.isnan(wanted))
    valid = ~np.isnan(wanted)
    assert_bits_equal(actual[valid], wanted[valid])


SCALINGS = {None: {},
            "explicit": {"radiometry": "explicit", "scale": EXPLICIT[0], "offset": EXPLICIT[1]},
            "metadata": {"radiometry": "band_metadata"}}


@pytest.mark.parametrize("files, marking, scaling", list(itertools.product(
    ["one", "two"], [None, "nodata", "mask", "alpha"], [None, "explicit", "metadata"])))
def test_scene_table(tmp_path, values, files, marking, scaling):
    red, nir = values
    if files == "one":
        red_file = nir_file = write_bands(tmp_path / "stack.tif", [red, nir], marking,
                                          ["red", "nir"])
        bands = (1, 2)
    else:
        red_file = write_bands(tmp_path / "B04.tif", [red], marking, ["red"])
        nir_file = write_bands(tmp_path / "B08.tif", [nir], marking, ["nir"])
        bands = (1, 1)
    output = tmp_path / "ndvi.tif"
    engine_run(red_file, nir_file, str(output), *bands, mask=True, verbose=False,
               announce=False, **SCALINGS[scaling])
    wanted = expected(values, marking, scaling)
    assert_ndvi(read_band(output), wanted)
    dataset = gdal.Open(str(output))
    nodata = dataset.GetRasterBand(1).GetNoDataValue()
    assert (nodata is not None and np.isnan(nodata)) == (marking is not None)
    assert dataset.GetGeoTransform() == GEOTRANSFORM


def test_without_mask_every_pixel_is_computed(tmp_path, values):
    red, nir = values
    stack = write_bands(tmp_path / "stack.tif", [red, nir], "nodata", ["red", "nir"])
    engine_run(stack, stack, str(tmp_path / "out.tif"), 1, 2, mask=False, verbose=False)
    stored = [read_band(stack, number) for number in (1, 2)]
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(*stored))
    assert gdal.Open(str(tmp_path / "out.tif")).GetRasterBand(1).GetNoDataValue() is None


def test_mask_on_an_unmasked_scene_is_the_plain_ndvi(tmp_path, values):
    stack = write_bands(tmp_path / "stack.tif", list(values), None, ["red", "nir"])
    vegidx.ndvi(stack, str(tmp_path / "plain.tif"), 1, 2, verbose=False)
    engine_run(stack, stack, str(tmp_path / "masked.tif"), 1, 2, mask=True, verbose=False)
    assert_bits_equal(read_band(tmp_path / "masked.tif"), read_band(tmp_path / "plain.tif"))


@pytest.mark.parametrize("band_type, nodata, stored", [
    (gdal.GDT_Float32, float("nan"), np.float32("nan")),
    (gdal.GDT_Float32, -9999.0, np.float32(-9999)),
    (gdal.GDT_Int32, 2**31 - 1, 2**31 - 1),       # not exact in float32
    (gdal.GDT_Float64, 0.1, 0.1),                 # compared in float64, not float32
    (gdal.GDT_Byte, 300.0, None),                 # a value Byte cannot hold marks nothing
])
def test_nodata_is_compared_in_the_bands_type(tmp_path, band_type, nodata, stored):
    dtype = {gdal.GDT_Float32: np.float32, gdal.GDT_Int32: np.int32,
             gdal.GDT_Float64: np.float64, gdal.GDT_Byte: np.uint8}[band_type]
    red = np.full((2, 3), 20, dtype)
    nir = np.full((2, 3), 60, dtype)
    if stored is not None:
        red[0, 1] = stored
    if band_type == gdal.GDT_Int32:
        nir[1, 2] = 2**31 - 2  # one below nodata: valid
    dataset = gdal.GetDriverByName("GTiff").Create(str(tmp_path / "in.tif"), 3, 2, 2, band_type)
    for number, data in ((1, red), (2, nir)):
        dataset.GetRasterBand(number).WriteArray(data)
        dataset.GetRasterBand(number).SetNoDataValue(nodata)
    dataset = None
    engine_run(str(tmp_path / "in.tif"), str(tmp_path / "in.tif"), str(tmp_path / "out.tif"),
               1, 2, mask=True, verbose=False)
    result = read_band(tmp_path / "out.tif")
    assert np.isnan(result[0, 1]) == (stored is not None)
    assert not np.isnan(result[1, 2])
    assert np.isnan(result).sum() == (stored is not None)


def test_jpeg2000_bands(tmp_path, values):
    if gdal.GetDriverByName("JP2OpenJPEG") is None:
        pytest.skip("GDAL has no JPEG2000 driver here")
    red_file = write_bands(tmp_path / "B04.jp2", [values[0]], "nodata", ["red"],
                           driver="JP2OpenJPEG")
    nir_file = write_bands(tmp_path / "B08.jp2", [values[1]], "nodata", ["nir"],
                           driver="JP2OpenJPEG")
    engine_run(red_file, nir_file, str(tmp_path / "ndvi.tif"), 1, 1, mask=True,
               radiometry="band_metadata", verbose=False)
    assert_ndvi(read_band(tmp_path / "ndvi.tif"), expected(values, "nodata", "metadata"))


def mismatched(tmp_path, what):
    """A NIR file that differs from the red one in `what`."""
    size = (WIDTH + 1, HEIGHT) if what == "size" else (WIDTH, HEIGHT)
    dataset = gdal.GetDriverByName("GTiff").Create(str(tmp_path / "B08.tif"), *size, 1,
                                                   gdal.GDT_UInt16)
    transform = list(GEOTRANSFORM)
    if what == "geotransform":
        transform[0] += 10
    dataset.SetGeoTransform(transform)
    if what == "crs":
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(32632)
        dataset.SetProjection(srs.ExportToWkt())
    else:
        dataset.SetProjection(utm33())
    dataset = None
    return str(tmp_path / "B08.tif")


@pytest.mark.parametrize("what, message", [
    ("size", "differ in size: 7x9 and 8x9 pixels"),
    ("geotransform", "differ in geotransform: (300000, 10, 0, 5000000, 0, -10) and (300010"),
    ("crs", "differ in coordinate reference system: EPSG:32633 and EPSG:32632"),
])
def test_grids_that_differ_are_refused(tmp_path, values, what, message):
    red_file = write_bands(tmp_path / "B04.tif", [values[0]], None, ["red"])
    nir_file = mismatched(tmp_path, what)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        engine_run(red_file, nir_file, str(tmp_path / "ndvi.tif"), 1, 1)
    assert sorted(os.listdir(tmp_path)) == ["B04.tif", "B08.tif"]


@pytest.mark.parametrize("arguments, message", [
    ({"scale": 2.0, "radiometry": "band_metadata"}, "cannot be combined"),
    ({"device": "gpu"}, "device must be"),
    ({"threads": 0}, "threads must be at least 1"),
    ({"format": "PNG"}, "format must be"),
    ({"data_type": "Byte"}, "data_type must be"),
    ({"radiometry": "scaled"}, "radiometry must be 'as_stored', 'explicit' or 'band_metadata'"),
    ({"nir_scale": 2.0}, "the nir band's scale and offset apply only with explicit radiometry"),
    ({"cloud_mask": EngineMask("pixels", "SCL.tif", [1])}, "kind must be 'classes' or 'bits'"),
    ({"cloud_mask": EngineMask("classes", "", [8])}, "mask_classes and mask_bits need a mask_file"),
    ({"cloud_mask": EngineMask("classes", "SCL.tif", [8, -1])}, "mask class -1 is out of range"),
    ({"cloud_mask": EngineMask("bits", "QA.tif", [3, 64])}, "mask bit 64 is out of range"),
    ({"temporary_token": "a/b"}, "temporary_token must be 1 to 16 ASCII letters and digits"),
])
def test_option_errors(tmp_path, values, arguments, message):
    stack = write_bands(tmp_path / "stack.tif", list(values), None, ["red", "nir"])
    with pytest.raises(ValueError, match=message):
        engine_run(stack, stack, str(tmp_path / "out.tif"), 1, 2, **arguments)
    assert sorted(os.listdir(tmp_path)) == ["stack.tif"]


@pytest.mark.parametrize("names, mask_file, message", [
    (["red"], "", "the request has no band named 'nir'"),
    (["red", "nir", "red"], "", "the request names the band 'red' twice"),
    (["red", "nir"], "SCL.tif", "mask_file needs mask_classes or mask_bits"),
])
def test_requests_the_engine_refuses(tmp_path, values, names, mask_file, message):
    # Requests vegidx_cli never makes, built from the module's own classes.
    stack = write_bands(tmp_path / "stack.tif", list(values), None, ["red", "nir"])
    request = vegidx._Request()
    bands = [vegidx._Band() for _ in names]
    for number, (band, name) in enumerate(zip(bands, names), start=1):
        band.name, band.file, band.band = name, stack, min(number, 2)
    request.bands = bands
    request.cloud_mask.file = mask_file
    request.output.file = str(tmp_path / "out.tif")
    with pytest.raises(ValueError, match=message):
        vegidx._run(request)
    assert sorted(os.listdir(tmp_path)) == ["stack.tif"]
