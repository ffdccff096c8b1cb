"""Every common GeoTIFF layout, every chunk height, every thread budget: the
same bits, and a block cache that does not grow with the scene."""
import signal

import numpy as np
import pytest
from osgeo import gdal

import vegidx
from conftest import assert_bits_equal, read_band, reference_ndvi, write_raster

HEIGHT, WIDTH = 517, 300

LAYOUTS = {
    "striped": ("GTiff", ["INTERLEAVE=PIXEL"]),
    "band-interleaved": ("GTiff", ["INTERLEAVE=BAND"]),
    "tiled": ("GTiff", ["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=32"]),
    "tiled-deflate": ("GTiff", ["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64",
                                "COMPRESS=DEFLATE"]),
    "band-interleaved-lzw": ("GTiff", ["INTERLEAVE=BAND", "COMPRESS=LZW", "TILED=YES",
                                       "BLOCKXSIZE=128", "BLOCKYSIZE=128"]),
    "cog": ("COG", ["BLOCKSIZE=128"]),
}


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    rng = np.random.default_rng(8)
    bands = [rng.integers(0, 10000, (HEIGHT, WIDTH)).astype(np.uint16) for _ in range(4)]
    base = write_raster(tmp_path_factory.mktemp("layouts") / "base.tif", bands,
                        dtype=gdal.GDT_UInt16)
    return base, bands[2], bands[3]


@pytest.fixture(scope="module", params=list(LAYOUTS))
def layout(request, scene, tmp_path_factory):
    base, red, nir = scene
    driver, options = LAYOUTS[request.param]
    path = str(tmp_path_factory.mktemp(request.param) / "scene.tif")
    gdal.Translate(path, base, format=driver, creationOptions=options)
    return path, red, nir


@pytest.mark.parametrize("threads", ["1", "2", "4"])
@pytest.mark.parametrize("chunk_size", [1, 7, 256, HEIGHT])
def test_same_bits_for_every_chunk_height(layout, tmp_path, monkeypatch, chunk_size, threads):
    monkeypatch.setenv("VEGIDX_NUM_THREADS", threads)
    path, red, nir = layout
    vegidx.ndvi(path, str(tmp_path / "out.tif"), 3, 4, chunk_size=chunk_size, verbose=False)
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(red, nir))


@pytest.mark.parametrize("name", list(LAYOUTS))
def test_block_cache_stays_small_and_the_callers_cache_is_left_alone(name, scene, tmp_path):
    base, _, _ = scene
    # A scene twelve times taller than the module's, in the same layout.
    rng = np.random.default_rng(9)
    tall_height = 12 * HEIGHT
    tall = write_raster(tmp_path / "tall-base.tif",
                        [rng.integers(0, 10000, (tall_height, WIDTH)).astype(np.uint16)] * 4,
                        dtype=gdal.GDT_UInt16)
    driver, options = LAYOUTS[name]
    path = str(tmp_path / "tall.tif")
    gdal.Translate(path, tall, format=driver, creationOptions=options)
    scene_bytes = tall_height * WIDTH * 4 * 2

    # A dataset of the caller's, with blocks in the cache.
    mine = gdal.Open(base)
    mine.GetRasterBand(1).ReadRaster(0, 0, WIDTH, 64)
    cache_max = gdal.GetCacheMax()

    samples = []
    previous = signal.signal(signal.SIGALRM, lambda *_: samples.append(gdal.GetCacheUsed()))
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    try:
        before = gdal.GetCacheUsed()
        vegidx.ndvi(path, str(tmp_path / "out.tif"), 3, 4, chunk_size=8, verbose=False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert samples, "no sample fell inside the call"
    # A block row or so of the input, not the scene: at most 128 rows of all
    # four bands, twice over.
    assert max(samples) - before <= 2 * 128 * 384 * 4 * 2 < scene_bytes / 8, max(samples)
    assert gdal.GetCacheMax() == cache_max
    assert gdal.GetCacheUsed() == before          # the caller's blocks are still there
