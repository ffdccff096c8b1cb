"""The scene source reads any named bands, in the request's order, each file
once: the planes NDVI takes are found by name, and a band beyond them is read
and checked like the others."""
import dataclasses

import numpy as np
import pytest

from conftest import assert_bits_equal, read_band, reference_ndvi, write_raster
from vegidx_cli import engine

GEOTRANSFORM = (500000, 10, 0, 5300000, 0, -10)


@pytest.fixture
def files(tmp_path):
    rng = np.random.default_rng(7)
    red, nir, green = (rng.uniform(0, 4000, (37, 29)).astype(np.float32) for _ in range(3))
    paths = {name: write_raster(tmp_path / f"{name}.tif", [values], geotransform=GEOTRANSFORM)
             for name, values in (("red", red), ("nir", nir), ("green", green))}
    paths["stack"] = write_raster(tmp_path / "stack.tif", [green, red, nir],
                                  geotransform=GEOTRANSFORM)
    return paths, red, nir


def request(bands, output, **settings):
    return engine.EngineRequest(
        tuple(engine.EngineBand(name, file, number) for name, file, number in bands),
        engine.EngineOutput(output),
        settings=engine.RunSettings(verbose=False, announce=False, **settings))


@pytest.mark.parametrize("bands", [
    [("red", "red", 1), ("nir", "nir", 1)],
    [("nir", "nir", 1), ("red", "red", 1)],                              # NIR first
    [("green", "green", 1), ("red", "red", 1), ("nir", "nir", 1)],        # a third file
    [("red", "red", 1), ("green", "stack", 1), ("nir", "stack", 3)],      # two files, three bands
    [("nir", "stack", 3), ("green", "stack", 1), ("red", "stack", 2)],    # one file, any order
])
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("chunk_size", [1, 7, 256])
def test_ndvi_from_named_planes_in_any_order(tmp_path, files, bands, threads, chunk_size):
    paths, red, nir = files
    output = str(tmp_path / "out.tif")
    engine.run(request([(name, paths[file], number) for name, file, number in bands], output,
                       threads=threads, chunk_size=chunk_size))
    assert_bits_equal(read_band(output), reference_ndvi(red, nir))


def test_a_band_beyond_red_and_nir_is_checked_like_them(tmp_path, files):
    paths, _, _ = files
    other = write_raster(tmp_path / "other.tif", [np.zeros((37, 30), np.float32)],
                         geotransform=GEOTRANSFORM)
    output = str(tmp_path / "out.tif")
    with pytest.raises(ValueError, match="the red file .* and the green file .* differ in size"):
        engine.run(request([("red", paths["red"], 1), ("nir", paths["nir"], 1),
                            ("green", other, 1)], output))
    with pytest.raises(IndexError, match="green_band_index"):
        engine.run(request([("red", paths["red"], 1), ("nir", paths["nir"], 1),
                            ("green", paths["green"], 2)], output))
    with pytest.raises(FileNotFoundError, match="missing.tif"):
        engine.run(request([("red", paths["red"], 1), ("nir", paths["nir"], 1),
                            ("green", str(tmp_path / "missing.tif"), 1)], output))
    assert not (tmp_path / "out.tif").exists()


@pytest.mark.parametrize("area", [None, (500030.0, 5299790.0, 500170.0, 5299930.0)])
@pytest.mark.parametrize("chunk_size", [1, 3, 256])
def test_a_band_on_a_coarser_grid_is_repeated_exactly(tmp_path, area, chunk_size):
    """Sentinel-2's 20 m SWIR beside its 10 m NIR: each 20 m pixel stands for
    its 2 x 2 pixels of 10 m, without resampling, in windows as in the whole."""
    rng = np.random.default_rng(9)
    nir = rng.uniform(0, 4000, (24, 20)).astype(np.float32)
    swir = rng.uniform(0, 4000, (12, 10)).astype(np.float32)
    projection = __import__("test_area").utm33()
    fine = write_raster(tmp_path / "nir.tif", [nir, nir], geotransform=GEOTRANSFORM,
                        projection=projection)
    coarse = write_raster(tmp_path / "swir.tif", [swir],
                          geotransform=(500000, 20, 0, 5300000, 0, -20), projection=projection)
    output = str(tmp_path / "out.tif")
    bands = (engine.EngineBand("red", fine, 1), engine.EngineBand("nir", fine, 2),
             engine.EngineBand("swir16", coarse, 1))
    engine.run(engine.EngineRequest(
        bands, engine.EngineOutput(output, indices=("ndmi",)),
        area=None if area is None else engine.EngineArea(*area, crs="EPSG:32633"),
        settings=engine.RunSettings(verbose=False, announce=False, chunk_size=chunk_size)))
    repeated = np.repeat(np.repeat(swir, 2, axis=0), 2, axis=1).astype(np.float64)
    expected = ((nir - repeated) / (nir + repeated)).astype(np.float32)
    if area is not None:
        expected = expected[7:21, 3:17]
    assert_bits_equal(read_band(output), expected)


def test_the_grid_is_the_finest_bands_whichever_comes_first(tmp_path):
    rng = np.random.default_rng(10)
    nir = rng.uniform(0, 4000, (24, 20)).astype(np.float32)
    swir = rng.uniform(0, 4000, (12, 10)).astype(np.float32)
    projection = __import__("test_area").utm33()
    fine = write_raster(tmp_path / "nir.tif", [nir], geotransform=GEOTRANSFORM,
                        projection=projection)
    coarse = write_raster(tmp_path / "swir.tif", [swir],
                          geotransform=(500000, 20, 0, 5300000, 0, -20), projection=projection)
    output = str(tmp_path / "out.tif")
    engine.run(engine.EngineRequest(
        (engine.EngineBand("swir16", coarse, 1), engine.EngineBand("nir", fine, 1)),
        engine.EngineOutput(output, indices=("ndmi",)),
        settings=engine.RunSettings(verbose=False, announce=False, chunk_size=5)))
    repeated = np.repeat(np.repeat(swir, 2, axis=0), 2, axis=1).astype(np.float64)
    assert_bits_equal(read_band(output), ((nir - repeated) / (nir + repeated)).astype(np.float32))
