"""Deliverable outputs in one pass: creation options, COG, Int16, and the
in-process quick look."""
import os
import struct
import warnings

import numpy as np
import pytest
from osgeo import gdal

import vegidx
from conftest import assert_bits_equal, engine_run, quantised, read_band, write_raster
from test_faults import small_tmpfs


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    """A 600 x 700 scene with a NaN patch, values outside [-1, 1] and ties for
    the Int16 rounding."""
    rng = np.random.default_rng(11)
    red = rng.uniform(0, 5000, (600, 700)).astype(np.float32)
    nir = rng.uniform(0, 5000, (600, 700)).astype(np.float32)
    red[10:20, 10:20] = np.nan
    red[30, 0:4], nir[30, 0:4] = [-1, -0.5, 1e-7, 3], [0, 0.5, 0, -1]
    path = write_raster(tmp_path_factory.mktemp("deliver") / "in.tif", [red, nir])
    return path


@pytest.fixture(scope="module")
def plain(scene, tmp_path_factory):
    output = str(tmp_path_factory.mktemp("plain") / "plain.tif")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("VEGIDX_DEVICE", "cpu")
        vegidx.ndvi(scene, output, 1, 2, verbose=False)
    return read_band(output)


def run(scene, output, **options):
    engine_run(scene, scene, str(output), 1, 2, verbose=False, announce=False, **options)
    return str(output)


def structure(path):
    dataset = gdal.Open(str(path))
    band = dataset.GetRasterBand(1)
    return dataset.GetMetadata("IMAGE_STRUCTURE"), band.GetBlockSize()


def is_bigtiff(path):
    with open(path, "rb") as handle:
        return struct.unpack("<H", handle.read(4)[2:4])[0] == 43


@pytest.mark.parametrize("options, compression, predictor, block", [
    (["COMPRESS=DEFLATE", "PREDICTOR=3", "TILED=YES"], "DEFLATE", "3", [256, 256]),
    (["COMPRESS=ZSTD", "PREDICTOR=3", "TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=64"], "ZSTD",
     "3", [128, 64]),
    (["COMPRESS=LZW"], "LZW", None, None),
    (["COMPRESS=DEFLATE", "TILED=YES", "BIGTIFF=YES", "NUM_THREADS=1"], "DEFLATE", None,
     [256, 256]),
])
@pytest.mark.parametrize("chunk_size", [7, 256])
def test_creation_options_take_effect(tmp_path, scene, plain, options, compression, predictor,
                                      block, chunk_size):
    output = run(scene, tmp_path / "out.tif", creation_options=options, chunk_size=chunk_size)
    metadata, block_size = structure(output)
    assert metadata.get("COMPRESSION") == compression
    assert metadata.get("PREDICTOR") == predictor
    if block is not None:
        assert block_size == block
    assert is_bigtiff(output) == ("BIGTIFF=YES" in options)
    assert_bits_equal(read_band(output), plain)
    assert sorted(os.listdir(tmp_path)) == ["out.tif"]


# Uncompressed outputs: whole strips go from the chunk straight to the file,
# the rest through GDAL's block cache; a tile wider than the raster never
# goes straight. (creation options, output type)
UNCOMPRESSED = [
    ([], "Float32"),                          # two-row strips
    (["BLOCKYSIZE=64"], "Float32"),           # 64-row strips
    (["BLOCKYSIZE=64"], "Int16"),
    (["TILED=YES", "BLOCKXSIZE=1024", "BLOCKYSIZE=256"], "Float32"),
    (["TILED=YES", "BLOCKXSIZE=1024", "BLOCKYSIZE=256"], "Int16"),
]


@pytest.mark.parametrize("options, data_type", UNCOMPRESSED)
@pytest.mark.parametrize("chunk_size", [1, 7, 100, 600])
def test_uncompressed_blocks_whole_or_cut_by_chunks(tmp_path, scene, plain, options, data_type,
                                                    chunk_size):
    output = run(scene, tmp_path / "out.tif", creation_options=options, data_type=data_type,
                 chunk_size=chunk_size)
    values = read_band(output)
    if data_type == "Int16":
        assert np.array_equal(values, quantised(plain))
    else:
        assert_bits_equal(values, plain)


def test_tiles_are_written_once(tmp_path, scene):
    """Chunks that do not line up with the tile rows must not write a tile
    twice: a rewritten compressed tile leaves its first copy as dead space."""
    sizes = {}
    for chunk_size in (13, 600):
        output = run(scene, tmp_path / f"out{chunk_size}.tif", chunk_size=chunk_size,
                     creation_options=["COMPRESS=DEFLATE", "TILED=YES"])
        sizes[chunk_size] = os.path.getsize(output)
    assert sizes[13] == sizes[600]


