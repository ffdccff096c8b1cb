"""vegidx decodes DEFLATE and LZW GeoTIFF blocks itself: the same bits as
GDAL's decoding for every layout it takes, GDAL's decoding for every file it
does not, and GDAL's own errors for blocks it cannot decode."""
import os
import zlib

import numpy as np
import pytest
from osgeo import gdal

import vegidx
from conftest import assert_bits_equal, engine_run, read_band, reference_ndvi, write_raster

HEIGHT, WIDTH = 517, 300


def band_values(seed, dtype):
    """A third constant, a third smooth, a third noise: long and short LZW
    strings, and every predictor difference."""
    rng = np.random.default_rng(seed)
    rows = np.arange(HEIGHT)[:, None]
    columns = np.arange(WIDTH)[None, :]
    if dtype == np.int16:
        low, high = -3000, 3000
    elif dtype == np.uint8:
        low, high = 0, 255
    else:
        low, high = 0, 10000
    smooth = low + (rows * 7 + columns * 3) % (high - low)
    noise = rng.integers(low, high, (HEIGHT, WIDTH))
    values = np.where(rows < HEIGHT // 3, (low + high) // 2,
                      np.where(rows < 2 * HEIGHT // 3, smooth, noise))
    if dtype == np.float32:
        values = values.astype(np.float32) / 7
        values[-1, :4] = [np.nan, np.inf, -np.inf, 1e-42]
    return values.astype(dtype)


GDAL_TYPES = {np.uint8: gdal.GDT_Byte, np.int16: gdal.GDT_Int16, np.uint16: gdal.GDT_UInt16,
              np.float32: gdal.GDT_Float32, np.int32: gdal.GDT_Int32}


def write_scene(path, dtype, options, band_count=4):
    bands = [band_values(seed, dtype) for seed in range(band_count)]
    return write_raster(path, bands, dtype=GDAL_TYPES[dtype], options=options), bands


DEFLATE_TILED = ["COMPRESS=DEFLATE", "TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=48"]
LZW_TILED = ["COMPRESS=LZW", "TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=32"]

# name: (type, creation options, bands)
DECODED = {
    "deflate-tiled": (np.uint16, DEFLATE_TILED, 4),
    "deflate-tiled-predictor": (np.uint16, DEFLATE_TILED + ["PREDICTOR=2"], 4),
    "deflate-striped-predictor-int16": (np.int16, ["COMPRESS=DEFLATE", "PREDICTOR=2",
                                                   "BLOCKYSIZE=10"], 4),
    "deflate-striped-byte": (np.uint8, ["COMPRESS=DEFLATE", "BLOCKYSIZE=100"], 4),
    "deflate-tiled-float32": (np.float32, DEFLATE_TILED, 4),
    "deflate-band-interleaved": (np.uint16, DEFLATE_TILED + ["INTERLEAVE=BAND"], 4),
    "deflate-bigtiff": (np.uint16, DEFLATE_TILED + ["BIGTIFF=YES"], 4),
    "deflate-two-bands": (np.uint16, DEFLATE_TILED + ["PREDICTOR=2"], 2),
    "deflate-three-bands": (np.uint16, DEFLATE_TILED, 3),
    "deflate-six-bands": (np.uint16, DEFLATE_TILED + ["PREDICTOR=2"], 6),
    "lzw-tiled": (np.uint16, LZW_TILED, 4),
    "lzw-tiled-predictor": (np.uint16, LZW_TILED + ["PREDICTOR=2"], 4),
    "lzw-striped-byte-predictor": (np.uint8, ["COMPRESS=LZW", "PREDICTOR=2", "BLOCKYSIZE=64"], 4),
    "lzw-band-interleaved-int16": (np.int16, LZW_TILED + ["INTERLEAVE=BAND"], 4),
    "lzw-striped-float32": (np.float32, ["COMPRESS=LZW", "BLOCKYSIZE=16"], 4),
    "lzw-one-strip": (np.uint16, ["COMPRESS=LZW", f"BLOCKYSIZE={HEIGHT}"], 4),
}


@pytest.fixture(scope="module", params=list(DECODED))
def decoded_scene(request, tmp_path_factory):
    dtype, options, band_count = DECODED[request.param]
    return write_scene(tmp_path_factory.mktemp(request.param) / "scene.tif", dtype, options,
                       band_count)


@pytest.mark.parametrize("threads", ["1", "2"])
@pytest.mark.parametrize("chunk_size", [1, 7, 100, HEIGHT])
def test_decoded_layouts_give_the_same_bits(decoded_scene, tmp_path, monkeypatch, chunk_size,
                                            threads):
    path, bands = decoded_scene
    red, nir = len(bands) - 1, len(bands)
    assert vegidx._direct_refusal(path, red, nir) == ""
    monkeypatch.setenv("VEGIDX_NUM_THREADS", threads)
    vegidx.ndvi(path, str(tmp_path / "out.tif"), red, nir, chunk_size=chunk_size, verbose=False)
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(bands[red - 1],
                                                                     bands[nir - 1]))


def test_red_and_nir_in_files_of_their_own(tmp_path):
    red_path, red_bands = write_scene(tmp_path / "red.tif", np.uint16,
                                      DEFLATE_TILED + ["PREDICTOR=2"], 1)
    nir_path, nir_bands = write_scene(tmp_path / "nir.tif", np.uint16, LZW_TILED, 2)
    assert vegidx._direct_refusal(red_path, 1, 1) == ""
    assert vegidx._direct_refusal(nir_path, 2, 2) == ""
    engine_run(red_path, nir_path, str(tmp_path / "out.tif"), 1, 2, verbose=False,
               announce=False)
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(red_bands[0], nir_bands[1]))


