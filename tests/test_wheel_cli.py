"""The `vegidx` command from the repaired wheel, in a fresh virtual
environment that has nothing else: no GDAL tools on PATH, no numpy, no Dask."""
import os
import shutil
import subprocess

import numpy as np
import pytest
from osgeo import gdal

from conftest import write_raster

WHEEL = os.environ.get("VEGIDX_WHEEL")

pytestmark = pytest.mark.skipif(not WHEEL, reason="set VEGIDX_WHEEL to a repaired wheel "
                                                    "(make test-wheel does)")


@pytest.fixture(scope="module")
def wheel_bin(wheel_venv):
    return str(wheel_venv / "bin")


def run(wheel_bin, *arguments, cwd):
    # PATH holds the venv alone: none of GDAL's command-line tools.
    assert shutil.which("gdal_translate", path=wheel_bin) is None
    assert shutil.which("gdaldem", path=wheel_bin) is None
    return subprocess.run([os.path.join(wheel_bin, "vegidx"), *map(str, arguments)],
                          capture_output=True, text=True, cwd=cwd, timeout=120,
                          env={"PATH": wheel_bin, "VEGIDX_DEVICE": "cpu", "HOME": str(cwd)})


def test_version(wheel_bin, tmp_path):
    result = run(wheel_bin, "--version", cwd=tmp_path)
    version = os.path.basename(WHEEL).split("-")[1]
    assert (result.returncode, result.stdout) == (0, f"vegidx {version}\n"), result.stderr


def test_preview_without_gdal_tools(wheel_bin, tmp_path):
    red = np.full((30, 50), 300.0, np.float32)
    nir = np.full((30, 50), 5700.0, np.float32)
    source = write_raster(tmp_path / "in.tif", [red, nir])
    result = run(wheel_bin, "ndvi", source, "out.tif", "--red", 1, "--nir", 2, "--quiet",
                 "--preview", "look.png", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    look = gdal.Open(str(tmp_path / "look.png"))
    assert (look.GetDriver().ShortName, look.RasterXSize, look.RasterYSize,
            look.RasterCount) == ("PNG", 50, 30, 4)
    pixel = [look.GetRasterBand(band).ReadAsArray()[10, 10] for band in (1, 2, 3, 4)]
    assert pixel[1] > pixel[0] and pixel[1] > pixel[2] and pixel[3] == 255   # opaque green
