"""Composites over time: items on one grid and on another UTM zone's, a day
seen twice, clouds and nodata; every reducer against numpy over the stack of
what `index_product` gives for each item on the composite's grid."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest
from osgeo import gdal, osr

from conftest import assert_bits_equal, read_band

import vegidx_cli
from vegidx_cli.composites.api import composite
from vegidx_cli.engine import composite_block, composite_write

SCL_MASKED = (0, 1, 3, 8, 9, 10)
COG = "image/tiff; application=geotiff; profile=cloud-optimized"
# The composite's area, in UTM 33N: 40 x 30 pixels of 10 m.
AREA = (770000.0, 4000000.0, 770400.0, 4000300.0)


def wkt(epsg):
    reference = osr.SpatialReference()
    reference.ImportFromEPSG(epsg)
    return reference.ExportToWkt()


def lonlat_box(epsg, west, south, east, north):
    source = osr.SpatialReference()
    source.ImportFromEPSG(epsg)
    target = osr.SpatialReference()
    target.ImportFromEPSG(4326)
    target.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    source.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    box = osr.CoordinateTransformation(source, target).TransformBounds(west, south, east, north,
                                                                       21)
    return list(box)


def write_band(path, values, geotransform, epsg, block=16, layout=("COMPRESS=DEFLATE",)):
    """`block`: the tiles' side, or 0 for strips of 4 rows."""
    dtype = gdal.GDT_Byte if values.dtype == np.uint8 else gdal.GDT_UInt16
    memory = gdal.GetDriverByName("MEM").Create("", values.shape[1], values.shape[0], 1, dtype)
    memory.SetGeoTransform(geotransform)
    memory.SetProjection(wkt(epsg))
    memory.GetRasterBand(1).WriteArray(values)
    memory.GetRasterBand(1).SetNoDataValue(0)
    blocks = (["TILED=YES", f"BLOCKXSIZE={block}", f"BLOCKYSIZE={block}"] if block
              else ["ROWSPERSTRIP=4"])
    gdal.GetDriverByName("GTiff").CreateCopy(str(path), memory, options=[*blocks, *layout])


