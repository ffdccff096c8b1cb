"""vegidx in one interpreter with the rasterio and pyproj wheels, which carry
their own (newer) PROJ and GDAL and read the data directories vegidx sets."""
import os
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from osgeo import gdal, osr

from conftest import assert_bits_equal, read_band, reference_ndvi, write_raster

# EPSG:4326 -> EPSG:32633 of longitude 16, latitude 48 (Vienna's neighbourhood).
EXPECTED_UTM = "574595.11 5316784.01"

CHECKS = {
    "rasterio": """
        import numpy as np
        import rasterio
        import rasterio.warp
        xs, ys = rasterio.warp.transform("EPSG:4326", "EPSG:32633", [16.0], [48.0])
        print(f"{xs[0]:.2f} {ys[0]:.2f}")
        profile = dict(driver="GTiff", width=3, height=2, count=1, dtype="float32",
                       crs="EPSG:32633",
                       transform=rasterio.Affine(10, 0, 574590, 0, -10, 5316790))
        with rasterio.open(scratch + "/rasterio.tif", "w", **profile) as dataset:
            dataset.write(np.ones((1, 2, 3), np.float32))
        with rasterio.open(scratch + "/rasterio.tif") as dataset:
            print(dataset.crs.to_epsg(), dataset.transform.c)
    """,
    "pyproj": """
        import pyproj
        transformer = pyproj.Transformer.from_crs("EPSG:4326", "EPSG:32633", always_xy=True)
        x, y = transformer.transform(16.0, 48.0)
        print(f"{x:.2f} {y:.2f}")
        crs = pyproj.CRS.from_wkt(pyproj.CRS.from_epsg(32633).to_wkt())
        print(crs.to_epsg(), crs.utm_zone)
    """,
}
# What each check prints after the transform.
SECOND_LINE = {"rasterio": "32633 574590.0", "pyproj": "32633 33N"}

VEGIDX_CALL = """
    vegidx.ndvi(scratch + "/in.tif", scratch + "/out.tif", 1, 2, verbose=False)
"""


def script(library, vegidx_first, extra_path=None):
    imports = ["import vegidx", f"import {library}"]
    if not vegidx_first:
        imports.reverse()
    check = textwrap.dedent(CHECKS[library])
    # Packages from another environment come after this one's, which keeps its vegidx.
    path = [f"sys.path.append({extra_path!r})"] if extra_path else []
    # The library works again after vegidx has run a call in between.
    return "\n".join(["import sys", *path, "scratch = sys.argv[1]", *imports, check,
                      textwrap.dedent(VEGIDX_CALL), check])


def check_beside(python, library, vegidx_first, tmp_path, extra_path=None):
    """Runs the library's checks and a vegidx call in one `python` process, in
    the given import order, and checks what both produced."""
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    rng = np.random.default_rng(7)
    red, nir = (rng.integers(0, 4000, (5, 6)).astype(np.uint16) for _ in range(2))
    write_raster(tmp_path / "in.tif", [red, nir], dtype=gdal.GDT_UInt16,
                 geotransform=(574590, 10, 0, 5316790, 0, -10), projection=srs.ExportToWkt())
    # A user's environment without any data settings of its own.
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("PROJ_DATA", "PROJ_LIB", "GDAL_DATA")}
    environment["VEGIDX_DEVICE"] = "cpu"
    result = subprocess.run([python, "-c", script(library, vegidx_first, extra_path),
                             str(tmp_path)],
                            capture_output=True, text=True, env=environment, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "proj.db" not in result.stderr and "ERROR" not in result.stderr, result.stderr
    lines = result.stdout.splitlines()
    assert lines == [EXPECTED_UTM, SECOND_LINE[library], "Writing NDVI to disk...",
                     EXPECTED_UTM, SECOND_LINE[library]]
    output = gdal.Open(str(tmp_path / "out.tif"))
    assert output.GetSpatialRef().IsSame(srs)
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(red, nir))


@pytest.mark.parametrize("library", ["rasterio", "pyproj"])
@pytest.mark.parametrize("vegidx_first", [True, False], ids=["vegidx first", "vegidx second"])
def test_same_process(tmp_path, library, vegidx_first):
    pytest.importorskip(library)
    check_beside(sys.executable, library, vegidx_first, tmp_path)


NEWEST_DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "scripts", "newest_data.py")
PROJ_DB_LOCATIONS = {"system": "system/proj.db", "pyproj": "pyproj/proj_dir/share/proj/proj.db",
                     "rasterio": "rasterio/proj_data/proj.db"}


def fake_proj_db(path, layout, proj_version):
    path.parent.mkdir(parents=True, exist_ok=True)
    major, minor = layout.split(".")
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE metadata (key TEXT, value TEXT)")
        connection.executemany("INSERT INTO metadata VALUES (?, ?)", [
            ("DATABASE.LAYOUT.VERSION.MAJOR", major), ("DATABASE.LAYOUT.VERSION.MINOR", minor),
            ("PROJ.VERSION", proj_version)])
    connection.close()


# {source: (layout, PROJ version)} for the system and the packages present, and
# the source whose proj.db the build installs.
PROJ_DB_CHOICES = [
    ({"system": ("1.2", "9.1.1"), "pyproj": ("1.6", "9.8.1"), "rasterio": ("1.4", "9.5.0")},
     "pyproj"),
    ({"system": ("1.2", "9.1.1"), "rasterio": ("1.6", "9.8.1")}, "rasterio"),
    ({"system": ("1.2", "9.1.1"), "pyproj": ("1.6", "9.7.0"), "rasterio": ("1.6", "9.8.1")},
     "rasterio"),
    ({"system": ("1.6", "9.8.1"), "pyproj": ("1.6", "9.8.1")}, "system"),
    ({"system": ("1.2", "9.1.1"), "pyproj": ("2.0", "10.0.0")}, "system"),
    ({"system": ("1.2", "9.1.1"), "pyproj": ("1.1", "9.0.0")}, "system"),
    ({"system": ("1.2", "9.1.1")}, "system"),
]


@pytest.mark.parametrize("present, chosen", PROJ_DB_CHOICES)
def test_build_picks_the_newest_readable_proj_db(tmp_path, present, chosen):
    for source, (layout, version) in present.items():
        fake_proj_db(tmp_path / PROJ_DB_LOCATIONS[source], layout, version)
        if source != "system":
            (tmp_path / source / "__init__.py").write_text("raise ImportError('not imported')\n")
    if "pyproj" not in present:   # hides an installed pyproj behind a non-package
        (tmp_path / "pyproj.py").write_text("")
    if "rasterio" not in present:
        (tmp_path / "rasterio.py").write_text("")
    result = subprocess.run(
        [sys.executable, NEWEST_DATA, "proj-db", str(tmp_path / PROJ_DB_LOCATIONS["system"])],
        capture_output=True, text=True, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(tmp_path / PROJ_DB_LOCATIONS[chosen]), result.stderr
