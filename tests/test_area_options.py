"""The area and grid options of `vegidx ndvi`, `index`, `ndvi-batch` and
`info`, and the keywords of the Python API that carry them: --bbox (in
longitude/latitude or --bbox-crs), --aoi, --crs, --resolution and
--resampling become the engine's area, polygons and grid; a window on the
scene's grid holds the whole output's pixels bit for bit."""
import json
import os
import shutil

import numpy as np
import pytest
from osgeo import gdal, osr

import vegidx_cli
from conftest import assert_bits_equal, read_band, reference_ndvi, write_raster
from test_area import (GEOTRANSFORM, HEIGHT, WIDTH, drawn, polygon_file, rectangle,  # noqa: F401
                       scene, utm33, whole)
from test_products import (LANDSAT_ID, earth_search_item, landsat_values,  # noqa: F401
                           make_landsat, run_cli, s2_cogs, s2_values, save_item)
from test_target_grid import warped_like

# A box in UTM 33N inside the scene and the window (column, row, width,
# height) of the scene's grid it snaps to.
UTM_BOX = (300101.0, 5199421.0, 300199.0, 5199519.0)
UTM_WINDOW = (10, 50, 10, 10)


def reference(epsg):
    crs = osr.SpatialReference()
    crs.ImportFromEPSG(epsg)
    crs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return crs


def longitude_latitude(bounds):
    """A box in longitude/latitude around a UTM 33N box."""
    return osr.CoordinateTransformation(reference(32633), reference(4326)).TransformBounds(
        *bounds, 21)


def window_of(lonlat):
    """The window of the scene's grid that covers a longitude/latitude box:
    its bounds in UTM 33N snapped outward to whole pixels."""
    x0, y0, x1, y1 = osr.CoordinateTransformation(reference(4326), reference(32633)
                                                  ).TransformBounds(*lonlat, 21)
    g = GEOTRANSFORM
    column = max(0, int(np.floor((x0 - g[0]) / g[1] + 1e-6)))
    row = max(0, int(np.floor((g[3] - y1) / -g[5] + 1e-6)))
    width = min(WIDTH, int(np.ceil((x1 - g[0]) / g[1] - 1e-6))) - column
    height = min(HEIGHT, int(np.ceil((g[3] - y0) / -g[5] - 1e-6))) - row
    return column, row, width, height


def text(values):
    return ",".join(repr(float(value)) for value in values)


def assert_window(output, whole, window, band=1):
    column, row, width, height = window
    dataset = gdal.Open(str(output))
    assert (dataset.RasterXSize, dataset.RasterYSize) == (width, height)
    g = GEOTRANSFORM
    assert dataset.GetGeoTransform() == (g[0] + column * g[1], g[1], 0.0,
                                         g[3] + row * g[5], 0.0, g[5])
    assert_bits_equal(read_band(output, band), whole[row:row + height, column:column + width])


@pytest.fixture
def pair(tmp_path, scene):
    """The scene's red and NIR as two files."""
    source = gdal.Open(scene)
    red, nir = (source.GetRasterBand(n).ReadAsArray() for n in (1, 2))
    return tuple(write_raster(tmp_path / name, [values], geotransform=GEOTRANSFORM,
                              projection=utm33())
                 for name, values in (("red.tif", red), ("nir.tif", nir)))


# (the command's files and band options, the band of the output holding NDVI)
FORMS = {
    "one file": (("ndvi", "{scene}", "{out}", "--red", "1", "--nir", "2"), 1),
    "two files": (("ndvi", "{red}", "{nir}", "{out}"), 1),
    "index": (("index", "{scene}", "{out}", "--red", "1", "--nir", "2",
               "--index", "evi2,ndvi"), 2),
    "index, two files": (("index", "{red}", "{nir}", "{out}", "--index", "ndvi"), 1),
}