def sparse_scene(path):
    dataset = gdal.GetDriverByName("GTiff").Create(str(path), WIDTH, HEIGHT, 2, gdal.GDT_UInt16,
                                                   DEFLATE_TILED + ["SPARSE_OK=TRUE"])
    dataset.GetRasterBand(1).WriteArray(band_values(0, np.uint16)[:96], 0, 0)
    dataset.GetRasterBand(2).WriteArray(band_values(1, np.uint16)[:96], 0, 0)
    dataset = None
    red = np.zeros((HEIGHT, WIDTH), np.uint16)
    nir = np.zeros((HEIGHT, WIDTH), np.uint16)
    red[:96] = band_values(0, np.uint16)[:96]
    nir[:96] = band_values(1, np.uint16)[:96]
    return str(path), [red, nir]


# name: (how the scene is made, the reason it is left to GDAL)
LEFT_TO_GDAL = {
    "uncompressed": (lambda p: write_scene(p, np.uint16, ["TILED=YES"]),
                     "neither DEFLATE- nor LZW-compressed"),
    "zstd": (lambda p: write_scene(p, np.uint16, ["COMPRESS=ZSTD"]),
             "neither DEFLATE- nor LZW-compressed"),
    "floating-point-predictor": (lambda p: write_scene(p, np.float32,
                                                       ["COMPRESS=DEFLATE", "PREDICTOR=3"]),
                                 "a predictor vegidx does not undo"),
    "twelve-bit": (lambda p: write_scene(p, np.uint16, ["COMPRESS=LZW", "NBITS=12"]),
                   "samples are not whole bytes"),
    "big-endian": (lambda p: write_scene(p, np.uint16, DEFLATE_TILED + ["ENDIANNESS=BIG"]),
                   "not a little-endian TIFF"),
    "int32": (lambda p: write_scene(p, np.int32, DEFLATE_TILED),
              "a sample type vegidx does not decode"),
    "sparse": (sparse_scene, "a block is missing or lies outside the file"),
}


@pytest.mark.parametrize("name", list(LEFT_TO_GDAL))
def test_files_left_to_gdal_give_the_same_bits(name, tmp_path):
    make, reason = LEFT_TO_GDAL[name]
    path, bands = make(tmp_path / "scene.tif")
    red, nir = len(bands) - 1, len(bands)
    assert vegidx._direct_refusal(path, red, nir) == reason
    vegidx.ndvi(path, str(tmp_path / "out.tif"), red, nir, chunk_size=7, verbose=False)
    expected = reference_ndvi(bands[red - 1], bands[nir - 1])
    if name == "twelve-bit":   # GDAL clipped the values to 12 bits when it wrote them
        expected = reference_ndvi(np.minimum(bands[red - 1], 4095),
                                  np.minimum(bands[nir - 1], 4095))
    assert_bits_equal(read_band(tmp_path / "out.tif"), expected)


