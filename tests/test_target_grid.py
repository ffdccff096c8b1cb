"""A grid the call asks for: a CRS and a resolution, pixel edges on whole
multiples of it, the smallest such grid over the area; each band through
GDAL's warper (the window it needs only), bit for bit what gdal.Warp gives
for the same grid and resampling; masks by the nearest class."""
import numpy as np
import pytest
from osgeo import gdal, osr

from conftest import assert_bits_equal, read_band, reference_ndvi, write_raster
from test_area import GEOTRANSFORM, HEIGHT, WIDTH, utm33
from vegidx_cli import engine


@pytest.fixture
def scene(tmp_path):
    rng = np.random.default_rng(23)
    red, nir = (rng.integers(1, 5000, (HEIGHT, WIDTH)).astype(np.uint16) for _ in range(2))
    red[5:8, 5:8] = 0                                   # nodata
    path = write_raster(tmp_path / "scene.tif", [red, nir], dtype=gdal.GDT_UInt16,
                        geotransform=GEOTRANSFORM, projection=utm33())
    dataset = gdal.Open(path, gdal.GA_Update)
    for number in (1, 2):
        dataset.GetRasterBand(number).SetNoDataValue(0)
    dataset = None
    return path


def run(source, output, grid, area=None, mask=True, **settings):
    request = engine.EngineRequest(
        (engine.EngineBand("red", source, 1), engine.EngineBand("nir", source, 2)),
        engine.EngineOutput(output), mask=mask, area=area, grid=grid,
        settings=engine.RunSettings(verbose=False, announce=False, **settings))
    engine.run(request)
    return output


def warped_like(source, output, resampling):
    """gdal.Warp of `source` onto `output`'s grid with `resampling`."""
    target = gdal.Open(output)
    g = target.GetGeoTransform()
    bounds = (g[0], g[3] + target.RasterYSize * g[5], g[0] + target.RasterXSize * g[1], g[3])
    warped = gdal.Warp("", source, format="MEM", outputType=gdal.GDT_Float32,
                       dstSRS=target.GetProjection(), outputBounds=bounds,
                       width=target.RasterXSize, height=target.RasterYSize,
                       resampleAlg=resampling, dstNodata=float("nan"), overviewLevel="NONE",
                       warpOptions=["INIT_DEST=NO_DATA"])
    return [warped.GetRasterBand(n).ReadAsArray() for n in (1, 2)]


@pytest.mark.parametrize("crs, resolution, resampling, used", [
    ("EPSG:32634", (10.0, 10.0), None, "bilinear"),          # the neighbouring zone
    ("EPSG:32633", (20.0, 20.0), None, "average"),           # coarser: average
    ("EPSG:32633", (7.0, 7.0), "cubic", "cubic"),
    ("utm", (10.0, 10.0), "near", "near"),
])
@pytest.mark.parametrize("chunk_size", [5, 256])
def test_each_band_is_what_gdal_warp_gives(tmp_path, scene, crs, resolution, resampling, used,
                                           chunk_size):
    output = run(scene, str(tmp_path / "out.tif"),
                 engine.EngineGrid(crs, resolution, resampling), chunk_size=chunk_size,
                 threads=2)
    dataset = gdal.Open(output)
    g = dataset.GetGeoTransform()
    assert (g[1], -g[5]) == resolution
    assert g[0] / resolution[0] == round(g[0] / resolution[0])
    assert g[3] / resolution[1] == round(g[3] / resolution[1])
    red, nir = warped_like(scene, output, used)
    assert_bits_equal(read_band(output), reference_ndvi(red, nir))


def test_an_aligned_area_gets_no_extra_pixel(tmp_path, scene):
    area = engine.EngineArea(300100.0, 5199500.0, 300300.0, 5199900.0, "EPSG:32633")
    output = run(scene, str(tmp_path / "out.tif"), engine.EngineGrid("EPSG:32633", (20.0, 20.0)),
                 area)
    dataset = gdal.Open(output)
    assert (dataset.RasterXSize, dataset.RasterYSize) == (10, 20)
    assert dataset.GetGeoTransform() == (300100.0, 20.0, 0.0, 5199900.0, 0.0, -20.0)


def test_utm_is_the_zone_of_the_areas_centre(tmp_path, scene):
    output = run(scene, str(tmp_path / "out.tif"), engine.EngineGrid("utm", (10.0, 10.0)))
    reference = osr.SpatialReference(wkt=gdal.Open(output).GetProjection())
    assert reference.GetAuthorityCode(None) == "32633"


@pytest.mark.parametrize("grid, message", [
    (engine.EngineGrid("EPSG:32633", (-10.0, -10.0)), "a resolution must be a number above 0"),
    (engine.EngineGrid("EPSG:999999", (10.0, 10.0)), "is not one GDAL reads"),
    (engine.EngineGrid("EPSG:32633", (10.0, 10.0), "smooth"), "unknown resampling 'smooth'"),
    (engine.EngineGrid("EPSG:32633", (1e-9, 1e-9)), "more than 2\\^31 - 1 a side"),
])
def test_grids_that_cannot_be_made(tmp_path, scene, grid, message):
    with pytest.raises(ValueError, match=message):
        run(scene, str(tmp_path / "out.tif"), grid)
    assert not (tmp_path / "out.tif").exists()


def test_a_cloud_mask_in_another_zone_takes_the_nearest_class(tmp_path):
    rng = np.random.default_rng(5)
    red, nir = (rng.uniform(100, 4000, (HEIGHT, WIDTH)).astype(np.float32) for _ in range(2))
    bands = write_raster(tmp_path / "bands.tif", [red, nir], geotransform=GEOTRANSFORM,
                         projection=utm33())
    scl = rng.choice(np.array([4, 5, 8, 9], np.uint8), (HEIGHT // 2 + 1, WIDTH // 2 + 1))
    mask = write_raster(tmp_path / "scl.tif", [scl], dtype=gdal.GDT_Byte,
                        geotransform=(300000.0, 20.0, 0.0, 5200020.0, 0.0, -20.0),
                        projection=utm33())
    output = str(tmp_path / "out.tif")
    engine.run(engine.EngineRequest(
        (engine.EngineBand("red", bands, 1), engine.EngineBand("nir", bands, 2)),
        engine.EngineOutput(output), mask=True,
        cloud_mask=engine.EngineMask("classes", mask, (8, 9)),
        grid=engine.EngineGrid("EPSG:32634", (10.0, 10.0), "bilinear"),
        settings=engine.RunSettings(verbose=False, announce=False)))
    target = gdal.Open(output)
    g = target.GetGeoTransform()
    bounds = (g[0], g[3] + target.RasterYSize * g[5], g[0] + target.RasterXSize * g[1], g[3])
    classes = gdal.Warp("", mask, format="MEM", dstSRS=target.GetProjection(),
                        outputBounds=bounds, width=target.RasterXSize,
                        height=target.RasterYSize, resampleAlg="near", overviewLevel="NONE")
    classes = classes.GetRasterBand(1).ReadAsArray()
    assert set(np.unique(classes)) <= {0, 4, 5, 8, 9}      # never interpolated
    red_w, nir_w = warped_like(bands, output, "bilinear")
    expected = np.where(np.isin(classes, (8, 9)), np.float32(np.nan),
                        reference_ndvi(red_w, nir_w))
    assert_bits_equal(read_band(output), expected)