# (the area options, the window they give)
BOXES = {
    "utm": (("--bbox", text(UTM_BOX), "--bbox-crs", "EPSG:32633"), UTM_WINDOW),
    "bare epsg code": (("--bbox", text(UTM_BOX), "--bbox-crs", "32633"), UTM_WINDOW),
    "on pixel edges": (("--bbox=300100,5199420,300200,5199520", "--bbox-crs", "32633"),
                       UTM_WINDOW),
    "longitude/latitude": (("--bbox", text(longitude_latitude(UTM_BOX))),
                           window_of(longitude_latitude(UTM_BOX))),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("box", BOXES)
def test_a_bbox_writes_the_whole_outputs_pixels_there(tmp_path, scene, pair, whole, form, box):
    command, band = FORMS[form]
    options, window = BOXES[box]
    names = {"scene": scene, "red": pair[0], "nir": pair[1], "out": tmp_path / "out.tif"}
    result = run_cli(*(part.format(**names) for part in command), *options, "--quiet")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert_window(tmp_path / "out.tif", whole, window, band)


@pytest.mark.parametrize("driver, epsg", [("GeoJSON", 4326), ("GeoJSON", 32633),
                                          ("GPKG", 32633)])
def test_an_aoi_masks_what_lies_outside_its_polygons(tmp_path, scene, whole, driver, epsg):
    to_file = osr.CoordinateTransformation(reference(32633), reference(epsg))
    ring = [to_file.TransformPoint(x, y)[:2] for x, y in
            [(300052.0, 5199500.0), (300313.0, 5199530.0), (300250.0, 5199903.0),
             (300052.0, 5199500.0)]]
    name = "field.geojson" if driver == "GeoJSON" else "field.gpkg"
    polygon_file(tmp_path / name, [ring], epsg, driver)
    # ~ is expanded, as for every file name.
    result = run_cli("ndvi", scene, tmp_path / "out.tif", "--red", "1", "--nir", "2", "--aoi",
                     f"~/{name}", "--quiet", env={"HOME": str(tmp_path)})
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    output = str(tmp_path / "out.tif")
    g = gdal.Open(output).GetGeoTransform()
    column, row = round((g[0] - GEOTRANSFORM[0]) / 10), round((GEOTRANSFORM[3] - g[3]) / 10)
    values = read_band(output)
    inside = drawn(str(tmp_path / name), output)
    assert inside.any() and (~inside).any()
    window = whole[row:row + values.shape[0], column:column + values.shape[1]]
    assert_bits_equal(values, np.where(inside, window, np.float32(np.nan)))


def test_an_aoi_by_url(tmp_path, scene, whole, http_server):
    polygon_file(tmp_path / "field.geojson", [rectangle(*UTM_BOX)], 32633, "GeoJSON")
    http_server.root = tmp_path
    result = run_cli("ndvi", scene, tmp_path / "out.tif", "--red", "1", "--nir", "2", "--aoi",
                     http_server.url("field.geojson"), "--quiet")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert http_server.count("GET", "/field.geojson") >= 1
    assert_window(tmp_path / "out.tif", whole, UTM_WINDOW)


# (the grid options, the CRS's EPSG code, the resolution, the resampling the
# bands go through)
GRIDS = [
    (("--crs", "EPSG:32634", "--resolution", "10"), 32634, (10.0, 10.0), "bilinear"),
    (("--crs", "32633", "--resolution", "20"), 32633, (20.0, 20.0), "average"),
    (("--resolution", "7,9", "--resampling", "CUBIC"), 32633, (7.0, 9.0), "cubic"),
    (("--crs", "UTM", "--resolution", "15", "--resampling", "near"), 32633, (15.0, 15.0),
     "near"),
]


@pytest.mark.parametrize("options, epsg, resolution, resampling", GRIDS)
def test_crs_and_resolution_give_the_grid(tmp_path, scene, options, epsg, resolution,
                                          resampling):
    output = str(tmp_path / "out.tif")
    result = run_cli("ndvi", scene, output, "--red", "1", "--nir", "2", *options, "--quiet")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    dataset = gdal.Open(output)
    g = dataset.GetGeoTransform()
    assert (g[1], -g[5]) == resolution
    assert g[0] / resolution[0] == round(g[0] / resolution[0])      # edges on multiples
    assert g[3] / resolution[1] == round(g[3] / resolution[1])
    assert osr.SpatialReference(wkt=dataset.GetProjection()).GetAuthorityCode(None) == str(epsg)
    red, nir = warped_like(scene, output, resampling)
    assert_bits_equal(read_band(output), reference_ndvi(red, nir))


def test_an_aligned_bbox_on_a_coarser_grid_gets_no_extra_pixel(tmp_path, scene):
    output = str(tmp_path / "out.tif")
    result = run_cli("ndvi", scene, output, "--red", "1", "--nir", "2", "--quiet",
                     "--bbox", "300100,5199500,300300,5199900", "--bbox-crs", "EPSG:32633",
                     "--resolution", "20")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    dataset = gdal.Open(output)
    assert (dataset.RasterXSize, dataset.RasterYSize) == (10, 20)
    assert dataset.GetGeoTransform() == (300100.0, 20.0, 0.0, 5199900.0, 0.0, -20.0)


PRODUCT_BOX = ("--bbox", "300030,5199860,300130,5199990", "--bbox-crs", "EPSG:32633")


@pytest.mark.parametrize("command", ["ndvi", "index"])
def test_a_product_window_keeps_its_cloud_mask(tmp_path, s2_cogs, command):
    """The 20 m SCL goes with the 10 m window: the same NaN and values as the
    whole product's output there."""
    item = save_item(s2_cogs, earth_search_item())
    whole_output, part = str(tmp_path / "whole.tif"), str(tmp_path / "part.tif")
    for output, options in ((whole_output, ()), (part, PRODUCT_BOX)):
        result = run_cli(command, item, output, *options, "--quiet")
        assert (result.returncode, result.stderr) == (0, ""), result.stderr
    whole_values = read_band(whole_output)
    assert np.isnan(whole_values[3:16, 3:13]).any()           # clouds in the window
    assert_bits_equal(read_band(part), whole_values[3:16, 3:13])
    assert gdal.Open(part).GetGeoTransform()[:4] == (300030.0, 10.0, 0.0, 5199990.0)


def test_a_batch_cuts_each_scene_to_the_box(tmp_path, scene, whole):
    """Two files, the second moved 100 m east: each gets the box's window of
    its own grid."""
    source = gdal.Open(scene)
    moved = (GEOTRANSFORM[0] + 100.0, *GEOTRANSFORM[1:])
    other = write_raster(tmp_path / "other.tif",
                         [source.GetRasterBand(n).ReadAsArray() for n in (1, 2)],
                         geotransform=moved, projection=utm33())
    result = run_cli("ndvi-batch", scene, other, "--red", "1", "--nir", "2", "--out-dir",
                     tmp_path / "out", "--workers", "1", "--bbox", text(UTM_BOX),
                     "--bbox-crs", "EPSG:32633")
    assert result.returncode == 0, result.stdout + result.stderr
    assert_window(tmp_path / "out" / "scene_ndvi.tif", whole, UTM_WINDOW)
    column, row, width, height = UTM_WINDOW
    values = read_band(tmp_path / "out" / "other_ndvi.tif")
    assert gdal.Open(str(tmp_path / "out" / "other_ndvi.tif")).GetGeoTransform()[0] == 300100.0
    assert_bits_equal(values, whole[row:row + height, column - 10:column - 10 + width])


# (the API call, its keywords): each writes the UTM box's window.
CALLS = [
    ("ndvi_scene", {"red_band_index": 1, "nir_band_index": 2}),
    ("ndvi_scene", {"nir_file": "{nir}", "input_file": "{red}"}),
    ("index_scene", {"red_band_index": 1, "nir_band_index": 2, "indices": ["ndvi"]}),
]


@pytest.mark.parametrize("function, keywords", CALLS)
@pytest.mark.parametrize("area", [{"bbox": UTM_BOX, "bbox_crs": "EPSG:32633"},
                                  {"bbox": list(UTM_BOX), "bbox_crs": "32633",
                                   "resampling": "near"},
                                  {"bbox": longitude_latitude(UTM_BOX)}])
def test_the_api_keywords(tmp_path, scene, pair, whole, function, keywords, area):
    names = {"red": pair[0], "nir": pair[1]}
    given = {key: value.format(**names) if isinstance(value, str) else value
             for key, value in keywords.items()}
    input_file = given.pop("input_file", scene)
    getattr(vegidx_cli, function)(input_file, tmp_path / "out.tif", verbose=False,
                                  **given, **area)
    window = UTM_WINDOW if "bbox_crs" in area else window_of(area["bbox"])
    assert_window(tmp_path / "out.tif", whole, window)


def test_the_api_grid_and_aoi_keywords(tmp_path, scene, s2_cogs, monkeypatch):
    vegidx_cli.ndvi_scene(scene, tmp_path / "grid.tif", 1, 2, verbose=False, crs="EPSG:32634",
                          resolution=(10, 20), resampling="cubic")
    g = gdal.Open(str(tmp_path / "grid.tif")).GetGeoTransform()
    assert (g[1], g[5]) == (10.0, -20.0)
    red, nir = warped_like(scene, str(tmp_path / "grid.tif"), "cubic")
    assert_bits_equal(read_band(tmp_path / "grid.tif"), reference_ndvi(red, nir))
    # A product, with a relative aoi.
    polygon_file(tmp_path / "field.gpkg", [rectangle(300030, 5199860, 300130, 5199990)], 32633)
    monkeypatch.chdir(tmp_path)
    item = save_item(s2_cogs, earth_search_item())
    vegidx_cli.ndvi_product(item, tmp_path / "whole.tif", verbose=False)
    vegidx_cli.index_product(item, tmp_path / "part.tif", ["ndvi"], verbose=False,
                             aoi="field.gpkg")
    assert_bits_equal(read_band(tmp_path / "part.tif"), read_band(tmp_path / "whole.tif")[3:16,
                                                                                          3:13])


def test_a_batch_from_python_takes_the_aoi_from_the_callers_folder(tmp_path, scene, whole,
                                                                    monkeypatch):
    polygon_file(tmp_path / "field.gpkg", [rectangle(*UTM_BOX)], 32633)
    monkeypatch.chdir(tmp_path)
    report = vegidx_cli.ndvi_batch([scene], tmp_path / "out", 1, 2, workers=1,
                                   aoi="field.gpkg")
    assert not report.failed, report.failed
    values = read_band(tmp_path / "out" / "scene_ndvi.tif")
    column, row, width, height = UTM_WINDOW
    assert values.shape == (height, width)
    inside = drawn(str(tmp_path / "field.gpkg"), str(tmp_path / "out" / "scene_ndvi.tif"))
    assert_bits_equal(values[inside], whole[row:row + height, column:column + width][inside])


@pytest.mark.parametrize("keywords, error, message", [
    ({"bbox": (1, 2, 3)}, ValueError, "4 numbers, not 3"),
    ({"bbox": "1,2,3,4"}, TypeError, "not str"),
    ({"bbox": (3, 0, 1, 1)}, ValueError, "west bound 3 lies east of its east bound 1"),
    ({"bbox": (0, 1, 1, 0)}, ValueError, "south bound 1 lies north of its north bound 0"),
    ({"bbox": (0, 0, float("inf"), 1)}, ValueError, "must be finite"),
    ({"bbox": (0, 0, 1, 1), "aoi": "field.gpkg"}, ValueError, "not both"),
    ({"bbox_crs": "EPSG:32633"}, ValueError, "bbox_crs is the CRS of bbox"),
    ({"resolution": 0}, ValueError, "resolution must be above 0, not 0"),
    ({"resolution": (10, -1)}, ValueError, "resolution must be above 0, not -1"),
    ({"resolution": (1, 2, 3)}, ValueError, "one number or \\(x, y\\)"),
    ({"resampling": "smooth"}, ValueError, "resampling must be one of near, bilinear"),
    ({"crs": ""}, ValueError, "crs is empty"),
    ({"crs": "nonsense"}, ValueError, "'nonsense' is not one GDAL reads"),
    ({"bbox": (13, 40, 13.1, 40.1)}, ValueError, "misses '.*scene.tif', which covers "
                                                 "300000,5199410 .. 300470,5200020"),
])
def test_api_areas_and_grids_that_cannot_be_used(tmp_path, scene, keywords, error, message):
    with pytest.raises(error, match=message):
        vegidx_cli.ndvi_scene(scene, tmp_path / "out.tif", 1, 2, verbose=False, **keywords)
    assert not (tmp_path / "out.tif").exists()


def info_lines(*arguments):
    result = run_cli("info", *arguments)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return dict(line.split(None, 1) for line in result.stdout.splitlines())


@pytest.mark.parametrize("options, crs, resolution, size, bounds", [
    ((), "EPSG:32633", "10, 10", "20 x 24", "300000, 5199780, 300200, 5200020"),
    (PRODUCT_BOX, "EPSG:32633", "10, 10", "10 x 13", "300030, 5199860, 300130, 5199990"),
    (("--resolution", "20"), "EPSG:32633", "20, 20", "10 x 12",
     "300000, 5199780, 300200, 5200020"),
    (("--crs", "EPSG:32634", "--resolution", "20,30"), "EPSG:32634", "20, 30", None, None),
    (("--crs", "EPSG:4326", "--resolution", "0.0005"), "EPSG:4326", "0.0005, 0.0005", None,
     None),
])
def test_info_prints_the_grid_ndvi_writes(tmp_path, s2_cogs, options, crs, resolution, size,
                                          bounds):
    item = save_item(s2_cogs, earth_search_item())
    plain = info_lines(item)
    lines = info_lines(item, *options)
    # The resolution's lines first, as they were; then the grid and the bands.
    assert list(lines)[:len(plain) - 5] == list(plain)[:-5]
    assert list(lines)[-5:] == ["GRID_CRS", "GRID_RESOLUTION", "GRID_SIZE", "GRID_BOUNDS",
                                "BANDS"]
    assert (lines["GRID_CRS"], lines["GRID_RESOLUTION"]) == (crs, resolution)
    assert lines["BANDS"] == "red (B04.tif), nir (B08.tif)"
    assert size is None or lines["GRID_SIZE"] == size
    assert bounds is None or lines["GRID_BOUNDS"] == bounds
    output = tmp_path / "out.tif"
    result = run_cli("ndvi", item, output, *options, "--quiet")
    assert result.returncode == 0, result.stderr
    dataset = gdal.Open(str(output))
    g = dataset.GetGeoTransform()
    width, height = dataset.RasterXSize, dataset.RasterYSize
    assert lines["GRID_SIZE"] == f"{width} x {height}"
    assert [float(value) for value in lines["GRID_BOUNDS"].split(", ")] == pytest.approx(
        [g[0], g[3] + height * g[5], g[0] + width * g[1], g[3]], rel=1e-11)
    data = json.loads(run_cli("info", item, "--json", *options).stdout)
    assert data["grid"]["crs"] == crs and (data["grid"]["width"], data["grid"]["height"]) == (
        width, height)
    assert data["grid"]["resolution"] == [g[1], -g[5]]
    assert data["grid"]["bands"] == [{"name": "red", "file": str(s2_cogs / "B04.tif"), "band": 1},
                                     {"name": "nir", "file": str(s2_cogs / "B08.tif"), "band": 1}]


def test_info_with_indices_names_their_bands(tmp_path, landsat_values):
    folder = make_landsat(tmp_path, landsat_values)
    lines = info_lines(folder, "--index", "ndwi")
    assert lines["BANDS"] == f"green ({LANDSAT_ID}_SR_B3.TIF), nir ({LANDSAT_ID}_SR_B5.TIF)"
    assert (lines["GRID_RESOLUTION"], lines["GRID_SIZE"]) == ("30, 30", "20 x 24")


def test_info_says_why_there_is_no_grid(tmp_path, s2_cogs):
    item = save_item(s2_cogs, earth_search_item())
    plain = info_lines(item)
    os.remove(s2_cogs / "B08.tif")
    lines = info_lines(item)
    assert list(lines) == list(plain)[:-5] + ["GRID", "BANDS"]
    assert lines["GRID"].startswith("unknown: ") and "B08.tif" in lines["GRID"]
    assert lines["BANDS"] == "red (B04.tif), nir (B08.tif)"
    data = json.loads(run_cli("info", item, "--json").stdout)
    assert "B08.tif" in data["grid"]["error"] and len(data["grid"]["bands"]) == 2
    # An area that misses the product is said there too.
    shutil.copy(s2_cogs / "B04.tif", s2_cogs / "B08.tif")
    lines = info_lines(item, "--bbox", "13,40,13.1,40.1")
    assert "misses" in lines["GRID"]


# Usage errors: exit 2, one line. {scene} holds red and NIR, {item} is a
# Sentinel-2 item, {out} the output.
USAGE_ERRORS = [
    ("ndvi {scene} {out} --red 1 --nir 2 --bbox 1,2,3", "not W,S,E,N (four comma-separated"),
    ("ndvi {scene} {out} --red 1 --nir 2 --bbox a,b,c,d", "not W,S,E,N"),
    ("ndvi {scene} {out} --red 1 --nir 2 --bbox 3,40,1,41",
     "the area's west bound 3 lies east of its east bound 1"),
    ("ndvi {scene} {out} --red 1 --nir 2 --bbox 1,41,3,40",
     "the area's south bound 41 lies north of its north bound 40"),
    ("ndvi {scene} {out} --red 1 --nir 2 --bbox -10,40,-9,41",
     "the area -10,40 .. -9,41 (EPSG:4326), "),
    ("ndvi {scene} {out} --red 1 --nir 2 --bbox 1,2,3,4 --aoi {aoi}",
     "--bbox and --aoi cannot be combined"),
    ("ndvi {scene} {out} --red 1 --nir 2 --bbox-crs EPSG:32633", "--bbox-crs is the CRS of --bbox"),
    ("ndvi {scene} {out} --red 1 --nir 2 --resolution 0", "a resolution must be above 0"),
    ("ndvi {scene} {out} --red 1 --nir 2 --resolution -10", "a resolution must be above 0"),
    ("ndvi {scene} {out} --red 1 --nir 2 --resolution 1,2,3", "not R or RX,RY"),
    ("ndvi {scene} {out} --red 1 --nir 2 --resampling smooth", "invalid choice: 'smooth'"),
    ("ndvi {scene} {out} --red 1 --nir 2 --crs EPSG:999999", "is not one GDAL reads"),
    ("ndvi {scene} {out} --red 1 --nir 2 --aoi {missing}",
     "cannot read the area of interest '{missing}': "),
    ("ndvi {scene} {out} --red 1 --nir 2 --aoi {empty}", "cannot read the area of interest"),
    ("ndvi {scene} {out} --red 1 --nir 2 --aoi {scene}", "not recognized as a supported"),
    ("ndvi {scene} {out} --red 1 --nir 2 --aoi {points}", "holds no polygon"),
    ("ndvi {scene} {out} --red 1 --nir 2 --aoi {far}", "misses"),
    ("index {scene} {out} --red 1 --nir 2 --bbox 1,2,3", "not W,S,E,N"),
    ("index {scene} {out} --red 1 --nir 2 --crs nonsense", "'nonsense' is not one GDAL reads"),
    ("ndvi {item} {out} --bbox 13,40,13.1,40.1", "misses"),
    ("ndvi {item} {out} --aoi {missing}", "cannot read the area of interest"),
    ("ndvi-batch {scene} --out-dir {out} --red 1 --nir 2 --resolution 0",
     "a resolution must be above 0"),
    ("ndvi-batch {scene} --out-dir {out} --red 1 --nir 2 --aoi {missing}",
     "cannot read --aoi {missing}: No such file or directory"),
    ("ndvi-batch {scene} --out-dir {out} --red 1 --nir 2 --aoi {empty}",
     "cannot read --aoi {empty}: the file is empty"),
    ("info {item} --bbox 1,2,3,4 --aoi {aoi}", "--bbox and --aoi cannot be combined"),
    ("info {item} --resolution 0", "a resolution must be above 0"),
]


@pytest.mark.parametrize("arguments, message", USAGE_ERRORS)
def test_usage_errors_exit_2_with_one_line(tmp_path, scene, s2_cogs, arguments, message):
    points = tmp_path / "points.geojson"
    points.write_text('{"type": "FeatureCollection", "features": [{"type": "Feature", '
                      '"properties": {}, "geometry": {"type": "Point", "coordinates": [13, 47]}}]}')
    (tmp_path / "empty.geojson").write_bytes(b"")
    names = {"scene": scene, "out": tmp_path / "out.tif", "item": save_item(
        s2_cogs, earth_search_item()), "missing": tmp_path / "missing.geojson",
        "empty": tmp_path / "empty.geojson", "points": points,
        "aoi": polygon_file(tmp_path / "field.gpkg", [rectangle(*UTM_BOX)], 32633),
        "far": polygon_file(tmp_path / "far.gpkg",
                            [rectangle(500000, 5000000, 500100, 5000100)], 32633)}
    result = run_cli(*(part.format(**names) for part in arguments.split()))
    assert result.returncode == 2, result.stdout + result.stderr
    assert result.stderr.startswith("vegidx: ") and result.stderr.count("\n") == 1, (
        result.stderr)
    assert message.format(**names) in result.stderr, result.stderr
    assert not (tmp_path / "out.tif").exists()