def make_item(folder, item_id, when, *, epsg=32633, origin=(770000.0, 4000300.0),
              size=(40, 30), seed=0, clouds=0.1, ndvi_boost=0, block=16,
              layout=("COMPRESS=DEFLATE",)):
    """A Sentinel-2 L2A-like item: red, nir (10 m), swir16 and SCL (20 m),
    DN x 0.0001 - 0.1, nodata 0, some clouds and a nodata corner."""
    rng = np.random.default_rng(seed)
    width, height = size
    red = rng.integers(1100, 3000, (height, width)).astype(np.uint16)
    nir = rng.integers(2000, 6000, (height, width)).astype(np.uint16) + ndvi_boost
    swir = rng.integers(1500, 4000, (height // 2, width // 2)).astype(np.uint16)
    scl = np.full((height // 2, width // 2), 4, np.uint8)
    scl[rng.random(scl.shape) < clouds] = 9
    scl[rng.random(scl.shape) < clouds / 2] = 3
    red[:2, :3] = nir[:2, :3] = 0
    base = folder / item_id
    base.mkdir(parents=True)
    x0, y0 = origin
    fine = (x0, 10.0, 0.0, y0, 0.0, -10.0)
    coarse = (x0, 20.0, 0.0, y0, 0.0, -20.0)
    write_band(base / "B04.tif", red, fine, epsg, block, layout)
    write_band(base / "B08.tif", nir.astype(np.uint16), fine, epsg, block, layout)
    write_band(base / "B11.tif", swir, coarse, epsg, block, layout)
    write_band(base / "SCL.tif", scl, coarse, epsg, block, layout)

    def asset(name, common, gsd):
        return {"href": f"{name}.tif", "type": COG, "gsd": gsd,
                "eo:bands": [{"name": name, "common_name": common}],
                "raster:bands": [{"nodata": 0, "data_type": "uint16", "scale": 0.0001,
                                  "offset": -0.1}]}
    bounds = (x0, y0 - 10.0 * height, x0 + 10.0 * width, y0)
    item = {
        "type": "Feature", "stac_version": "1.0.0", "id": item_id,
        "collection": "sentinel-2-l2a",
        "bbox": lonlat_box(epsg, *bounds),
        "geometry": None,
        "properties": {"datetime": when, "platform": "sentinel-2a",
                       "constellation": "sentinel-2", "s2:processing_baseline": "05.10",
                       "eo:cloud_cover": 10.0, "proj:epsg": epsg},
        "assets": {"red": asset("B04", "red", 10), "nir": asset("B08", "nir", 10),
                   "swir16": asset("B11", "swir16", 20),
                   "scl": {"href": "SCL.tif", "type": COG,
                           "raster:bands": [{"nodata": 0, "data_type": "uint8"}]}},
        "links": []}
    path = base / "item.json"
    path.write_text(json.dumps(item))
    return str(path)


def zone34_origin():
    """Where the area lies in UTM 34N, on whole 10 m."""
    source = osr.SpatialReference()
    source.ImportFromEPSG(32633)
    target = osr.SpatialReference()
    target.ImportFromEPSG(32634)
    for reference in (source, target):
        reference.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    x, y, _ = osr.CoordinateTransformation(source, target).TransformPoint(AREA[0], AREA[3])
    return (round(x / 10) * 10 - 100.0, round(y / 10) * 10 + 100.0)


@pytest.fixture(scope="module")
def season(tmp_path_factory):
    """Five items: A and E on the area's grid, B shifted by whole pixels
    (covering part of it), C on B's solar day (fused with it, B first by
    id), D in UTM 34N (warped)."""
    folder = tmp_path_factory.mktemp("season")
    items = [
        make_item(folder, "A", "2024-06-01T10:00:00Z", seed=1),
        make_item(folder, "B", "2024-06-03T10:00:00Z", origin=(770100.0, 4000200.0),
                  seed=2, clouds=0.3),
        make_item(folder, "C", "2024-06-03T10:05:00Z", seed=3),
        make_item(folder, "D", "2024-06-05T10:00:00Z", epsg=32634, origin=zone34_origin(),
                  size=(60, 50), seed=4),
        make_item(folder, "E", "2024-06-07T10:00:00Z", seed=5, clouds=0.5),
    ]
    return folder, items


def on_grid(item, indices, tmp_path, name, warped=False, **keywords):
    """`index_product`'s values of `item` on the composite's grid: a window
    of its own pixels, or (`warped`) brought onto the grid by the warper."""
    output = tmp_path / f"{name}.tif"
    grid = {"crs": "EPSG:32633", "resolution": 10} if warped else {}
    vegidx_cli.index_product(item, output, indices, bbox=AREA, bbox_crs="EPSG:32633",
                             verbose=False, **grid, **keywords)
    dataset = gdal.Open(str(output))
    g = dataset.GetGeoTransform()
    stack = np.full((len(indices), 30, 40), np.nan, np.float32)
    column, row = round((g[0] - AREA[0]) / 10), round((AREA[3] - g[3]) / 10)
    values = dataset.ReadAsArray().reshape(len(indices), dataset.RasterYSize,
                                           dataset.RasterXSize)
    stack[:, row:row + dataset.RasterYSize, column:column + dataset.RasterXSize] = values
    return stack


def fused(values):
    """The first clear value of a day's observations (in id order)."""
    result = values[0].copy()
    for later in values[1:]:
        result = np.where(np.isnan(result), later, result)
    return result


@pytest.fixture(scope="module")
def observations(season, tmp_path_factory):
    """Per index, the stack of days (A, B+C, D, E) as numpy sees them."""
    folder, items = season
    scratch = tmp_path_factory.mktemp("single")
    singles = [on_grid(item, ("ndvi", "ndmi"), scratch, f"o{k}", warped=k == 3)
               for k, item in enumerate(items)]
    days = [singles[0], fused([singles[1], singles[2]]), singles[3], singles[4]]
    return np.stack(days, axis=1)  # (index, day, row, column)


ALL_REDUCERS = ("median", "mean", "std", "min", "max", "p10", "p90", "p50", "greenest")


def numpy_reduced(stack, reducer):
    values = stack.astype(np.float64)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        if reducer.startswith("p") and reducer[1:].isdigit():
            result = np.nanpercentile(values, int(reducer[1:]), axis=0, method="linear")
        else:
            result = {"median": np.nanmedian, "mean": np.nanmean, "std": np.nanstd,
                      "min": np.nanmin, "max": np.nanmax}[reducer](values, axis=0)
    return result.astype(np.float32)


def run_composite(season, output, **keywords):
    _, items = season
    keywords.setdefault("indices", ("ndvi", "ndmi"))
    keywords.setdefault("reducers", ALL_REDUCERS)
    return composite(items, output, bbox=AREA, bbox_crs="EPSG:32633", verbose=False,
                     **keywords)


@pytest.fixture(scope="module")
def reference_output(season, tmp_path_factory):
    output = tmp_path_factory.mktemp("composite") / "season.tif"
    report = run_composite(season, output)
    return output, report


def assert_values(actual, expected):
    """The same NaN pixels, and the other values bit for bit (numpy's NaN of
    an empty reduction has bits of its own)."""
    assert np.array_equal(np.isnan(actual), np.isnan(expected)), (
        f"NaN differs at {np.argwhere(np.isnan(actual) != np.isnan(expected))[:5].tolist()}")
    finite = ~np.isnan(expected)
    assert_bits_equal(actual[finite], expected[finite])


def bands_of(path):
    dataset = gdal.Open(str(path))
    return {dataset.GetRasterBand(k + 1).GetDescription():
            dataset.GetRasterBand(k + 1).ReadAsArray() for k in range(dataset.RasterCount)}


def test_every_reducer_equals_numpy_over_the_days(reference_output, observations):
    output, report = reference_output
    bands = bands_of(output)
    names = [f"{index}_{reducer}" for index in ("ndvi", "ndmi") for reducer in ALL_REDUCERS]
    assert list(bands) == [*names, "greenest_date", "clear_count"]
    assert list(report.bands) == list(bands)
    for k, index in enumerate(("ndvi", "ndmi")):
        for reducer in ALL_REDUCERS:
            if reducer == "greenest":
                continue
            assert_values(bands[f"{index}_{reducer}"], numpy_reduced(observations[k], reducer))
    clear = np.isfinite(observations[0])
    assert np.array_equal(bands["clear_count"], clear.sum(axis=0).astype(np.float32))
    # Some pixels have no clear day (the corner of nodata), others all four.
    assert {0, 4} <= set(np.unique(bands["clear_count"]).tolist())


def test_greenest_is_the_day_of_highest_ndvi(reference_output, observations):
    output, _ = reference_output
    bands = bands_of(output)
    ndvi = np.where(np.isnan(observations[0]), -np.inf, observations[0])
    best = np.argmax(ndvi, axis=0)   # the first of equals: the earliest day
    none = ~np.isfinite(observations[0]).any(axis=0)
    days = np.array([19875, 19877, 19879, 19881], np.float32)  # 2024-06-01, -03, -05, -07
    for k, index in enumerate(("ndvi", "ndmi")):
        picked = np.take_along_axis(observations[k], best[None], axis=0)[0]
        assert_values(bands[f"{index}_greenest"], np.where(none, np.nan, picked))
    assert_values(bands["greenest_date"], np.where(none, np.nan, days[best]))


# Greenest alone folds days into accumulators; beside a median it is picked
# from the values held.
@pytest.mark.parametrize("reducers", [("greenest",), ("median", "greenest")])
def test_greenest_ties_go_to_the_earliest_date(tmp_path, reducers):
    # The same scene on three days: every NDVI ties.
    items = [make_item(tmp_path, name, f"2024-07-0{day}T10:00:00Z", seed=7, clouds=0.0)
             for name, day in (("late", 9), ("early", 2), ("middle", 5))]
    output = tmp_path / "tie.tif"
    composite(items, output, reducers=reducers, verbose=False)
    assert np.all(bands_of(output)["greenest_date"][2:, 3:] == 19906)  # 2024-07-02


# A compressed output is written on a thread of its own, beside the computing.
@pytest.mark.parametrize("keywords", [{"chunk_size": 1}, {"chunk_size": 7},
                                      {"chunk_size": 256, "threads": 1},
                                      {"memory": 20_000},
                                      {"chunk_size": 7, "creation_options": ["COMPRESS=DEFLATE"]}],
                         ids=["rows-1", "rows-7", "rows-256-one-thread", "tiny-memory",
                              "rows-7-compressed"])
def test_same_bits_at_any_chunk_size(season, reference_output, tmp_path, keywords):
    output, _ = reference_output
    again = tmp_path / "again.tif"
    run_composite(season, again, **keywords)
    expected = bands_of(output)
    for name, values in bands_of(again).items():
        assert_bits_equal(values, expected[name])


@pytest.fixture(scope="module")
def dilated_days(season, tmp_path_factory):
    """NDVI's days as numpy sees them with the cloud mask grown by 2 pixels."""
    _, items = season
    scratch = tmp_path_factory.mktemp("dilated")
    singles = [on_grid(item, ("ndvi",), scratch, f"d{k}", warped=k == 3, mask_dilate=2)[0]
               for k, item in enumerate(items)]
    return np.stack([singles[0], fused([singles[1], singles[2]]), singles[3], singles[4]])


@pytest.mark.parametrize("chunk_size", [1, 7, None])
def test_a_dilated_cloud_mask_reaches_across_chunks(season, dilated_days, tmp_path,
                                                    chunk_size):
    # Between chunks each scene keeps only the mask rows the dilation still
    # reaches; the next chunk must find them.
    output = tmp_path / "dilated.tif"
    run_composite(season, output, indices=("ndvi",), reducers=("max", "median"),
                  mask_dilate=2, chunk_size=chunk_size)
    bands = bands_of(output)
    for reducer in ("max", "median"):
        assert_values(bands[f"ndvi_{reducer}"], numpy_reduced(dilated_days, reducer))
    assert np.array_equal(bands["clear_count"],
                          np.isfinite(dilated_days).sum(axis=0).astype(np.float32))


@pytest.mark.parametrize("keywords", [{}, {"chunk_size": 5}, {"memory": 20_000}],
                         ids=["auto", "rows-5", "tiny-memory"])
def test_accumulating_reducers_alone_give_the_same_bits(season, reference_output, tmp_path,
                                                        keywords):
    # Without a reducer that holds every value, days are folded in a few at
    # a time: the values must not change.
    reducers = ("mean", "min", "max", "greenest")
    alone = tmp_path / "alone.tif"
    run_composite(season, alone, reducers=reducers, **keywords)
    expected = bands_of(reference_output[0])
    got = bands_of(alone)
    assert list(got) == [f"{index}_{reducer}" for index in ("ndvi", "ndmi")
                         for reducer in reducers] + ["greenest_date", "clear_count"]
    for name, values in got.items():
        assert_bits_equal(values, expected[name])


def ndvi_days(items, folder):
    """Each item's NDVI as `index_product` gives it on its own grid, stacked."""
    singles = []
    for k, item in enumerate(items):
        single = folder / f"single{k}.tif"
        vegidx_cli.index_product(item, single, ("ndvi",), verbose=False)
        singles.append(read_band(single))
    return np.stack(singles)


@pytest.mark.parametrize("chunk_size", [None, 100])
def test_wide_items_read_a_few_rows_at_a_time_equal_numpy(tmp_path, chunk_size):
    # Rows of 2048 pixels: a chunk's rows are read, calibrated and indexed a
    # few dozen at a time, its 64-row blocks decoded once. Chunks of 100 rows
    # end inside a row of blocks, whose decoded rows the next chunk takes.
    items = [make_item(tmp_path, f"W{k}", f"2024-07-0{k + 1}T10:00:00Z", seed=20 + k,
                       size=(2048, 160), block=64, clouds=0.2) for k in range(3)]
    output = tmp_path / "wide.tif"
    composite(items, output, indices=("ndvi",), reducers=("max", "median"),
              chunk_size=chunk_size, verbose=False)
    stack = ndvi_days(items, tmp_path)
    got = bands_of(output)
    for reducer in ("max", "median"):
        assert_values(got[f"ndvi_{reducer}"], numpy_reduced(stack, reducer))
    assert_bits_equal(got["clear_count"], np.isfinite(stack).sum(axis=0).astype(np.float32))


@pytest.mark.parametrize("chunk_size", [None, 7])
def test_scenes_of_other_layouts_pass_their_decoding_space_on(tmp_path, chunk_size):
    # One scene's decoder gives its block buffers and cached block rows to
    # the next scene's, whatever their codecs and block sizes: nothing of one
    # scene may show in another's values.
    layouts = [(16, ("COMPRESS=DEFLATE",)), (32, ("COMPRESS=LZW", "PREDICTOR=2")),
               (0, ("COMPRESS=DEFLATE", "PREDICTOR=2")), (64, ("COMPRESS=LZW",)),
               (16, ("COMPRESS=DEFLATE", "PREDICTOR=2"))]
    items = [make_item(tmp_path, f"L{k}", f"2024-08-{k + 1:02d}T10:00:00Z", seed=40 + k,
                       size=(96, 80), block=block, layout=layout, clouds=0.2)
             for k, (block, layout) in enumerate(layouts)]
    output = tmp_path / "layouts.tif"
    composite(items, output, indices=("ndvi",), reducers=("max", "mean", "median"),
              chunk_size=chunk_size, verbose=False)
    stack = ndvi_days(items, tmp_path)
    got = bands_of(output)
    for reducer in ("max", "mean", "median"):
        assert_values(got[f"ndvi_{reducer}"], numpy_reduced(stack, reducer))


def test_blocks_written_by_the_client_give_the_same_bits(season, reference_output, tmp_path,
                                                         monkeypatch):
    # The cluster's path in one process: blocks computed apart, then written.
    from vegidx_cli.composites import run as run_module

    def blocks(request, **_):
        def fetch(row, rows):
            return composite_block(request, row, rows)
        return composite_write(request, 7, fetch)
    monkeypatch.setattr(run_module, "run_on_cluster", blocks)
    again = tmp_path / "blocks.tif"
    run_composite(season, again, workers=1)
    expected = bands_of(reference_output[0])
    for name, values in bands_of(again).items():
        assert_bits_equal(values, expected[name])


def test_provenance_lists_items_days_and_reducers(reference_output):
    output, _ = reference_output
    metadata = gdal.Open(str(output)).GetMetadata()
    used = json.loads(metadata["COMPOSITE_ITEMS"])
    assert [(item["id"], item["solar_day"]) for item in used] == [
        ("A", "2024-06-01"), ("B", "2024-06-03"), ("C", "2024-06-03"), ("D", "2024-06-05"),
        ("E", "2024-06-07")]
    assert all(item["calibration"] and item["cloud_mask"] != "none" for item in used)
    assert json.loads(metadata["COMPOSITE_DROPPED"]) == []
    assert metadata["COMPOSITE_REDUCERS"] == ",".join(ALL_REDUCERS)
    assert json.loads(metadata["COMPOSITE_GRID"])["width"] == 40


def test_items_outside_the_dates_or_area_are_dropped_unread(season, tmp_path):
    folder, items = season
    far = make_item(tmp_path, "far", "2024-06-02T10:00:00Z", origin=(300000.0, 5000000.0))
    os.remove(os.path.join(os.path.dirname(far), "B04.tif"))   # never read
    output = tmp_path / "window.tif"
    report = composite([*items, far], output, datetime="2024-06-02/2024-06-06", bbox=AREA,
                       bbox_crs="EPSG:32633", reducers=("max",), verbose=False)
    assert [label for label, _ in report.used] == ["B", "C", "D"]
    reasons = {dropped.id: dropped.reason for dropped in report.dropped}
    assert set(reasons) == {"A", "E", "far"}
    assert "area" in reasons["far"]


def cli(*arguments, cwd=None):
    return subprocess.run([sys.executable, "-m", "vegidx_cli", "composite", *map(str, arguments)],
                          capture_output=True, text=True, cwd=cwd, timeout=300,
                          env={**os.environ, "VEGIDX_DEVICE": "cpu"})


def test_the_command_writes_the_same_composite(season, reference_output, tmp_path):
    _, items = season
    output = tmp_path / "cli.tif"
    result = cli(*items, output, "--bbox", ",".join(map(str, AREA)), "--bbox-crs", "EPSG:32633",
                 "--index", "ndvi,ndmi", "--reducer", ",".join(ALL_REDUCERS), "--quiet")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    expected = bands_of(reference_output[0])
    for name, values in bands_of(output).items():
        assert_bits_equal(values, expected[name])


@pytest.mark.parametrize("arguments, status, message", [
    (("--reducer", "mode"), 2, "unknown reducer 'mode'"),
    (("--reducer", "p0"), 2, "unknown reducer 'p0'"),
    (("--reducer", "p100"), 2, "unknown reducer 'p100'"),
    (("--index", "ndvi", "--reducer", "max,max"), 2, "listed twice"),
    (("--datetime", "2023-01-01/2023-02-01"), 2, "no item on the area and dates"),
    (("--datetime", "yesterday"), 2, "vegidx: "),
    (("--memory", "lots"), 2, "not a memory size"),
    (("--collection", "x"), 2, "--collection applies to --stac-api"),
])
def test_bad_requests_exit_2_writing_nothing(season, tmp_path, arguments, status, message):
    _, items = season
    output = tmp_path / "bad.tif"
    result = cli(*items, output, *arguments)
    assert result.returncode == status, result.stderr
    assert message in result.stderr and result.stderr.count("\n") == 1
    assert not output.exists()


def cut_tiles_short(band):
    with open(band, "r+b") as handle:    # a header that still opens, tiles cut short
        handle.truncate(os.path.getsize(band) - 200)


def not_a_raster(band):
    with open(band, "wb") as handle:     # found when the items' grids are read
        handle.write(b"not a raster")


@pytest.mark.parametrize("damage", [cut_tiles_short, not_a_raster, os.remove])
def test_an_item_that_fails_to_read_is_named_or_skipped(season, tmp_path, damage):
    _, items = season
    broken = make_item(tmp_path, "broken", "2024-06-04T10:00:00Z", seed=9)
    damage(os.path.join(os.path.dirname(broken), "B08.tif"))
    output = tmp_path / "out.tif"
    failed = cli(*items, broken, output, "--bbox", ",".join(map(str, AREA)),
                 "--bbox-crs", "EPSG:32633", "--quiet")
    # Named when its grid is read ("item broken: ...") or its pixels.
    assert failed.returncode == 1, failed.stderr
    assert re.search(r"vegidx: error: (item broken|failed to read the item 'broken'): ",
                     failed.stderr), failed.stderr
    assert not output.exists() and os.listdir(tmp_path / "broken")
    skipped = cli(*items, broken, output, "--bbox", ",".join(map(str, AREA)),
                  "--bbox-crs", "EPSG:32633", "--skip-failed")
    assert skipped.returncode == 0, skipped.stderr
    assert "dropped broken: cannot be read" in skipped.stdout
    dropped = json.loads(gdal.Open(str(output)).GetMetadata()["COMPOSITE_DROPPED"])
    assert [entry["id"] for entry in dropped] == ["broken"]


# ----------------------------------------------------- STAC API, cluster --

from http_server import Fault, http_server  # noqa: E402,F401
from stac_api_server import stac_api  # noqa: E402,F401
from test_cluster import _end, cluster  # noqa: E402,F401


def served(item_path, http_server):
    """The item as an API returns it: its assets' hrefs on the range server."""
    item = json.loads(open(item_path).read())
    folder = os.path.basename(os.path.dirname(item_path))
    for asset in item["assets"].values():
        asset["href"] = http_server.url(f"{folder}/{asset['href']}")
    return item


def test_items_found_by_a_stac_api_give_the_same_composite(season, reference_output, tmp_path,
                                                           stac_api, http_server):
    folder, items = season
    http_server.root = folder
    stac_api.items = [served(item, http_server) for item in items]
    stac_api.max_limit = 2                         # three pages
    output = tmp_path / "searched.tif"
    report = composite([], output, stac_api=stac_api.url(), collections=["sentinel-2-l2a"],
                       datetime="2024-06-01/2024-06-30", bbox=AREA, bbox_crs="EPSG:32633",
                       indices=("ndvi", "ndmi"), reducers=ALL_REDUCERS, verbose=False)
    assert [label for label, _ in report.used] == ["A", "B", "C", "D", "E"]
    assert stac_api.count("POST", "/search") + stac_api.count("GET", "/search") == 3
    expected = bands_of(reference_output[0])
    for name, values in bands_of(output).items():
        assert_bits_equal(values, expected[name])


def served_items(tmp_path, http_server, count, size, block):
    """`count` items made under the range server's root, and their documents
    (hrefs on the server) in tmp_path."""
    http_server.root = tmp_path / "served"
    items = []
    for k in range(count):
        path = make_item(http_server.root, f"I{k}", f"2024-07-0{k + 1}T10:00:00Z", seed=k,
                         size=size, block=block)
        items.append(tmp_path / f"I{k}.json")
        items[-1].write_text(json.dumps(served(path, http_server)))
    return items


def assert_same_as_local(output, tmp_path, http_server, count, **keywords):
    """The composite `output` of served items equals the one of their local files."""
    local = tmp_path / "local.tif"
    composite([str(http_server.root / f"I{k}" / "item.json") for k in range(count)], local,
              verbose=False, **keywords)
    expected = bands_of(local)
    for name, values in bands_of(output).items():
        assert_bits_equal(values, expected[name])


@pytest.mark.parametrize("memory, held", [(None, True), ("8M", False)])
def test_remote_items_fetch_each_file_in_few_ranges(tmp_path, http_server, memory, held):
    # Eight items' bands (~5 MB each) fill GDAL's cache of fetched ranges
    # (16 MB) and push the files' headers out of it. Within the budget each
    # file's blocks are fetched in one range before the first chunk; with a
    # budget too small to hold a band, each file's tables of block offsets
    # and sizes are read when it opens, so that later block rows do not
    # fetch its header again. The values are the same either way.
    items = served_items(tmp_path, http_server, 8, (2048, 2048), 512)
    http_server.reset_counts()
    output = tmp_path / "max.tif"
    composite(items, output, reducers=("max",), memory=memory, verbose=False)
    for k in range(8):
        for band in ("B04", "B08", "SCL"):
            ranges = [request.range for request in http_server.requests
                      if request.method == "GET" and request.path.endswith(f"I{k}/{band}.tif")]
            if held or band == "SCL":
                # The header, then the blocks (an SCL of ~50 KB fits any budget).
                assert len(ranges) <= 2, (band, ranges)
            else:
                # The header, then a range for each chunk's block rows.
                assert len(ranges) > 2, (band, ranges)
    assert_same_as_local(output, tmp_path, http_server, 8, reducers=("max",))


def test_items_on_s3_are_held_too(tmp_path, http_server, monkeypatch):
    # The held files pass what they do not hold to the file's own file
    # system, under the call's settings: S3's endpoint and signing here.
    root = tmp_path / "served"
    items = []
    for k in range(3):
        path = make_item(root / "bucket", f"I{k}", f"2024-07-0{k + 1}T10:00:00Z", seed=k,
                         size=(512, 512), block=128)
        item = json.loads(open(path).read())
        for asset in item["assets"].values():
            asset["href"] = f"s3://bucket/I{k}/{asset['href']}"
        items.append(tmp_path / f"I{k}.json")
        items[-1].write_text(json.dumps(item))
    http_server.root = root
    for key, value in http_server.s3_env().items():
        monkeypatch.setenv(key, value)
    output = tmp_path / "s3.tif"
    # Four chunks, which unheld would cost a range per file each.
    composite(items, output, reducers=("max", "median"), chunk_size=128, verbose=False)
    for k in range(3):
        for band in ("B04", "B08", "SCL"):
            assert http_server.count("GET", f"/bucket/I{k}/{band}.tif") <= 2, band
    local = tmp_path / "local.tif"
    composite([str(root / "bucket" / f"I{k}" / "item.json") for k in range(3)], local,
              reducers=("max", "median"), verbose=False)
    expected = bands_of(local)
    for name, values in bands_of(output).items():
        assert_bits_equal(values, expected[name])


def test_a_block_of_rows_fetches_only_its_rows(tmp_path, http_server, monkeypatch):
    # A cluster's task computes a block of the grid's rows: it fetches ahead
    # only the blocks under those rows, so that the blocks of a run fetch
    # each file about once between them, not once each.
    from vegidx_cli.composites import run as run_module
    items = served_items(tmp_path, http_server, 2, (1024, 1024), 128)

    def blocks(request, **_):
        def fetch(row, rows):
            gdal.VSICurlClearCache()  # each task on a worker of its own
            return composite_block(request, row, rows)
        return composite_write(request, 256, fetch)
    monkeypatch.setattr(run_module, "run_on_cluster", blocks)
    http_server.reset_counts()
    output = tmp_path / "blocks.tif"
    composite(items, output, reducers=("max",), workers=1, verbose=False)
    for band in ("B04.tif", "B08.tif"):
        size = (http_server.root / "I0" / band).stat().st_size
        assert http_server.body_bytes(f"/I0/{band}") < 1.5 * size
    assert_same_as_local(output, tmp_path, http_server, 2, reducers=("max",))


def test_a_remote_file_cut_short_fails_as_it_would_unheld(tmp_path, http_server):
    # A file whose blocks cannot be fetched ahead is read chunk by chunk, and
    # fails there as it does when the budget holds nothing: the item and the
    # file named by their own names.
    items = served_items(tmp_path, http_server, 3, (256, 256), 64)
    size = (http_server.root / "I1" / "B08.tif").stat().st_size
    http_server.faults["/I1/B08.tif"] = Fault(drop_at=size // 2)
    messages = []
    for memory in (None, "64K"):  # held, then too small a budget to hold
        gdal.VSICurlClearCache()
        with pytest.raises(RuntimeError) as error:
            composite(items, tmp_path / "max.tif", reducers=("max",), memory=memory,
                      verbose=False)
        # The rows named are the chunk's, which the budget sizes.
        messages.append(re.sub(r"rows \d+ to \d+|\d+ bytes remaining", "", str(error.value)))
    assert messages[0].startswith("failed to read the item 'I1': ")
    assert "vsivegidx" not in messages[0] and http_server.url("I1/B08.tif") in messages[0]
    assert messages[0] == messages[1]


@pytest.mark.parametrize("fault", [{"fail": 502}, {"malformed": "no-features"}])
def test_a_failing_stac_api_exits_1_naming_it(tmp_path, stac_api, fault):
    for name, value in fault.items():
        setattr(stac_api, name, value)
    output = tmp_path / "none.tif"
    result = cli(output, "--stac-api", stac_api.url(), "--collection", "sentinel-2-l2a",
                 "--bbox", "18,36,18.1,36.1")
    assert result.returncode == 1, result.stderr
    assert stac_api.url() in result.stderr and result.stderr.count("\n") == 1
    assert ("502" in result.stderr) == ("fail" in fault)
    assert not output.exists()


def test_a_cluster_composite_has_the_same_bits(season, reference_output, tmp_path, cluster):
    _, items = season
    output = tmp_path / "cluster.tif"
    # Blocks of a few rows, so that several tasks run and arrive out of order.
    result = cli(*items, output, "--bbox", ",".join(map(str, AREA)), "--bbox-crs", "EPSG:32633",
                 "--index", "ndvi,ndmi", "--reducer", ",".join(ALL_REDUCERS), "--quiet",
                 "--dask", cluster, "--chunk-size", "3", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    expected = bands_of(reference_output[0])
    for name, values in bands_of(output).items():
        assert_bits_equal(values, expected[name])


def test_ctrl_c_stops_a_cluster_composite_leaving_nothing(tmp_path, cluster):
    items = [make_item(tmp_path, f"big{k}", f"2024-05-0{k + 1}T10:00:00Z", seed=k,
                       origin=(770000.0, 4010000.0), size=(2000, 1500)) for k in range(4)]
    out = tmp_path / "out"
    out.mkdir()
    process = subprocess.Popen(
        [sys.executable, "-m", "vegidx_cli", "composite", *items, "out/season.tif", "--quiet",
         "--reducer", "median,p90", "--chunk-size", "1", "--threads", "1", "--dask", cluster,
         "--co", "COMPRESS=ZSTD", "--co", "ZSTD_LEVEL=22"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, "VEGIDX_UNNAMED_TEMPORARY": "0"})
    try:
        deadline = time.monotonic() + 120
        # The output's hidden temporary file: blocks are being written.
        while not any(name.startswith(".vegidx-") for name in os.listdir(out)):
            assert process.poll() is None and time.monotonic() < deadline, process.communicate()
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        output, error = process.communicate(timeout=120)
    finally:
        _end(process)
    assert (process.returncode, output, error) == (130, "", "vegidx: interrupted\n")
    assert os.listdir(out) == []
    with distributed_client(cluster) as client:
        deadline = time.monotonic() + 30
        while any(client.processing().values()):   # the running blocks stopped
            assert time.monotonic() < deadline
            time.sleep(0.2)


def distributed_client(address):
    from dask.distributed import Client
    return Client(address, timeout=60)


def test_int16_holds_indices_scaled_and_counts_and_dates_as_they_are(season, reference_output,
                                                                     tmp_path):
    from conftest import quantised
    output = tmp_path / "int16.tif"
    run_composite(season, output, reducers=("median", "greenest"), data_type="Int16",
                  format="COG")
    expected = bands_of(reference_output[0])
    dataset = gdal.Open(str(output))
    for number in range(1, dataset.RasterCount + 1):
        band = dataset.GetRasterBand(number)
        name = band.GetDescription()
        values = band.ReadAsArray()
        assert band.GetNoDataValue() == -32768
        if name in ("clear_count", "greenest_date"):
            assert band.GetScale() in (None, 1.0)
            wanted = np.where(np.isnan(expected[name]), -32768, expected[name]).astype(np.int16)
        else:
            assert band.GetScale() == 0.0001
            wanted = quantised(expected[name])
        assert np.array_equal(values, wanted), name


def test_outside_the_aoi_polygons_nothing_is_clear(season, tmp_path):
    # A triangle over the grid's west half, in longitude and latitude.
    corners = [(AREA[0], AREA[1]), (AREA[0] + 200, AREA[3]), (AREA[0], AREA[3])]
    source = osr.SpatialReference()
    source.ImportFromEPSG(32633)
    target = osr.SpatialReference()
    target.ImportFromEPSG(4326)
    for reference in (source, target):
        reference.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    transform = osr.CoordinateTransformation(source, target)
    ring = [list(transform.TransformPoint(x, y)[:2]) for x, y in corners]
    aoi = tmp_path / "field.geojson"
    aoi.write_text(json.dumps({"type": "Polygon", "coordinates": [ring + [ring[0]]]}))
    # The items on the grid's own pixels: a warped one's bilinear weights may
    # differ in the last bits between grids of other extents (GDAL's
    # approximate transformer), here the AOI's box against the whole area's.
    _, items = season
    on_grid = [item for item in items if "/D/" not in item]
    output = tmp_path / "field.tif"
    report = composite(on_grid, output, aoi=aoi, crs="EPSG:32633", resolution=10,
                       indices=("ndvi",), reducers=("median", "max"), verbose=False)
    assert [label for label, _ in report.used] == ["A", "B", "C", "E"], report.dropped
    whole = tmp_path / "whole.tif"
    composite(on_grid, whole, bbox=AREA, bbox_crs="EPSG:32633", indices=("ndvi",),
              reducers=("median", "max"), verbose=False)
    got = bands_of(output)
    dataset = gdal.Open(str(output))
    g = dataset.GetGeoTransform()
    column, row = round((g[0] - AREA[0]) / 10), round((AREA[3] - g[3]) / 10)
    expected = bands_of(whole)
    # Pixel centres inside the triangle (x <= 200 (1 - y_from_top / 300)).
    rows, columns = np.mgrid[0:dataset.RasterYSize, 0:dataset.RasterXSize]
    x = (columns + column + 0.5) * 10
    y = (rows + row + 0.5) * 10
    inside = x < 200 * (1 - y / 300)
    window = (slice(row, row + dataset.RasterYSize), slice(column, column + dataset.RasterXSize))
    for name in ("ndvi_median", "ndvi_max", "clear_count"):
        outside_value = 0 if name == "clear_count" else np.nan
        wanted = np.where(inside, expected[name][window], outside_value)
        assert_values(got[name], wanted.astype(np.float32))
    assert inside.any() and (~inside).any()


def test_a_warped_item_on_a_large_grid_is_what_index_gives(tmp_path):
    # A grid of several of the warper's blocks (512 x 128), rotated from the
    # item's zone, which covers its south-east part: the warper's bits follow
    # its blocks, so the item must be warped onto the whole grid as
    # `vegidx index` warps it.
    x, y = zone34_origin()
    item = make_item(tmp_path, "D", "2024-06-05T10:00:00Z", epsg=32634,
                     origin=(x + 1500.0, y - 800.0), size=(900, 500), seed=11, clouds=0.0)
    area = (770000.0, 3997000.0, 776000.0, 4000300.0)     # 600 x 330 pixels
    output = tmp_path / "max.tif"
    composite([item], output, bbox=area, bbox_crs="EPSG:32633", crs="EPSG:32633",
              resolution=10, reducers=("max",), verbose=False)
    single = tmp_path / "single.tif"
    vegidx_cli.index_product(item, single, ("ndvi",), bbox=area, bbox_crs="EPSG:32633",
                             crs="EPSG:32633", resolution=10, verbose=False)
    got, wanted = read_band(output), read_band(single)
    assert got.shape == wanted.shape == (330, 600)
    assert np.isfinite(got).sum() > 10000
    assert_bits_equal(got, wanted)
