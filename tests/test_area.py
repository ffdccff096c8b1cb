"""An area of interest on the scene's own grid: the output is the smallest
window of whole source pixels that covers the area's bounding box, bit for
bit the same pixels as the whole scene's output, with its geotransform moved
to the window; nothing is resampled."""
import numpy as np
import pytest
from osgeo import gdal, osr

import vegidx_cli
from conftest import assert_bits_equal, read_band, write_raster
from test_products import earth_search_item, s2_cogs, s2_values, save_item  # noqa: F401
from vegidx_cli import engine

GEOTRANSFORM = (300000.0, 10.0, 0.0, 5200020.0, 0.0, -10.0)
HEIGHT, WIDTH = 61, 47


def utm33():
    reference = osr.SpatialReference()
    reference.ImportFromEPSG(32633)
    return reference.ExportToWkt()


@pytest.fixture
def scene(tmp_path):
    rng = np.random.default_rng(17)
    red, nir = (rng.uniform(0, 5000, (HEIGHT, WIDTH)).astype(np.float32) for _ in range(2))
    return write_raster(tmp_path / "scene.tif", [red, nir], geotransform=GEOTRANSFORM,
                        projection=utm33(), options=["TILED=YES", "COMPRESS=DEFLATE",
                                                     "BLOCKXSIZE=16", "BLOCKYSIZE=16"])


def run(source, output, area=None, aoi=None, **settings):
    request = engine.EngineRequest(
        (engine.EngineBand("red", source, 1), engine.EngineBand("nir", source, 2)),
        engine.EngineOutput(output), area=area, aoi=aoi,
        settings=engine.RunSettings(verbose=False, announce=False, **settings))
    engine.run(request)
    return output


@pytest.fixture
def whole(tmp_path, scene):
    return read_band(run(scene, str(tmp_path / "whole.tif")))


# (west, south, east, north) in UTM 33N, and the window (column, row, width,
# height) it must give.
UTM_AREAS = [
    ((300100.0, 5199420.0, 300200.0, 5199520.0), (10, 50, 10, 10)),      # on pixel edges
    ((300101.0, 5199421.0, 300199.0, 5199519.0), (10, 50, 10, 10)),      # inside them
    ((300099.0, 5199419.0, 300201.0, 5199521.0), (9, 49, 12, 12)),       # just outside
    ((300105.0, 5199425.0, 300105.0, 5199425.0), (10, 59, 1, 1)),        # a point
    ((299000.0, 5199000.0, 300055.0, 5199955.0), (0, 6, 6, 55)),         # past two edges
    ((300000.0, 5199410.0, 300470.0, 5200020.0), (0, 0, 47, 61)),        # the whole scene
    ((300000.0, 5199500.0, 300470.0, 5199850.0), (0, 17, 47, 35)),       # whole rows, mid-block
]


@pytest.mark.parametrize("bounds, window", UTM_AREAS)
@pytest.mark.parametrize("chunk_size, threads", [(1, 1), (7, 3), (256, 2)])
def test_a_window_is_the_whole_outputs_pixels(tmp_path, scene, whole, bounds, window,
                                              chunk_size, threads):
    column, row, width, height = window
    output = run(scene, str(tmp_path / "window.tif"),
                 engine.EngineArea(*bounds, crs="EPSG:32633"), chunk_size=chunk_size,
                 threads=threads)
    dataset = gdal.Open(output)
    assert (dataset.RasterXSize, dataset.RasterYSize) == (width, height)
    g = GEOTRANSFORM
    assert dataset.GetGeoTransform() == (g[0] + column * g[1], g[1], 0.0,
                                         g[3] + row * g[5], 0.0, g[5])
    assert_bits_equal(read_band(output), whole[row:row + height, column:column + width])


