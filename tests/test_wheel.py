"""The repaired wheel, installed into a fresh virtual environment, and the
licences it carries."""
import base64
import csv
import glob
import hashlib
import importlib.metadata
import importlib.util
import io
import os
import re
import shutil
import subprocess
import sys
import zipfile

import numpy as np
import pytest
from osgeo import gdal, osr

from conftest import assert_bits_equal, read_band, reference_ndvi, write_raster
from test_coexistence import check_beside

WHEEL = os.environ.get("VEGIDX_WHEEL")

needs_wheel = pytest.mark.skipif(not WHEEL, reason="set VEGIDX_WHEEL to a repaired wheel "
                                                     "(make test does)")


@pytest.fixture(scope="module")
def fresh_venv(tmp_path_factory):
    venv = tmp_path_factory.mktemp("wheel") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", WHEEL],
                   check=True)
    return python


@needs_wheel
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


@needs_wheel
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


@needs_wheel
@pytest.mark.parametrize("library", ["rasterio", "pyproj"])
@pytest.mark.parametrize("vegidx_first", [True, False], ids=["vegidx first", "vegidx second"])
def test_wheel_beside_rasterio_and_pyproj(fresh_venv, tmp_path, library, vegidx_first):
    """The wheel's own libgdal and libproj beside those of the other wheels."""
    pytest.importorskip(library)
    site_packages = os.path.dirname(os.path.dirname(importlib.util.find_spec(library).origin))
    check_beside(fresh_venv, library, vegidx_first, tmp_path, extra_path=site_packages)


@pytest.fixture(scope="module")
def wheel_contents():
    with zipfile.ZipFile(WHEEL) as wheel:
        contents = {name: wheel.read(name) for name in wheel.namelist()
                    if not name.endswith("/")}
    (dist_info,) = {name.split("/")[0] for name in contents if ".dist-info/" in name}
    return dist_info, contents


def bundled_index(dist_info, contents):
    """{bundled file: (package, source package, version, licence)} of LIBRARIES.txt."""
    text = contents[f"{dist_info}/licenses/debian/LIBRARIES.txt"].decode()
    rows = [line.split("\t") for line in text.splitlines() if not line.startswith("#")]
    assert all(len(row) == 5 for row in rows), rows
    assert len({row[0] for row in rows}) == len(rows), "a library is listed twice"
    return {row[0]: tuple(row[1:]) for row in rows}


def metadata_fields(dist_info, contents, field):
    headers = contents[f"{dist_info}/METADATA"].decode().partition("\n\n")[0]
    return [line.split(": ", 1)[1] for line in headers.splitlines()
            if line.startswith(field + ": ")]


@needs_wheel
def test_every_bundled_library_has_its_licence(wheel_contents):
    dist_info, contents = wheel_contents
    license_text = contents[f"{dist_info}/licenses/LICENSE"].decode()
    assert license_text.startswith("MIT License")
    assert "Copyright (c) 2026 the vegidx developers" in license_text
    bundled = {name for name in contents if name.startswith("vegidx.libs/")}
    index = bundled_index(dist_info, contents)
    assert set(index) == bundled
    assert any("libgdal" in name for name in bundled)
    for name, (package, _, _, _) in index.items():
        copyright_text = contents[f"{dist_info}/licenses/debian/{package}/copyright"]
        assert b"Copyright" in copyright_text or b"copyright" in copyright_text, package
    # Each library really comes from the package named for it.
    if shutil.which("dpkg") is None:
        return
    for name, (package, _, _, _) in index.items():
        original = re.sub(r"-[0-9a-f]{8}\.", ".", os.path.basename(name), count=1)
        files = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True).stdout
        assert f"/{original}\n" in files, (name, package)


@needs_wheel
def test_metadata_names_the_licences(wheel_contents):
    packaging_licenses = pytest.importorskip("packaging.licenses")
    dist_info, contents = wheel_contents
    listed = metadata_fields(dist_info, contents, "License-File")
    shipped = {name[len(f"{dist_info}/licenses/"):] for name in contents
               if name.startswith(f"{dist_info}/licenses/")}
    assert set(listed) == shipped - {"debian/LIBRARIES.txt"}
    assert "LICENSE" in listed
    (expression,) = metadata_fields(dist_info, contents, "License-Expression")
    assert packaging_licenses.canonicalize_license_expression(expression) == expression
    assert expression.startswith("MIT AND ")
    # Every bundled library's licence is part of the combination (GPL-licensed
    # libpoppler among them).
    for package, _, _, licence in bundled_index(dist_info, contents).values():
        terms = [licence] if " OR " in licence else licence.split(" AND ")
        for term in terms:
            assert (f"({term})" if " OR " in term else term) in expression, (package, term)
    assert "(GPL-2.0-only OR GPL-3.0-only)" in expression
    assert not metadata_fields(dist_info, contents, "License")


@needs_wheel
def test_record_matches_the_files(wheel_contents):
    dist_info, contents = wheel_contents
    rows = list(csv.reader(io.StringIO(contents[f"{dist_info}/RECORD"].decode())))
    assert {row[0] for row in rows} == set(contents)
    for path, digest, size in rows:
        if path == f"{dist_info}/RECORD":
            assert (digest, size) == ("", "")
            continue
        data = contents[path]
        expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        assert (digest, int(size)) == ("sha256=" + expected.decode(), len(data)), path


def test_installed_build_declares_its_own_licence():
    distribution = importlib.metadata.distribution("vegidx")
    assert distribution.metadata["License-Expression"] == "MIT"
    assert distribution.metadata.get_all("License-File") == ["LICENSE"]
    (license_file,) = [path for path in distribution.files if path.name == "LICENSE"]
    assert "MIT License" in license_file.read_text()
