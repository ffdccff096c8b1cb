"""The engine's scene source through vegidx._run: cloud masks (classes and
bits, undilated no-data, dilation across chunk boundaries, coarser and
unaligned grids), per-band calibration, product nodata, the guard on suspect
red values, and the provenance metadata."""
import warnings

import numpy as np
import pytest
from osgeo import gdal, osr

import vegidx
from conftest import (assert_bits_equal, engine_run, quantised, read_band, reference_ndvi,
                      write_raster)
from vegidx_cli.engine import EngineMask, SuspectValues

WIDTH, HEIGHT = 23, 19  # odd: the last 20 m row and column cover one 10 m pixel
ORIGIN_X, ORIGIN_Y = 500000.0, 6000000.0
BANDS_GRID = (ORIGIN_X, 10.0, 0.0, ORIGIN_Y, 0.0, -10.0)
SCL_GRID = (ORIGIN_X, 20.0, 0.0, ORIGIN_Y, 0.0, -20.0)


def utm(zone):
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32600 + zone)
    return srs.ExportToWkt()


UTM33 = utm(33)
rng = np.random.default_rng(7)
RED = rng.integers(1, 4000, (HEIGHT, WIDTH)).astype(np.uint16)
NIR = rng.integers(1, 6000, (HEIGHT, WIDTH)).astype(np.uint16)
# SCL classes on the 20 m grid: mostly vegetation (4), a few clouds (8, 9),
# shadows (3), a no-data corner (0) and water (6).
SCL = rng.choice([4, 4, 4, 4, 4, 5, 6, 3, 8, 9], size=((HEIGHT + 1) // 2, (WIDTH + 1) // 2))
SCL[0, 0] = 0
SCL[-1, 3] = 0
SCL = SCL.astype(np.uint8)
SCL_CLASSES = [0, 3, 8, 9]
# A Landsat-like QA band on the bands' own grid: bit 0 fill, bit 3 cloud,
# bit 4 shadow, bit 6 clear.
QA = np.where(rng.random((HEIGHT, WIDTH)) < 0.06, 1 << 3, 1 << 6)
QA[rng.random((HEIGHT, WIDTH)) < 0.03] |= 1 << 4
QA[:, 0] = 1
QA = QA.astype(np.uint16)


@pytest.fixture
def scene(tmp_path):
    red = write_raster(tmp_path / "B04.tif", [RED], dtype=gdal.GDT_UInt16,
                       geotransform=BANDS_GRID, projection=UTM33)
    nir = write_raster(tmp_path / "B08.tif", [NIR], dtype=gdal.GDT_UInt16,
                       geotransform=BANDS_GRID, projection=UTM33)
    scl = write_raster(tmp_path / "SCL.tif", [SCL], dtype=gdal.GDT_Byte, geotransform=SCL_GRID,
                       projection=UTM33)
    qa = write_raster(tmp_path / "QA.tif", [QA], dtype=gdal.GDT_UInt16, geotransform=BANDS_GRID,
                      projection=UTM33)
    return {"red": red, "nir": nir, "scl": scl, "qa": qa, "dir": tmp_path}


def run(scene, output, **options):
    options = {"verbose": False, "announce": False, "device": "cpu", **options}
    engine_run(scene["red"], scene["nir"], str(output), 1, 1, **options)


def dilated(cloud, reach):
    """Cloud pixels grown into the (2 reach + 1)² square around each."""
    if reach == 0:
        return cloud
    padded = np.pad(cloud, reach)
    grown = np.zeros_like(cloud)
    for dy in range(2 * reach + 1):
        for dx in range(2 * reach + 1):
            grown |= padded[dy:dy + cloud.shape[0], dx:dx + cloud.shape[1]]
    return grown


def expected_ndvi(masked, red=RED, nir=NIR):
    red = np.where(masked, np.nan, red.astype(np.float32))
    nir = np.where(masked, np.nan, nir.astype(np.float32))
    return reference_ndvi(red, nir)


def scl_masked(reach, undilated=(0,)):
    on_bands = np.repeat(np.repeat(SCL, 2, axis=0), 2, axis=1)[:HEIGHT, :WIDTH]
    nodata = np.isin(on_bands, [c for c in SCL_CLASSES if c in undilated])
    cloud = np.isin(on_bands, [c for c in SCL_CLASSES if c not in undilated])
    return nodata | dilated(cloud, reach)


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("chunk_size", [1, 3, 7, 256])
@pytest.mark.parametrize("dilate", [0, 1, 2])
def test_scl_classes_on_a_coarser_grid(scene, tmp_path, dilate, chunk_size, threads):
    output = tmp_path / "out.tif"
    run(scene, output, chunk_size=chunk_size, threads=threads,
        cloud_mask=EngineMask("classes", scene["scl"], SCL_CLASSES, undilated=[0],
                              dilate=dilate))
    assert_bits_equal(read_band(output), expected_ndvi(scl_masked(dilate)))


def test_no_data_classes_are_not_dilated_but_clouds_are(scene, tmp_path):
    # The same call with class 0 dilated differs exactly around the no-data
    # pixels: the reference shows the rule is not vacuous.
    output = tmp_path / "out.tif"
    run(scene, output, chunk_size=4,
        cloud_mask=EngineMask("classes", scene["scl"], SCL_CLASSES, undilated=[0], dilate=2))
    result = np.isnan(read_band(output))
    assert (result == scl_masked(2)).all()
    assert (result != scl_masked(2, undilated=())).any()


@pytest.mark.parametrize("chunk_size, threads", [(1, 1), (4, 2), (5, 3), (64, 2)])
@pytest.mark.parametrize("dilate", [0, 1])
@pytest.mark.parametrize("dtype", [gdal.GDT_UInt16, gdal.GDT_UInt32])
def test_qa_bits(scene, tmp_path, dtype, dilate, chunk_size, threads):
    qa = scene["qa"]
    if dtype != gdal.GDT_UInt16:
        qa = write_raster(tmp_path / "QA32.tif", [QA], dtype=dtype, geotransform=BANDS_GRID,
                          projection=UTM33)
    output = tmp_path / "out.tif"
    run(scene, output, chunk_size=chunk_size, threads=threads,
        cloud_mask=EngineMask("bits", qa, [0, 3, 4], undilated=[0], dilate=dilate))
    nodata = (QA & 1) != 0
    cloud = (QA & ((1 << 3) | (1 << 4))) != 0
    assert_bits_equal(read_band(output), expected_ndvi(nodata | dilated(cloud, dilate)))


@pytest.mark.parametrize("compress", ["DEFLATE", "LZW"])
def test_mask_over_a_compressed_stack(tmp_path, compress):
    # A stack that vegidx decodes itself: the mask still lands on its rows.
    stack = write_raster(tmp_path / "stack.tif", [RED, NIR], dtype=gdal.GDT_UInt16,
                         geotransform=BANDS_GRID, projection=UTM33,
                         options=[f"COMPRESS={compress}", "BLOCKYSIZE=4"])
    scl = write_raster(tmp_path / "SCL.tif", [SCL], dtype=gdal.GDT_Byte, geotransform=SCL_GRID,
                       projection=UTM33)
    assert vegidx._direct_refusal(stack, 1, 2) == ""
    output = tmp_path / "out.tif"
    engine_run(stack, stack, str(output), 1, 2, verbose=False, announce=False, device="cpu",
               chunk_size=3, threads=2,
               cloud_mask=EngineMask("classes", scl, SCL_CLASSES, undilated=[0], dilate=2))
    assert_bits_equal(read_band(output), expected_ndvi(scl_masked(2)))


@pytest.mark.parametrize("dtype", [gdal.GDT_Byte, gdal.GDT_Int16, gdal.GDT_Float32])
def test_mask_band_other_than_the_first(scene, tmp_path, dtype):
    mask = write_raster(tmp_path / "two.tif", [np.zeros_like(SCL), SCL], dtype=dtype,
                        geotransform=SCL_GRID, projection=UTM33)
    output = tmp_path / "out.tif"
    run(scene, output, chunk_size=5,
        cloud_mask=EngineMask("classes", mask, SCL_CLASSES, band=2, undilated=[0], dilate=1))
    assert_bits_equal(read_band(output), expected_ndvi(scl_masked(1)))


@pytest.mark.parametrize("chunk_size, threads", [(1, 1), (5, 2), (256, 3)])
def test_mask_on_an_unaligned_grid_is_resampled_by_nearest_neighbour(scene, tmp_path,
                                                                    chunk_size, threads):
    # 15 m pixels from an origin 7 m off, reaching past the bands on every
    # side: GDAL's nearest neighbour onto the bands' grid.
    grid = (ORIGIN_X - 7.0, 15.0, 0.0, ORIGIN_Y + 4.0, 0.0, -15.0)
    classes = rng.choice([4, 4, 4, 8, 9, 0], size=(13, 16)).astype(np.uint8)
    mask = write_raster(tmp_path / "mask.tif", [classes], dtype=gdal.GDT_Byte, geotransform=grid,
                        projection=UTM33)
    output = tmp_path / "out.tif"
    run(scene, output, chunk_size=chunk_size, threads=threads,
        cloud_mask=EngineMask("classes", mask, [0, 8, 9], undilated=[0], dilate=1))
    bounds = (ORIGIN_X, ORIGIN_Y - 10.0 * HEIGHT, ORIGIN_X + 10.0 * WIDTH, ORIGIN_Y)
    reference = gdal.Warp("", mask, format="MEM", outputBounds=bounds, width=WIDTH,
                          height=HEIGHT, resampleAlg="near")
    warped = reference.GetRasterBand(1).ReadAsArray()
    reference = None
    expected = np.isin(warped, [0]) | dilated(np.isin(warped, [8, 9]), 1)
    assert_bits_equal(read_band(output), expected_ndvi(expected))


def test_mask_file_that_will_not_open(scene, tmp_path):
    output = tmp_path / "out.tif"
    missing = str(tmp_path / "no_such_SCL.tif")
    with pytest.raises(FileNotFoundError, match="cannot open the cloud mask") as raised:
        run(scene, output, cloud_mask=EngineMask("classes", missing, [8]))
    assert raised.value.filename == missing
    not_a_raster = tmp_path / "SCL.txt"
    not_a_raster.write_text("clouds\n")
    with pytest.raises(OSError, match=r"cannot open the cloud mask '.*SCL\.txt'"):
        run(scene, output, cloud_mask=EngineMask("classes", str(not_a_raster), [8]))
    assert not output.exists()


@pytest.mark.parametrize("grid, projection, words", [
    (SCL_GRID, utm(34), "coordinate reference system: EPSG:32634 and EPSG:32633"),
    ((ORIGIN_X + 1e5, 20.0, 0.0, ORIGIN_Y, 0.0, -20.0), UTM33, "do not overlap"),
])
def test_mask_that_cannot_be_matched(scene, tmp_path, grid, projection, words):
    mask = write_raster(tmp_path / "mask.tif", [SCL], dtype=gdal.GDT_Byte, geotransform=grid,
                        projection=projection)
    output = tmp_path / "out.tif"
    with pytest.raises(ValueError) as raised:
        run(scene, output, cloud_mask=EngineMask("classes", mask, [8]))
    message = str(raised.value)
    assert words in message and mask in message and scene["red"] in message
    assert not output.exists()


@pytest.mark.parametrize("dilate", [-1, 101])
def test_dilation_out_of_range(scene, tmp_path, dilate):
    mask = write_raster(tmp_path / "mask.tif", [SCL], dtype=gdal.GDT_Byte, geotransform=SCL_GRID,
                        projection=UTM33)
    with pytest.raises(ValueError, match=f"mask_dilate must be from 0 to 100 pixels, not {dilate}"):
        run(scene, tmp_path / "out.tif", cloud_mask=EngineMask("classes", mask, [8], dilate=dilate))


def test_unreadable_mask_rows(scene, tmp_path):
    # A mask in compressed strips of two rows, the fourth strip garbage: the
    # chunk of output rows 12 to 15 needs it.
    mask = write_raster(tmp_path / "mask.tif", [SCL], dtype=gdal.GDT_Byte, geotransform=SCL_GRID,
                        projection=UTM33, options=["BLOCKYSIZE=2", "COMPRESS=DEFLATE"])
    dataset = gdal.Open(mask)
    offset = int(dataset.GetRasterBand(1).GetMetadataItem("BLOCK_OFFSET_0_3", "TIFF"))
    dataset = None
    with open(mask, "r+b") as file:
        file.seek(offset)
        file.write(b"\xff" * 8)
    output = tmp_path / "out.tif"
    message = r"failed to read rows 6 to 7 of the cloud mask '.*mask\.tif'"
    with pytest.raises(RuntimeError, match=message):
        run(scene, output, chunk_size=4, threads=2, cloud_mask=EngineMask("classes", mask, [8]))
    assert not output.exists()


def scaled(values, scale, offset):
    return (values.astype(np.float64) * scale + offset).astype(np.float32)


def test_per_band_calibration(scene, tmp_path):
    output = tmp_path / "out.tif"
    run(scene, output, chunk_size=5, radiometry="explicit", scale=0.0001, offset=-0.1,
        nir_scale=0.0002, nir_offset=0.05)
    assert_bits_equal(read_band(output),
                      reference_ndvi(scaled(RED, 0.0001, -0.1), scaled(NIR, 0.0002, 0.05)))


def test_nir_scale_alone_keeps_the_shared_offset(scene, tmp_path):
    output = tmp_path / "out.tif"
    run(scene, output, radiometry="explicit", scale=0.0001, offset=-0.1, nir_scale=0.0002)
    assert_bits_equal(read_band(output),
                      reference_ndvi(scaled(RED, 0.0001, -0.1), scaled(NIR, 0.0002, -0.1)))


@pytest.mark.parametrize("dtype, declared, red_nodata, stored, marked", [
    # The product's value replaces the file's own.
    (gdal.GDT_UInt16, 5, 0, [0, 5], [True, False]),
    # Applied where the file declares none.
    (gdal.GDT_UInt16, None, 7, [7, 8], [True, False]),
    # Compared in the stored type: float32(0.1) is the stored 0.1.
    (gdal.GDT_Float32, None, 0.1, [np.float32(0.1), 0.2], [True, False]),
    # A value the type cannot hold marks nothing.
    (gdal.GDT_Byte, None, 300, [44, 255], [False, False]),
])
def test_product_nodata(tmp_path, dtype, declared, red_nodata, stored, marked):
    red = np.full((3, 4), 9, dtype=np.float64)
    red[0, :2] = stored
    nir = np.full((3, 4), 20, dtype=np.float64)
    nir[2, 3] = 65535
    red_file = write_raster(tmp_path / "red.tif", [red], dtype=dtype)
    if declared is not None:
        dataset = gdal.Open(red_file, gdal.GA_Update)
        dataset.GetRasterBand(1).SetNoDataValue(declared)
        dataset = None
    nir_file = write_raster(tmp_path / "nir.tif", [nir], dtype=gdal.GDT_UInt16)
    files = {"red": red_file, "nir": nir_file}
    output = tmp_path / "out.tif"
    run(files, output, mask=True, red_nodata=red_nodata, nir_nodata=65535)
    red_values = gdal.Open(red_file).ReadAsArray().astype(np.float32)
    masked = np.zeros(red.shape, dtype=bool)
    masked[0, :2] = marked
    masked[2, 3] = True
    assert_bits_equal(read_band(output),
                      reference_ndvi(np.where(masked, np.nan, red_values),
                                     np.where(masked, np.nan, nir.astype(np.float32))))
    assert np.isnan(gdal.Open(str(output)).GetRasterBand(1).GetNoDataValue())
    # Without mask=True, nodata values are computed like any other.
    run(files, tmp_path / "plain.tif", red_nodata=red_nodata, nir_nodata=65535)
    assert_bits_equal(read_band(tmp_path / "plain.tif"),
                      reference_ndvi(red_values, nir.astype(np.float32)))


def suspect_scene(tmp_path):
    red = rng.integers(1000, 4000, (40, 30)).astype(np.uint16)
    red[rng.random(red.shape) < 0.2] = rng.integers(1, 999)
    red[5, :] = 0  # nodata: not counted
    nir = np.full(red.shape, 3000, dtype=np.uint16)
    files = {"red": write_raster(tmp_path / "red.tif", [red], dtype=gdal.GDT_UInt16),
             "nir": write_raster(tmp_path / "nir.tif", [nir], dtype=gdal.GDT_UInt16)}
    valid = red[red != 0]
    share = np.count_nonzero((valid >= 1) & (valid <= 999)) / valid.size
    return files, f"{share * 100:.1f} % of {valid.size:,} valid red values read are between 1 and 999"


GUARD = {"radiometry": "explicit", "scale": 0.0001, "offset": -0.1, "mask": True,
         "red_nodata": 0, "nir_nodata": 0, "suspect_red": SuspectValues(1, 999, 0.05)}
STRICT_GUARD = {**GUARD, "suspect_red": SuspectValues(1, 999, 0.05, strict=True)}


@pytest.mark.parametrize("chunk_size, threads", [(1, 1), (7, 2), (256, 3)])
def test_suspect_red_values_warn_once_with_the_figures(tmp_path, chunk_size, threads):
    files, figures = suspect_scene(tmp_path)
    output = tmp_path / "out.tif"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run(files, output, chunk_size=chunk_size, threads=threads, **GUARD)
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert messages == [figures + ": with offset -0.1 they are negative reflectance; "
                        "the offset was probably applied already"]
    assert output.exists()


@pytest.mark.parametrize("chunk_size, threads", [(5, 1), (256, 2)])
def test_the_guard_looks_at_the_first_million_valid_values(tmp_path, chunk_size, threads):
    # 2**20 valid values and more: the figures are those of the first 2**20
    # in row order, wherever a chunk ends.
    red = rng.integers(1000, 4000, (1100, 1024)).astype(np.uint16)
    red[:1030][rng.random((1030, 1024)) < 0.1] = 500
    red[3, :] = 0
    files = {"red": write_raster(tmp_path / "red.tif", [red], dtype=gdal.GDT_UInt16),
             "nir": write_raster(tmp_path / "nir.tif", [red], dtype=gdal.GDT_UInt16)}
    sample = red[red != 0][:2**20]
    share = np.count_nonzero(sample == 500) / sample.size
    with pytest.raises(ValueError, match=f"^{share * 100:.1f} % of 1,048,576 valid red values"):
        run(files, tmp_path / "out.tif", chunk_size=chunk_size, threads=threads,
            **STRICT_GUARD)


@pytest.mark.parametrize("chunk_size", [1, 256])
def test_strict_suspect_red_values_fail_before_anything_is_written(tmp_path, chunk_size):
    files, figures = suspect_scene(tmp_path)
    output = tmp_path / "out.tif"
    with pytest.raises(ValueError, match=figures):
        run(files, output, chunk_size=chunk_size, threads=2, **STRICT_GUARD)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["nir.tif", "red.tif"]


def test_a_small_share_of_suspect_values_passes(tmp_path):
    files, _ = suspect_scene(tmp_path)
    output = tmp_path / "out.tif"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run(files, output, **{**GUARD, "suspect_red": SuspectValues(1, 999, 0.5, strict=True)})
    assert output.exists()


def metadata_of(path):
    return gdal.Open(str(path)).GetMetadata()


@pytest.mark.parametrize("options", [
    {},
    {"format": "COG"},
    {"data_type": "Int16"},
    {"format": "COG", "data_type": "Int16", "threads": 2, "chunk_size": 3},
])
def test_provenance_and_masked_fraction(scene, tmp_path, options):
    output = tmp_path / "out.tif"
    run(scene, output,
        cloud_mask=EngineMask("classes", scene["scl"], SCL_CLASSES, undilated=[0], dilate=1,
                              description="SCL classes 0,3,8,9"),
        metadata=[("PRODUCT", "S2B_MSIL2A_20240612"), ("NDVI_SCALE", "none")], **options)
    masked = scl_masked(1)
    items = metadata_of(output)
    assert items["PRODUCT"] == "S2B_MSIL2A_20240612"
    assert items["NDVI_SCALE"] == "none"
    assert items["CLOUD_MASK"] == "SCL classes 0,3,8,9"
    assert items["MASKED_FRACTION"] == f"{masked.mean():.4f}"
    values = read_band(output)
    if options.get("data_type") == "Int16":
        assert (values == quantised(expected_ndvi(masked))).all()
    else:
        assert_bits_equal(values, expected_ndvi(masked))
        assert np.isnan(gdal.Open(str(output)).GetRasterBand(1).GetNoDataValue())


def test_metadata_without_a_mask_counts_nan_results(tmp_path):
    red = np.array([[1, 0, 3], [4, 5, 0]], dtype=np.uint16)
    nir = np.array([[1, 0, 2], [2, 2, 0]], dtype=np.uint16)
    files = {"red": write_raster(tmp_path / "red.tif", [red], dtype=gdal.GDT_UInt16),
             "nir": write_raster(tmp_path / "nir.tif", [nir], dtype=gdal.GDT_UInt16)}
    output = tmp_path / "out.tif"
    run(files, output, mask=True, red_nodata=0, metadata=[("SOURCE", "test")])
    assert metadata_of(output) == {"SOURCE": "test", "MASKED_FRACTION": "0.3333"}


def test_plain_calls_get_no_metadata(scene, tmp_path):
    output = tmp_path / "out.tif"
    run(scene, output)
    assert "MASKED_FRACTION" not in metadata_of(output)