def test_int16_delivery(tmp_path, scene, plain):
    output = run(scene, tmp_path / "out.tif", data_type="Int16",
                 creation_options=["COMPRESS=DEFLATE", "PREDICTOR=2"])
    dataset = gdal.Open(output)
    band = dataset.GetRasterBand(1)
    assert band.DataType == gdal.GDT_Int16
    assert (band.GetNoDataValue(), band.GetScale(), band.GetOffset()) == (-32768, 0.0001, 0)
    values = band.ReadAsArray()
    assert np.array_equal(values, quantised(plain))
    assert (values[10:20, 10:20] == -32768).all()
    assert values[30, 1] == 32767 and values[30, 3] == -20000   # 1e6 clamped, not wrapped
    # GDAL readers get NDVI back through the scale.
    unscaled = band.ReadAsArray().astype(np.float64) * band.GetScale()
    valid = values != -32768
    assert np.abs(unscaled[valid] - np.clip(plain[valid], -3.2767, 3.2767)).max() <= 0.5e-4


@pytest.mark.parametrize("red, nir, expected", [
    (3100, 3300, 312),      # NDVI 1/32 exactly: 312.5 goes to the even 312
    (2900, 3500, 938),      # 3/32: 937.5 goes to the even 938
    (3300, 3100, -312),
    (3500, 2900, -938),
    (3000, 3400, 625),      # 1/16: 625 exactly
    (0, 1, 10000),          # 0.999998987 x 10000 = 9999.98987
    (np.nan, 1, -32768),
    (-0.5, 0.5, 32767),     # 1e6, clamped
])
def test_int16_rounding(tmp_path, red, nir, expected):
    source = write_raster(tmp_path / "in.tif", [np.full((1, 1), red, np.float32),
                                                np.full((1, 1), nir, np.float32)])
    output = run(source, tmp_path / "out.tif", data_type="Int16")
    assert read_band(output)[0, 0] == expected


def cog_validation_errors(path):
    validator = pytest.importorskip("osgeo_utils.samples.validate_cloud_optimized_geotiff")
    warnings, errors, _ = validator.validate(str(path), full_check=True)
    return errors


@pytest.mark.parametrize("data_type", ["Float32", "Int16"])
def test_cog(tmp_path, scene, plain, data_type):
    output = run(scene, tmp_path / "out.tif", format="COG", data_type=data_type)
    assert cog_validation_errors(output) == []
    metadata, block = structure(output)
    assert (metadata["COMPRESSION"], metadata["LAYOUT"], block) == ("DEFLATE", "COG", [512, 512])
    assert metadata["PREDICTOR"] == ("3" if data_type == "Float32" else "2")
    dataset = gdal.Open(output)
    assert dataset.GetRasterBand(1).GetOverviewCount() >= 1
    values = dataset.GetRasterBand(1).ReadAsArray()
    if data_type == "Float32":
        assert_bits_equal(values, plain)
    else:
        assert np.array_equal(values, quantised(plain))
        assert dataset.GetRasterBand(1).GetScale() == 0.0001
    assert sorted(os.listdir(tmp_path)) == ["out.tif"]