def test_a_longitude_latitude_box_covers_its_transformed_bounds(tmp_path, scene, whole):
    bounds = (13.0, 46.9, 13.01, 46.95)
    utm = osr.SpatialReference()
    utm.ImportFromEPSG(32633)
    geographic = osr.SpatialReference()
    geographic.ImportFromEPSG(4326)
    geographic.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    utm.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    x0, y0, x1, y1 = osr.CoordinateTransformation(geographic, utm).TransformBounds(*bounds, 21)
    # A box there, moved onto the scene: the scene's origin at the box's west.
    g = (x0 - 70.0, 10.0, 0.0, y1 + 30.0, 0.0, -10.0)
    moved = write_raster(tmp_path / "moved.tif", [np.ones((HEIGHT, WIDTH), np.float32),
                                                  np.full((HEIGHT, WIDTH), 3, np.float32)],
                         geotransform=g, projection=utm33())
    output = run(moved, str(tmp_path / "window.tif"), engine.EngineArea(*bounds))
    dataset = gdal.Open(output)
    column = int(np.floor((x0 - g[0]) / 10 + 1e-6))
    row = int(np.floor((g[3] - y1) / 10 + 1e-6))
    width = min(WIDTH, int(np.ceil((x1 - g[0]) / 10 - 1e-6))) - column
    height = min(HEIGHT, int(np.ceil((g[3] - y0) / 10 - 1e-6))) - row
    assert (dataset.RasterXSize, dataset.RasterYSize) == (width, height)
    assert dataset.GetGeoTransform()[0] == g[0] + column * 10


def test_a_product_window_with_its_cloud_mask(tmp_path, s2_cogs):
    """The 20 m SCL goes with the 10 m window: the same NaN and values as the
    whole product's output there."""
    item = save_item(s2_cogs, earth_search_item())
    whole = str(tmp_path / "whole.tif")
    vegidx_cli.ndvi_product(item, whole, verbose=False)
    scene = vegidx_cli.resolve_product(item)
    part = str(tmp_path / "part.tif")
    request = engine.EngineRequest(
        tuple(engine.EngineBand(band.name if hasattr(band, "name") else name, band.file,
                                band.number, band.scale, band.offset, band.nodata)
              for name, band in (("red", scene.red), ("nir", scene.nir))),
        engine.EngineOutput(part), radiometry="explicit", mask=True,
        cloud_mask=scene.engine_mask(),
        area=engine.EngineArea(300030.0, 5199860.0, 300130.0, 5199990.0, "EPSG:32633"),
        settings=engine.RunSettings(verbose=False, announce=False, chunk_size=5))
    engine.run(request)
    assert_bits_equal(read_band(part), read_band(whole)[3:16, 3:13])


@pytest.mark.parametrize("bounds, crs, message", [
    ((400000.0, 5199420.0, 400100.0, 5199520.0), "EPSG:32633",
     "the area 400000,5199420 .. 400100,5199520 \\(EPSG:32633\\), 400000,5199420 .. "
     "400100,5199520 in EPSG:32633, misses '.*scene.tif', which covers "
     "300000,5199410 .. 300470,5200020"),
    ((300200.0, 5199420.0, 300100.0, 5199520.0), "EPSG:32633",
     "the area's west bound 300200 lies east of its east bound 300100"),
    ((300100.0, 5199520.0, 300200.0, 5199420.0), "EPSG:32633",
     "the area's south bound 5199520 lies north of its north bound 5199420"),
    ((float("nan"), 0.0, 1.0, 1.0), "EPSG:4326", "the area's bounds must be finite"),
    ((0.0, 0.0, 1.0, 1.0), "EPSG:99999999", "is not one GDAL reads"),
])
def test_areas_that_cannot_be_cut(tmp_path, scene, bounds, crs, message):
    with pytest.raises(ValueError, match=message):
        run(scene, str(tmp_path / "out.tif"), engine.EngineArea(*bounds, crs=crs))
    assert not (tmp_path / "out.tif").exists()


def test_a_scene_without_a_coordinate_system_has_no_area(tmp_path):
    plain = write_raster(tmp_path / "plain.tif", [np.ones((4, 4), np.float32)] * 2)
    with pytest.raises(ValueError, match="no coordinate reference system, which an area needs"):
        run(plain, str(tmp_path / "out.tif"), engine.EngineArea(0, 0, 1, 1))


# ------------------------------------------------------------- polygons --

def polygon_file(path, rings, epsg, driver="GPKG"):
    """A vector file with one polygon (outer ring, then holes) in EPSG:`epsg`."""
    from osgeo import ogr
    reference = osr.SpatialReference()
    reference.ImportFromEPSG(epsg)
    source = ogr.GetDriverByName(driver).CreateDataSource(str(path))
    layer = source.CreateLayer("area", reference if driver != "GeoJSON" or epsg != 4326
                               else None, ogr.wkbPolygon)
    polygon = ogr.Geometry(ogr.wkbPolygon)
    for ring_points in rings:
        ring = ogr.Geometry(ogr.wkbLinearRing)
        for x, y in ring_points:
            ring.AddPoint_2D(x, y)
        polygon.AddGeometry(ring)
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetGeometry(polygon)
    layer.CreateFeature(feature)
    source = None
    return str(path)