def test_the_setting_and_network_paths_leave_files_to_gdal(tmp_path, monkeypatch):
    path, _ = write_scene(tmp_path / "scene.tif", np.uint16, DEFLATE_TILED)
    with open(path, "rb") as handle:
        gdal.FileFromMemBuffer("/vsimem/decoding/scene.tif", handle.read())
    try:
        assert vegidx._direct_refusal("/vsimem/decoding/scene.tif", 3, 4) == "not a local file"
    finally:
        gdal.Unlink("/vsimem/decoding/scene.tif")
    monkeypatch.setenv("VEGIDX_DIRECT_DECODE", "NO")
    assert vegidx._direct_refusal(path, 3, 4) == "VEGIDX_DIRECT_DECODE is off"


def damage_block(path, column, row, how):
    """Damages one block of band 1 in place: `how` takes and returns its bytes."""
    dataset = gdal.Open(path)
    band = dataset.GetRasterBand(1)
    offset = int(band.GetMetadataItem(f"BLOCK_OFFSET_{column}_{row}", "TIFF"))
    size = int(band.GetMetadataItem(f"BLOCK_SIZE_{column}_{row}", "TIFF"))
    dataset = None
    with open(path, "r+b") as handle:
        handle.seek(offset)
        data = handle.read(size)
        handle.seek(offset)
        handle.write(how(data))


def run_both_ways(path, output, monkeypatch):
    """How vegidx.ndvi ends with its own decoding, and with GDAL's."""
    ends = []
    for setting in ("YES", "NO"):
        monkeypatch.setenv("VEGIDX_DIRECT_DECODE", setting)
        try:
            vegidx.ndvi(path, output, 3, 4, chunk_size=48, verbose=False)
            ends.append(("ok", read_band(output)))
        except RuntimeError as error:
            assert not os.path.exists(output)
            ends.append(("RuntimeError", str(error)))
        assert not [name for name in os.listdir(os.path.dirname(output))
                    if name.startswith(".vegidx-")]
    return ends


# name: (options, how a block in the middle is damaged)
DAMAGE = {
    "deflate-garbage": (DEFLATE_TILED, lambda data: data[:10] + bytes(len(data) - 10)),
    "lzw-garbage": (LZW_TILED, lambda data: data[:10] + b"\xff" * (len(data) - 10)),
    "lzw-cut-short": (LZW_TILED, lambda data: data[:len(data) // 2] + b"\x80\x40" +
                      bytes(len(data) - len(data) // 2 - 2)),
}


@pytest.mark.parametrize("name", list(DAMAGE))
def test_a_damaged_block_fails_in_gdals_words(name, tmp_path, monkeypatch):
    options, how = DAMAGE[name]
    path, _ = write_scene(tmp_path / "scene.tif", np.uint16, options)
    assert vegidx._direct_refusal(path, 3, 4) == ""
    damage_block(path, 1, 5, how)
    ours, gdals = run_both_ways(path, str(tmp_path / "out.tif"), monkeypatch)
    assert ours[0] == gdals[0] == "RuntimeError"
    assert ours[1] == gdals[1]
    assert "failed to read rows" in ours[1]


def test_a_block_that_inflates_past_its_size_gives_its_first_bytes(tmp_path, monkeypatch):
    # A block that inflates to more than a block: GDAL takes what it needs,
    # and so does vegidx's decoding (tests/test_decoder_edges.py has blocks
    # whose end GDAL's reading leaves as earlier reads left it).
    # Written at the fastest level, so that a block recompressed at the best
    # one fits in its place.
    path, bands = write_scene(tmp_path / "scene.tif", np.uint16, DEFLATE_TILED + ["ZLEVEL=1"])

    def longer(data):
        block = zlib.decompress(data)
        stream = zlib.compress(block + block[:100], 9)
        assert len(stream) < len(data)
        return stream + bytes(len(data) - len(stream))

    damage_block(path, 1, 4, longer)
    ours, gdals = run_both_ways(path, str(tmp_path / "out.tif"), monkeypatch)
    assert ours[0] == gdals[0] == "ok"
    assert_bits_equal(ours[1], reference_ndvi(bands[2], bands[3]))
    assert_bits_equal(gdals[1], ours[1])