def averaged(values):
    """One overview level: means of 2 x 2 blocks, NaN ignored, odd edges
    averaging what there is."""
    height, width = values.shape
    padded = np.full((height + height % 2, width + width % 2), np.nan, np.float64)
    padded[:height, :width] = values
    blocks = padded.reshape(padded.shape[0] // 2, 2, padded.shape[1] // 2, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)   # all-NaN blocks
        return np.nanmean(blocks, axis=(1, 3)).astype(np.float32)


def test_cog_overviews_average_the_pixels_above(tmp_path, scene, plain):
    output = run(scene, tmp_path / "out.tif", format="COG", creation_options=["BLOCKSIZE=128"])
    assert cog_validation_errors(output) == []
    dataset = gdal.Open(output)
    band = dataset.GetRasterBand(1)
    # 700 x 600 down to where the longest side fits one 128-pixel block.
    assert [(band.GetOverview(i).XSize, band.GetOverview(i).YSize)
            for i in range(band.GetOverviewCount())] == [(350, 300), (175, 150), (88, 75)]
    assert [band.GetOverview(i).GetBlockSize() for i in range(3)] == [[128, 128]] * 3
    level = plain
    for index in range(band.GetOverviewCount()):
        level = averaged(level)
        actual = band.GetOverview(index).ReadAsArray()
        assert np.array_equal(np.isnan(actual), np.isnan(level))
        assert_bits_equal(actual[~np.isnan(level)], level[~np.isnan(level)])


@pytest.mark.parametrize("options, compression", [
    (["COMPRESS=ZSTD", "BLOCKSIZE=256", "LEVEL=5"], "ZSTD"),
    (["COMPRESS=LZW", "BLOCKSIZE=256", "PREDICTOR=NO"], "LZW"),
    # Options only GDAL's COG driver knows: it makes the overviews itself.
    (["BLOCKSIZE=256", "OVERVIEW_RESAMPLING=NEAREST"], "DEFLATE"),
    (["BLOCKSIZE=256", "OVERVIEWS=NONE"], "DEFLATE"),
])
def test_cog_options_override_the_defaults(tmp_path, scene, plain, options, compression):
    output = run(scene, tmp_path / "out.tif", format="COG", creation_options=options)
    assert cog_validation_errors(output) == []
    metadata, block = structure(output)
    assert (metadata["COMPRESSION"], metadata["LAYOUT"], block) == (compression, "COG",
                                                                   [256, 256])
    assert_bits_equal(read_band(output), plain)
    dataset = gdal.Open(output)
    assert dataset.GetRasterBand(1).GetOverviewCount() == (0 if "OVERVIEWS=NONE" in options
                                                           else 2)
    assert sorted(os.listdir(tmp_path)) == ["out.tif"]


@pytest.mark.parametrize("format, options, reason", [
    ("GTiff", ["COMPRESS=FOO"], "'FOO' is an unexpected value for COMPRESS"),
    ("GTiff", ["FROBNICATE=YES"], "does not support creation option FROBNICATE"),
    ("COG", ["BLOCKSIZE=big"], "BLOCKSIZE"),
    ("GTiff", ["COMPRESS"], "is not of the form KEY=VALUE"),
])
def test_bad_creation_options_are_refused_before_anything_is_written(tmp_path, scene, capfd,
                                                                      format, options, reason):
    (tmp_path / "out.tif").write_bytes(b"an earlier result")
    with pytest.raises(ValueError, match=reason):
        run(scene, tmp_path / "out.tif", format=format, creation_options=options)
    assert capfd.readouterr().out == ""
    assert (tmp_path / "out.tif").read_bytes() == b"an earlier result"
    assert sorted(os.listdir(tmp_path)) == ["out.tif"]


@pytest.mark.parametrize("format", ["GTiff", "COG"])
def test_full_disk_during_compression_leaves_nothing(tmp_path, format):
    rng = np.random.default_rng(5)
    noise = [rng.uniform(0, 1, (400, 300)).astype(np.float32) for _ in range(2)]
    source = write_raster(tmp_path / "in.tif", noise)
    with small_tmpfs(tmp_path / "full", "200k") as disk:
        (disk / "out.tif").write_bytes(b"an earlier result")
        # Random floats barely compress: 480 kB of pixels do not fit.
        with pytest.raises((RuntimeError, OSError)):
            run(source, disk / "out.tif", format=format, chunk_size=32,
                creation_options=["COMPRESS=DEFLATE", "TILED=YES"] if format == "GTiff" else [])
        assert (disk / "out.tif").read_bytes() == b"an earlier result"
        assert os.listdir(disk) == ["out.tif"]


def test_preview_in_process(tmp_path):
    """The quick look needs no GDAL tools: brown at -1, yellow at 0, green at
    1, NaN transparent, averaged down to at most max_side pixels."""
    ndvi = np.zeros((400, 600), np.float32)
    ndvi[:, :200] = -1
    ndvi[:, 400:] = 1
    ndvi[:100, :100] = np.nan
    source = write_raster(tmp_path / "ndvi.tif", [ndvi])
    size = vegidx._preview(source, str(tmp_path / "look.png"), 300)
    assert size == (300, 200)
    image = gdal.Open(str(tmp_path / "look.png"))
    assert (image.RasterXSize, image.RasterYSize, image.RasterCount) == (300, 200, 4)
    pixels = np.stack([image.GetRasterBand(n).ReadAsArray() for n in range(1, 5)], axis=-1)
    assert tuple(pixels[150, 50]) == (140, 81, 10, 255)     # brown
    assert tuple(pixels[150, 150]) == (255, 235, 60, 255)   # yellow
    assert tuple(pixels[150, 250]) == (0, 110, 30, 255)     # green
    assert pixels[10, 10, 3] == 0                           # transparent NaN
    assert sorted(os.listdir(tmp_path)) == ["look.png", "ndvi.tif"]
    # Small rasters are not enlarged.
    assert vegidx._preview(source, str(tmp_path / "big.png"), 4096) == (600, 400)


def test_preview_refuses_its_own_input(tmp_path):
    source = write_raster(tmp_path / "ndvi.tif", [np.zeros((4, 4), np.float32)])
    before = open(source, "rb").read()
    with pytest.raises(ValueError, match="would destroy the input"):
        vegidx._preview(source, source, 10)
    assert open(source, "rb").read() == before