def drawn(vector, output):
    """The pixels of `output`'s grid whose centre GDAL's rasterizer puts
    inside the polygons."""
    target = gdal.Open(output)
    canvas = gdal.GetDriverByName("MEM").Create("", target.RasterXSize, target.RasterYSize, 1,
                                                gdal.GDT_Byte)
    canvas.SetGeoTransform(target.GetGeoTransform())
    canvas.SetProjection(target.GetProjection())
    gdal.Rasterize(canvas, vector, burnValues=[1])
    return canvas.GetRasterBand(1).ReadAsArray() == 1


def run_aoi(source, output, aoi, **settings):
    return run(source, output, aoi=aoi, **settings)


def rectangle(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0)]


@pytest.mark.parametrize("chunk_size", [1, 9])
def test_a_polygon_with_a_hole_masks_what_lies_outside(tmp_path, scene, whole, chunk_size):
    outer = rectangle(300052.0, 5199500.0, 300313.0, 5199903.0)
    hole = rectangle(300120.0, 5199600.0, 300200.0, 5199700.0)
    aoi = polygon_file(tmp_path / "field.gpkg", [outer, hole], 32633)
    output = run_aoi(scene, str(tmp_path / "field.tif"), aoi, chunk_size=chunk_size, threads=2)
    dataset = gdal.Open(output)
    # The box: columns 5..31 (300050..300320), rows 11..52 (5199910..5199490).
    assert (dataset.RasterXSize, dataset.RasterYSize) == (27, 41)
    values = read_band(output)
    expected = np.where(drawn(aoi, output), whole[11:52, 5:32], np.float32(np.nan))
    assert_bits_equal(values, expected)
    assert np.isnan(values[(5199905 - 5199650) // 10, (300160 - 300050) // 10])   # the hole
    assert dataset.GetRasterBand(1).GetNoDataValue() != dataset.GetRasterBand(1).GetNoDataValue()


def test_a_geojson_in_longitude_latitude(tmp_path, scene, whole):
    utm = osr.SpatialReference()
    utm.ImportFromEPSG(32633)
    utm.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    geographic = osr.SpatialReference()
    geographic.ImportFromEPSG(4326)
    geographic.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    to_lonlat = osr.CoordinateTransformation(utm, geographic)
    corners = [to_lonlat.TransformPoint(x, y)[:2] for x, y in
               [(300060.0, 5199500.0), (300400.0, 5199520.0), (300250.0, 5199990.0),
                (300060.0, 5199500.0)]]
    aoi = polygon_file(tmp_path / "field.geojson", [corners], 4326, "GeoJSON")
    output = run_aoi(scene, str(tmp_path / "field.tif"), aoi)
    inside = drawn(aoi, output)
    values = read_band(output)
    assert inside.any() and (~inside).any()
    assert np.isnan(values[~inside]).all()
    g = gdal.Open(output).GetGeoTransform()
    column, row = round((g[0] - GEOTRANSFORM[0]) / 10), round((GEOTRANSFORM[3] - g[3]) / 10)
    window = whole[row:row + values.shape[0], column:column + values.shape[1]]
    assert_bits_equal(values[inside], window[inside])


def test_areas_of_interest_that_cannot_be_used(tmp_path, scene):
    garbage = tmp_path / "garbage.gpkg"
    garbage.write_bytes(b"not a vector file at all")
    with pytest.raises(OSError, match="cannot read the area of interest '.*garbage.gpkg'"):
        run_aoi(scene, str(tmp_path / "out.tif"), str(garbage))
    points = tmp_path / "points.geojson"
    points.write_text('{"type": "FeatureCollection", "features": [{"type": "Feature", '
                      '"properties": {}, "geometry": {"type": "Point", "coordinates": [13, 47]}}]}')
    with pytest.raises(ValueError, match="holds no polygon"):
        run_aoi(scene, str(tmp_path / "out.tif"), str(points))
    far = polygon_file(tmp_path / "far.gpkg", [rectangle(500000, 5000000, 500100, 5000100)],
                       32633)
    with pytest.raises(ValueError, match="misses"):
        run_aoi(scene, str(tmp_path / "out.tif"), far)
    request = engine.EngineRequest(
        (engine.EngineBand("red", scene, 1), engine.EngineBand("nir", scene, 2)),
        engine.EngineOutput(str(tmp_path / "out.tif")), aoi=far,
        area=engine.EngineArea(0, 0, 1, 1))
    with pytest.raises(ValueError, match="not both"):
        engine.run(request)
    assert not (tmp_path / "out.tif").exists()


def test_the_plan_is_the_grid_the_output_gets(tmp_path, scene):
    area = engine.EngineArea(300101.0, 5199421.0, 300199.0, 5199519.0, "EPSG:32633")
    request = engine.EngineRequest(
        (engine.EngineBand("red", scene, 1), engine.EngineBand("nir", scene, 2)),
        engine.EngineOutput(str(tmp_path / "out.tif")), area=area,
        settings=engine.RunSettings(verbose=False, announce=False))
    plan = engine.plan(request)
    assert not (tmp_path / "out.tif").exists()
    engine.run(request)
    dataset = gdal.Open(str(tmp_path / "out.tif"))
    assert (plan["width"], plan["height"]) == (dataset.RasterXSize, dataset.RasterYSize)
    assert plan["geotransform"] == dataset.GetGeoTransform()
    assert [name for name, _, _ in plan["bands"]] == ["red", "nir"]


def test_a_window_of_a_remote_cog_reads_only_its_tiles(tmp_path, http_server):
    """Over HTTP a window costs what gdal_translate -projwin of each band
    costs: its tiles only, in few requests."""
    size = 1024
    rng = np.random.default_rng(3)
    for name in ("red", "nir"):
        memory = gdal.GetDriverByName("MEM").Create("", size, size, 1, gdal.GDT_UInt16)
        memory.SetGeoTransform(GEOTRANSFORM)
        memory.SetProjection(utm33())
        memory.GetRasterBand(1).WriteArray(rng.integers(1, 4000, (size, size)).astype(np.uint16))
        gdal.GetDriverByName("COG").CreateCopy(str(http_server.root / f"{name}.tif"), memory,
                                               options=["BLOCKSIZE=256", "COMPRESS=DEFLATE",
                                                        "OVERVIEWS=NONE"])
    # A quarter of each side: 1/16 of the scene, off the tile grid.
    x0, y0 = GEOTRANSFORM[0] + 3000.0, GEOTRANSFORM[3] - 5555.0
    bounds = (x0, y0 - 2560.0, x0 + 2560.0, y0)
    config = {"GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR", "GDAL_HTTP_MERGE_CONSECUTIVE_RANGES":
              "YES", "CPL_VSIL_CURL_CHUNK_SIZE": "16384"}
    http_server.reset_counts()
    for key, value in config.items():
        gdal.SetConfigOption(key, value)
    try:
        for name in ("red", "nir"):
            gdal.Translate(str(tmp_path / f"{name}.tif"), http_server.vsicurl(f"{name}.tif"),
                           projWin=[bounds[0], bounds[3], bounds[2], bounds[1]])
            gdal.VSICurlClearCache()
    finally:
        for key in config:
            gdal.SetConfigOption(key, None)
    theirs = http_server.count("GET"), http_server.body_bytes()
    http_server.reset_counts()
    request = engine.EngineRequest(
        (engine.EngineBand("red", http_server.vsicurl("red.tif"), 1),
         engine.EngineBand("nir", http_server.vsicurl("nir.tif"), 1)),
        engine.EngineOutput(str(tmp_path / "out.tif")),
        area=engine.EngineArea(*bounds, crs="EPSG:32633"),
        settings=engine.RunSettings(verbose=False, announce=False))
    engine.run(request)
    ours = http_server.count("GET"), http_server.body_bytes()
    print("GETs and bytes, vegidx against gdal_translate:", ours, theirs)
    assert gdal.Open(str(tmp_path / "out.tif")).RasterXSize == 256
    assert ours[0] <= 1.2 * theirs[0] + 2, (ours, theirs)
    assert ours[1] <= 1.2 * theirs[1], (ours, theirs)
    assert ours[1] < 0.25 * 2 * size * size * 2          # far from the whole bands
