"""The repaired wheel, installed into a fresh virtual environment."""
import glob
import os
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal, osr

from conftest import assert_bits_equal, read_band, reference_ndvi, write_raster

WHEEL = os.environ.get("VEGIDX_WHEEL")

pytestmark = pytest.mark.skipif(not WHEEL, reason="set VEGIDX_WHEEL to a repaired wheel "
                                                    "(make test does)")


@pytest.fixture(scope="module")
def fresh_venv(tmp_path_factory):
    venv = tmp_path_factory.mktemp("wheel") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", WHEEL],
                   check=True)
    return python


def test_module_links_the_bundled_gdal(fresh_venv):
    (module,) = glob.glob(os.path.join(os.path.dirname(fresh_venv), "..", "lib", "python3.13",
                                       "site-packages", "vegidx*.so"))
    site = os.path.dirname(os.path.realpath(module))
    assert os.path.isdir(os.path.join(site, "vegidx.libs"))
    assert os.path.isfile(os.path.join(site, "proj_data", "proj.db"))
    assert os.path.isfile(os.path.join(site, "gdal_data", "gdalvrt.xsd"))
    runpath = subprocess.run(["readelf", "-d", module], capture_output=True, text=True,
                             check=True).stdout
    assert "$ORIGIN/vegidx.libs" in runpath
    libraries = subprocess.run(["ldd", module], capture_output=True, text=True,
                               check=True).stdout
    (gdal_line,) = [line for line in libraries.splitlines() if "libgdal" in line]
    assert os.path.join(site, "vegidx.libs") + "/libgdal" in os.path.normpath(
        gdal_line.split("=>")[1].strip()), gdal_line


def test_ndvi_runs_from_the_wheel(fresh_venv, tmp_path):
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    rng = np.random.default_rng(1)
    red, nir = (rng.integers(0, 10000, (300, 40)).astype(np.uint16) for _ in range(2))
    source = write_raster(tmp_path / "in.tif", [red, nir], dtype=gdal.GDT_UInt16,
                          geotransform=(500000, 10, 0, 5000000, 0, -10),
                          projection=srs.ExportToWkt())
    output = tmp_path / "out.tif"
    # Away from any system data: the wheel's own proj_data and gdal_data serve.
    environment = dict(os.environ, VEGIDX_DEVICE="cpu", PROJ_DATA="/nonexistent",
                       PROJ_LIB="/nonexistent", GDAL_DATA="/nonexistent")
    result = subprocess.run(
        [fresh_venv, "-c", f"import vegidx; vegidx.ndvi({source!r}, {str(output)!r}, 1, 2)"],
        capture_output=True, text=True, env=environment, cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Writing NDVI to disk...\n0...10")
    assert_bits_equal(read_band(output), reference_ndvi(red, nir))
    assert gdal.Open(str(output)).GetSpatialRef().IsSame(srs)
