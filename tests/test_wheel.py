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
import pickle
import re
import json
import shutil
import subprocess
import sys
import textwrap
import zipfile

import numpy as np
import pytest
from osgeo import gdal, osr

from conftest import (assert_bits_equal, engine_request, engine_run, read_band, reference_ndvi,
                      write_raster)
from test_coexistence import check_beside
from test_errors import CASES as ERROR_CASES
from test_layouts import HEIGHT, LAYOUTS, WIDTH

WHEEL = os.environ.get("VEGIDX_WHEEL")

needs_wheel = pytest.mark.skipif(not WHEEL, reason="set VEGIDX_WHEEL to a repaired wheel "
                                                     "(make test-wheel does)")


@pytest.fixture(scope="module")
def fresh_venv(wheel_venv):
    return str(wheel_venv / "bin" / "python")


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


def linked_index(dist_info, contents):
    """{package: (source package, version, licence)} of the libraries from
    Debian's source packages that the built libgdal holds, as LIBRARIES.txt
    lists them in its comment lines ("#   package<TAB>source<TAB>version<TAB>licence")."""
    text = contents[f"{dist_info}/licenses/debian/LIBRARIES.txt"].decode()
    rows = [line[len("#   "):].split("\t") for line in text.splitlines()
            if line.startswith("#   ") and line.count("\t") == 3]
    return {row[0]: tuple(row[1:]) for row in rows if row[0] != "package"}


def top_level_terms(expression):
    """The terms of an SPDX expression joined by AND outside parentheses."""
    terms, depth, start = [], 0, 0
    for position, character in enumerate(expression):
        depth += {"(": 1, ")": -1}.get(character, 0)
        if depth == 0 and expression.startswith(" AND ", position):
            terms.append(expression[start:position])
            start = position + len(" AND ")
    return [term.strip() for term in [*terms, expression[start:]]]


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
        if package.startswith("built:"):
            # Built from source here: its licence texts, GDAL's first.
            texts = [path for path in contents if path.startswith(f"{dist_info}/licenses/built/")]
            assert f"{dist_info}/licenses/built/GDAL-LICENSE.TXT" in texts, package
            continue
        copyright_text = contents[f"{dist_info}/licenses/debian/{package}/copyright"]
        assert b"Copyright" in copyright_text or b"copyright" in copyright_text, package
    # Each library really comes from the package named for it.
    if shutil.which("dpkg") is None:
        return
    for name, (package, _, _, _) in index.items():
        if package.startswith("built:"):
            continue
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
    # Every bundled library's licence is part of the combination, and so is
    # that of each library linked into the built libgdal.
    licences = [(package, licence)
                for package, _, _, licence in bundled_index(dist_info, contents).values()]
    licences += [(package, licence)
                 for package, (_, _, licence) in linked_index(dist_info, contents).items()]
    combined = top_level_terms(expression)
    for package, licence in licences:
        for term in top_level_terms(licence):
            term = f"({term})" if " OR " in term and not term.startswith("(") else term
            assert term in combined, (package, term)
    # None of them GPL only: a GPL licence comes only as one choice of several.
    for term in expression.split(" AND "):
        assert " OR " in term or "GPL" not in term.replace("LGPL", ""), term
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


# --- the curated GDAL inside the wheel ---------------------------------------

def run_in_wheel(python, code, *args, env=None, cwd=None):
    """Runs `code` in the wheel's venv on the CPU path; returns the completed process."""
    environment = dict(os.environ, VEGIDX_DEVICE="cpu", **(env or {}))
    return subprocess.run([python, "-c", textwrap.dedent(code), *args], capture_output=True,
                          text=True, env=environment, cwd=cwd, timeout=300)


@pytest.fixture(scope="module")
def wheel_libs(fresh_venv):
    result = run_in_wheel(fresh_venv, """
        import os, vegidx
        print(os.path.join(os.path.dirname(vegidx.__file__), "vegidx.libs"))""")
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.fixture(scope="module")
def wheel_gdal(fresh_venv):
    """The bundled libgdal's release name and which drivers it registers."""
    result = run_in_wheel(fresh_venv, """
        import ctypes, glob, json, os, sys
        import vegidx
        libs = os.path.join(os.path.dirname(vegidx.__file__), "vegidx.libs")
        (path,) = glob.glob(os.path.join(libs, "libgdal*.so*"))
        gdal = ctypes.CDLL(path)
        gdal.GDALVersionInfo.restype = ctypes.c_char_p
        gdal.GDALVersionInfo.argtypes = [ctypes.c_char_p]
        gdal.GDALGetDriverByName.restype = ctypes.c_void_p
        gdal.GDALGetDriverByName.argtypes = [ctypes.c_char_p]
        gdal.GDALAllRegister()
        print(json.dumps({
            "version": gdal.GDALVersionInfo(b"RELEASE_NAME").decode(),
            "drivers": {name: bool(gdal.GDALGetDriverByName(name.encode()))
                        for name in sys.argv[1:]}}))""", *DRIVERS)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# Driver: whether the curated build has it. The last ones stand for everything
# GDAL would otherwise pick up from the build machine.
DRIVERS = {
    "GTiff": True, "COG": True, "LIBERTIFF": True, "VRT": True, "MEM": True, "PNG": True,
    "JPEG": True, "JP2OpenJPEG": True, "SENTINEL2": True, "ENVI": True, "HFA": True,
    "netCDF": False, "HDF5": False, "PDF": False, "PostGISRaster": False, "JP2ECW": False,
}


@needs_wheel
def test_the_wheel_carries_gdal_3_13(wheel_gdal):
    assert wheel_gdal["version"].startswith("3.13."), wheel_gdal["version"]


@needs_wheel
@pytest.mark.parametrize("driver", list(DRIVERS))
def test_the_wheels_gdal_drivers(wheel_gdal, driver):
    assert wheel_gdal["drivers"][driver] is DRIVERS[driver]


@needs_wheel
def test_the_wheel_is_at_most_30_mb():
    assert os.path.getsize(WHEEL) <= 30 * 1024 * 1024


# The Debian package of each library the wheel may bundle, and the licence its
# copyright file gives the library: none of them GPL, or GPL only as one choice
# of several. A library not listed here fails the test until its licence has
# been looked at.
DEBIAN_LICENCES = {
    "libssl3": "Apache-2.0",                  # libssl, libcrypto
    "zlib1g": "Zlib",
    "libdeflate0": "Expat",
    "libzstd1": "BSD-3-clause or GPL-2",
    "libpng16-16": "libpng",
    "libjpeg62-turbo": "BSD-BY-LC-NE",         # the IJG licence
    "libopenjp2-7": "BSD-2",
    "libsqlite3-0": "public-domain",
}
# libgdal is built from source: GDAL itself and what is linked into it.
SOURCE_LICENCES = {
    "GDAL-LICENSE.TXT": "Permission is hereby granted, free of charge",      # MIT
    "PROJ-COPYING": "Permission is hereby granted, free of charge",          # MIT
    "curl-COPYING": "Permission to use, copy, modify, and distribute",      # curl
    "libtiff-COPYRIGHT": "Permission to use, copy, modify, distribute, and sell",
    "LERC-LICENSE": "Apache License",
}


def original_soname(bundled):
    """libz-1a2b3c4d.so.1.2.13 (auditwheel's name) -> libz.so.1.2.13."""
    return re.sub(r"-[0-9a-f]{8}(\.so)", r"\1", bundled)


def debian_package_of(soname):
    result = subprocess.run(["dpkg", "-S", f"*/{soname}"], capture_output=True, text=True)
    packages = {line.split(":")[0] for line in result.stdout.splitlines()}
    assert len(packages) == 1, f"{soname}: {result.stdout or result.stderr}"
    return packages.pop()


def is_gpl_only(licence):
    return all("GPL" in choice and "LGPL" not in choice for choice in licence.split(" or "))


@needs_wheel
def test_no_bundled_library_is_gpl_licensed(wheel_libs, wheel_contents):
    bundled = sorted(os.listdir(wheel_libs))
    assert any(name.startswith("libgdal") for name in bundled), bundled
    for name in bundled:
        if name.startswith("libgdal"):
            continue
        package = debian_package_of(original_soname(name))
        assert package in DEBIAN_LICENCES, f"{name} comes from {package}, licence unchecked"
        licence = DEBIAN_LICENCES[package]
        assert not is_gpl_only(licence)
        copyright_file = f"/usr/share/doc/{package}/copyright"
        with open(copyright_file, encoding="utf-8") as handle:
            assert f"License: {licence}\n" in handle.read(), f"{name}: {copyright_file}"
    # The libraries built from Debian's source packages into libgdal: the same
    # licences, from the copyright files the wheel ships for them.
    dist_info, contents = wheel_contents
    for package in linked_index(dist_info, contents):
        assert package in DEBIAN_LICENCES, f"libgdal holds {package}, licence unchecked"
        licence = DEBIAN_LICENCES[package]
        assert not is_gpl_only(licence)
        copyright_text = contents[f"{dist_info}/licenses/debian/{package}/copyright"].decode()
        assert f"License: {licence}\n" in copyright_text, package


@needs_wheel
def test_libgdal_and_what_it_links_statically_are_permissively_licensed(wheel_contents):
    dist_info, contents = wheel_contents
    for name, phrase in SOURCE_LICENCES.items():
        text = " ".join(contents[f"{dist_info}/licenses/built/{name}"].decode().split())
        assert phrase in text, name


# --- the same results through either GDAL --------------------------------------

# Runs one engine call in the wheel's venv: argv[1] is its request
# (vegidx_cli.engine's EngineRequest), pickled, in hex. Prints the exception's
# type and message as JSON, or null.
CALL = """
    import json, pickle, sys
    from vegidx_cli.engine import run
    try:
        run(pickle.loads(bytes.fromhex(sys.argv[1])))
        print(json.dumps(None))
    except Exception as error:
        print(json.dumps([type(error).__name__, str(error)]))
"""


def run_both(fresh_venv, directory, arguments, keywords):
    """The same call through the system-GDAL build in this process and the
    wheel in its venv, writing system.tif and wheel.tif in `directory`.
    Returns both outcomes: None, or (exception type name, message)."""
    outcomes = []
    for build in ("system", "wheel"):
        call = [*arguments[:2], str(directory / f"{build}.tif"), *arguments[2:]]
        if build == "system":
            try:
                engine_run(*call, verbose=False, announce=False, **keywords)
                outcomes.append(None)
            except Exception as error:
                outcomes.append((type(error).__name__, str(error)))
        else:
            request = engine_request(*call, verbose=False, announce=False, **keywords)
            result = run_in_wheel(fresh_venv, CALL, pickle.dumps(request).hex())
            assert result.returncode == 0, result.stderr
            outcome = json.loads(result.stdout)
            outcomes.append(tuple(outcome) if outcome else None)
    return outcomes


def sidecar_metadata(path):
    """Nodata, scale and offset that GDAL keeps in scene.tif.aux.xml, beside
    the TIFF, because the file is open read-only when they are set."""
    dataset = gdal.Open(path)
    for number in (3, 4):
        band = dataset.GetRasterBand(number)
        band.SetNoDataValue(7)
        band.SetScale(0.0001)
        band.SetOffset(-0.1)
    dataset = None
    assert os.path.exists(path + ".aux.xml")
    return path


def with_marking(marking):
    """Writes the scene again, uncompressed and pixel-interleaved, with every
    fourth row marked invalid: by an extra alpha band ("alpha"), by a mask
    inside the TIFF ("mask") or by one beside it, in scene.tif.msk ("msk")."""
    def rewrite(path):
        scene = gdal.Open(path)
        count = scene.RasterCount + (marking == "alpha")
        memory = gdal.GetDriverByName("MEM").Create("", WIDTH, HEIGHT, count, gdal.GDT_UInt16)
        memory.SetGeoTransform(scene.GetGeoTransform())
        memory.SetProjection(scene.GetProjection())
        for number in range(1, scene.RasterCount + 1):
            memory.GetRasterBand(number).WriteArray(scene.GetRasterBand(number).ReadAsArray())
        scene = None
        valid = np.ones((HEIGHT, WIDTH), np.uint8)
        valid[::4] = 0
        if marking == "alpha":
            memory.GetRasterBand(count).SetColorInterpretation(gdal.GCI_AlphaBand)
            memory.GetRasterBand(count).WriteArray(valid.astype(np.uint16) * 65535)
        else:
            memory.CreateMaskBand(gdal.GMF_PER_DATASET)
            memory.GetRasterBand(1).GetMaskBand().WriteArray(valid * 255)
        os.remove(path)
        previous = gdal.GetConfigOption("GDAL_TIFF_INTERNAL_MASK")
        gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", "NO" if marking == "msk" else "YES")
        try:
            gdal.GetDriverByName("GTiff").CreateCopy(path, memory)
        finally:
            gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", previous)
        assert os.path.exists(path + ".msk") is (marking == "msk")
    return rewrite


NODATA_PIXELS = (slice(None, None, 5), slice(None, None, 3))
MARKED_ROWS = (slice(None, None, 4), slice(None))

# name: (layout of tests/test_layouts.py, what is done to the file, the
# engine request's fields (see conftest.engine_request), pixels that come out
# NaN)
SAME_RESULT_CASES = {
    **{name: (name, None, {}, None) for name in LAYOUTS},
    "striped, chunks across strips": ("striped", None, {"chunk_size": 7}, None),
    "band-interleaved, rows of one strip at a time": ("band-interleaved", None,
                                                      {"chunk_size": 1}, None),
    "striped, the whole scene in one chunk": ("striped", None, {"chunk_size": HEIGHT}, None),
    "tiled, the whole scene in one chunk": ("tiled-deflate", None, {"chunk_size": HEIGHT},
                                            None),
    "striped, nodata, scale and offset beside the file": (
        "striped", sidecar_metadata, {"mask": True, "radiometry": "band_metadata"},
        NODATA_PIXELS),
    "tiled, nodata, scale and offset beside the file": (
        "tiled-deflate", sidecar_metadata, {"mask": True, "radiometry": "band_metadata"},
        NODATA_PIXELS),
    "striped, alpha band": ("striped", with_marking("alpha"), {"mask": True}, MARKED_ROWS),
    "striped, internal mask": ("striped", with_marking("mask"), {"mask": True}, MARKED_ROWS),
    "striped, mask beside the file": ("striped", with_marking("msk"), {"mask": True},
                                      MARKED_ROWS),
}


@pytest.fixture(scope="module")
def layout_scene(tmp_path_factory):
    rng = np.random.default_rng(14)
    bands = [rng.integers(0, 10000, (HEIGHT, WIDTH)).astype(np.uint16) for _ in range(4)]
    bands[2][::5, ::3] = 7                                   # nodata, where it is declared
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    return write_raster(tmp_path_factory.mktemp("scene") / "base.tif", bands,
                        dtype=gdal.GDT_UInt16, geotransform=(600000, 10, 0, 5300040, 0, -10),
                        projection=srs.ExportToWkt())


@needs_wheel
@pytest.mark.parametrize("case", list(SAME_RESULT_CASES))
def test_the_wheel_and_the_system_build_give_the_same_bits(fresh_venv, layout_scene, tmp_path,
                                                           case):
    layout, prepare, keywords, masked = SAME_RESULT_CASES[case]
    driver, options = LAYOUTS[layout]
    source = str(tmp_path / "scene.tif")
    gdal.Translate(source, layout_scene, format=driver, creationOptions=options)
    if prepare:
        prepare(source)
    outcomes = run_both(fresh_venv, tmp_path, [source, source, 3, 4], keywords)
    assert outcomes == [None, None]
    system, wheel = (gdal.Open(str(tmp_path / f"{build}.tif")) for build in ("system", "wheel"))
    assert_bits_equal(wheel.GetRasterBand(1).ReadAsArray(), system.GetRasterBand(1).ReadAsArray())
    assert wheel.GetGeoTransform() == system.GetGeoTransform()
    assert wheel.GetSpatialRef().IsSame(system.GetSpatialRef())
    nodata = [dataset.GetRasterBand(1).GetNoDataValue() for dataset in (wheel, system)]
    assert nodata[0] == nodata[1] or np.isnan(nodata).all()
    if masked:
        assert np.isnan(wheel.GetRasterBand(1).ReadAsArray()[masked]).all()


@needs_wheel
@pytest.mark.parametrize("case", [case for case in ERROR_CASES if case[0] != "negative chunk_size"],
                         ids=lambda case: case[0])
def test_the_wheel_fails_as_the_system_build_does(fresh_venv, tmp_path, case):
    name, make_input, make_output, red, nir, chunk_size, error, fragment = case
    (tmp_path / "work").mkdir()
    work = tmp_path / "work"
    scene = write_raster(work / "in.tif",
                         [np.full((40, 30), value, np.float32) for value in (1.0, 2.0, 3.0)])
    source = make_input(work, scene)
    output = make_output(work) if make_output else None
    before = sorted(os.listdir(work))
    outcomes = []
    for build in ("system", "wheel"):
        target = output or str(work / f"{build}.tif")
        call = [source, source, target, red, nir]
        if build == "system":
            with pytest.raises(error) as raised:
                engine_run(*call, chunk_size=chunk_size, verbose=False, announce=False)
            outcomes.append((type(raised.value).__name__, fragment in str(raised.value)))
            assert outcomes[0][1], raised.value
        else:
            request = engine_request(*call, chunk_size=chunk_size, verbose=False,
                                     announce=False)
            result = run_in_wheel(fresh_venv, CALL, pickle.dumps(request).hex())
            assert result.returncode == 0, result.stderr
            kind, message = json.loads(result.stdout)
            outcomes.append((kind, fragment in message))
        assert sorted(os.listdir(work)) == before, build       # nothing written, nothing left
    assert outcomes[1] == outcomes[0], message


# Outputs whose values the wheel's GDAL packs into fewer bits on the way to
# the file (a Float32 band with NBITS=16 is a Float16 band there).
PACKED_OUTPUTS = [["NBITS=16"], ["NBITS=16", "BLOCKYSIZE=16"]]


@needs_wheel
@pytest.mark.parametrize("options", PACKED_OUTPUTS, ids=" ".join)
def test_the_wheels_packed_outputs_do_not_depend_on_the_chunks(fresh_venv, layout_scene,
                                                               tmp_path, options):
    outputs = []
    for chunk_size in (1, HEIGHT):
        output = str(tmp_path / f"out{chunk_size}.tif")
        request = engine_request(layout_scene, layout_scene, output, 3, 4,
                                 chunk_size=chunk_size, creation_options=tuple(options),
                                 verbose=False, announce=False)
        result = run_in_wheel(fresh_venv, CALL, pickle.dumps(request).hex())
        assert result.returncode == 0 and json.loads(result.stdout) is None, result.stderr
        outputs.append(read_band(output))
    assert_bits_equal(outputs[1], outputs[0])


# Layout, whether metadata waits beside the file: the driver the wheel reads it with.
READERS = [
    ("striped", False, "LIBERTIFF"),
    ("band-interleaved", False, "LIBERTIFF"),
    ("tiled-deflate", False, "GTiff"),
    ("cog", False, "GTiff"),
    ("striped", True, "GTiff"),
]


@needs_wheel
@pytest.mark.parametrize("layout, side_file, driver", READERS,
                         ids=[f"{layout}{', side file' if side else ''}"
                              for layout, side, _ in READERS])
def test_the_wheel_reads_each_layout_with_the_faster_driver(fresh_venv, layout_scene, tmp_path,
                                                           layout, side_file, driver):
    source = str(tmp_path / "scene.tif")
    gdal.Translate(source, layout_scene, format=LAYOUTS[layout][0],
                   creationOptions=LAYOUTS[layout][1])
    if side_file:
        sidecar_metadata(source)
    request = engine_request(source, source, str(tmp_path / "out.tif"), 3, 4, verbose=False,
                             announce=False)
    result = run_in_wheel(fresh_venv, CALL, pickle.dumps(request).hex(), env={"CPL_DEBUG": "ON"})
    assert result.returncode == 0 and json.loads(result.stdout) is None, result.stderr
    opened = re.findall(r"GDALOpen\(" + re.escape(source) + r", this=\w+\) succeeds as (\w+)",
                        result.stderr)
    # The last open is the one the call reads through (a compressed file is
    # looked at by LIBERTIFF first, then opened again with GTiff).
    assert opened and opened[-1] == driver, result.stderr


# --- for glibc 2.28 and later ---------------------------------------------------

# The newest glibc the wheel may need: RHEL/Rocky 8, Debian 10, Ubuntu 20.04.
OLDEST_GLIBC = (2, 28)
# The libraries the wheel's binaries may ask of the system: glibc's.
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                   "ld-linux-x86-64.so.2"}


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


@pytest.fixture(scope="module")
def wheel_binaries(tmp_path_factory):
    """The module and every library in vegidx.libs/, unpacked: {name in the wheel: path}."""
    directory = tmp_path_factory.mktemp("binaries")
    with zipfile.ZipFile(WHEEL) as wheel:
        names = [name for name in wheel.namelist() if re.search(r"\.so(\.|$)", name)]
        for name in names:
            wheel.extract(name, directory)
    return {name: directory / name for name in names}


@needs_wheel
def test_the_wheel_is_tagged_manylinux_2_28_or_older():
    platforms = os.path.basename(WHEEL)[:-len(".whl")].split("-")[-1].split(".")
    for platform in platforms:
        match = re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", platform)
        assert match and tuple(map(int, match.groups())) <= OLDEST_GLIBC, platform
    report = subprocess.run([sys.executable, "-m", "auditwheel", "show", WHEEL],
                            capture_output=True, text=True)
    assert report.returncode == 0, report.stderr
    text = " ".join(report.stdout.split())
    (tag,) = re.findall(r'consistent with the following platform tag: "([^"]+)"', text)
    assert tuple(map(int, re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", tag).groups())) \
        <= OLDEST_GLIBC, text


@needs_wheel
def test_the_wheels_binaries_need_nothing_newer_than_glibc_2_28(wheel_binaries):
    """objdump's view of each binary: no glibc symbol version newer than 2.28,
    no libstdc++ (libc++ is linked in), no CUDA runtime or driver library
    (the runtime is linked in; the driver is opened when a GPU is asked for),
    and no library other than glibc's and those the wheel carries."""
    assert any(name.startswith("vegidx.libs/libgdal") for name in wheel_binaries)
    bundled = {os.path.basename(name) for name in wheel_binaries}
    for name, path in wheel_binaries.items():
        symbols = subprocess.run(["objdump", "-T", str(path)], capture_output=True, text=True,
                                 check=True).stdout
        versions = set(re.findall(r"\b(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9][0-9.]*)\b", symbols))
        glibc = [version_tuple(number) for kind, number in versions if kind == "GLIBC"]
        assert glibc and max(glibc) <= OLDEST_GLIBC, (name, max(glibc, default=None))
        assert not {kind for kind, _ in versions} - {"GLIBC"}, (name, sorted(versions))
        headers = subprocess.run(["objdump", "-p", str(path)], capture_output=True, text=True,
                                 check=True).stdout
        needed = set(re.findall(r"^\s*NEEDED\s+(\S+)", headers, re.M))
        assert needed <= GLIBC_LIBRARIES | bundled, (name, sorted(needed))
        assert not [library for library in needed if "stdc++" in library or "cuda" in library]


@needs_wheel
def test_the_wheels_module_carries_the_cuda_kernels(wheel_binaries):
    """Built where nvcc is: the same device code as the system build's."""
    from test_build import ARCHITECTURES, NVCC_FOUND, PTX, SASS, fatbin_entries
    if not NVCC_FOUND:
        pytest.skip("nvcc is not installed: the wheel has the CPU path only")
    (module,) = [path for name, path in wheel_binaries.items() if name.startswith("vegidx.")
                 and "/" not in name]
    dump = subprocess.run(["objcopy", "-O", "binary", "--only-section=.nv_fatbin", str(module),
                           "/dev/stdout"], capture_output=True, check=True).stdout
    assert dump, "no .nv_fatbin section"
    entries = [(kind, arch) for kind, arch, _ in fatbin_entries(dump)]
    assert entries == [(kind, arch) for arch in ARCHITECTURES for kind in (PTX, SASS)]


# --- HTTPS through the wheel's curl and OpenSSL ----------------------------------

def openssl(*arguments, cwd):
    subprocess.run(["openssl", *arguments], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """A certificate authority of the test's own, and a certificate for
    127.0.0.1 signed by it: the directory holding ca.pem, server.pem and
    server.key, and hashed/ (ca.pem under its OpenSSL hash name)."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is not installed")
    directory = tmp_path_factory.mktemp("certificates")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "2", "-subj", "/CN=vegidx test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
            cwd=directory)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
            "server.csr", "-subj", "/CN=127.0.0.1", cwd=directory)
    (directory / "san.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.cnf",
            cwd=directory)
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", "ca.pem"], cwd=directory,
                            capture_output=True, text=True, check=True).stdout.strip()
    (directory / "hashed").mkdir()
    shutil.copy(directory / "ca.pem", directory / "hashed" / f"{digest}.0")
    return directory


@pytest.fixture(scope="module")
def https_scene(certificates, tmp_path_factory):
    """A small GeoTIFF served over HTTPS by the test server; its /vsicurl/ path."""
    from http_server import LocalServer
    import ssl
    root = tmp_path_factory.mktemp("https")
    write_raster(root / "scene.tif", [np.full((20, 30), 7, np.uint16)], dtype=gdal.GDT_UInt16)
    server = LocalServer(root)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificates / "server.pem", certificates / "server.key")
    server._httpd.socket = context.wrap_socket(server._httpd.socket, server_side=True)
    with server:
        yield f"/vsicurl/https://127.0.0.1:{server.port}/scene.tif"


# Opens argv[1] with the wheel's libgdal; prints its width, or GDAL's error.
OPEN_OVER_HTTPS = """
    import ctypes, glob, json, os, sys
    import vegidx
    libs = os.path.join(os.path.dirname(vegidx.__file__), "vegidx.libs")
    (path,) = glob.glob(os.path.join(libs, "libgdal*.so*"))
    gdal = ctypes.CDLL(path)
    gdal.GDALOpen.restype = ctypes.c_void_p
    gdal.GDALOpen.argtypes = [ctypes.c_char_p, ctypes.c_int]
    gdal.GDALGetRasterXSize.argtypes = [ctypes.c_void_p]
    gdal.CPLGetLastErrorMsg.restype = ctypes.c_char_p
    gdal.GDALAllRegister()
    dataset = gdal.GDALOpen(sys.argv[1].encode(), 0)
    print(json.dumps(gdal.GDALGetRasterXSize(dataset) if dataset
                     else gdal.CPLGetLastErrorMsg().decode()))
"""

# Where the system keeps its certificates, and the test's CA among them:
# name: (what /etc holds (Debian's hashed directory, RHEL's bundle, or
# neither), environment, whether the server is trusted).
TRUST_CASES = {
    "Debian, Ubuntu: the hashed directory /etc/ssl/certs": ("debian", {}, True),
    "RHEL, Rocky: the bundle /etc/pki/tls/certs/ca-bundle.crt": ("rhel", {}, True),
    "neither has the server's CA": (None, {}, False),
    "SSL_CERT_FILE": (None, {"SSL_CERT_FILE": "{certificates}/ca.pem"}, True),
    "SSL_CERT_DIR": (None, {"SSL_CERT_DIR": "{certificates}/hashed"}, True),
    "GDAL's CURL_CA_BUNDLE": (None, {"CURL_CA_BUNDLE": "{certificates}/ca.pem"}, True),
}


@pytest.fixture(scope="module")
def private_mounts():
    """Whether this process may mount in a namespace of its own (root, or a
    user namespace), where the system's certificate directories are replaced
    for one command without touching the machine's."""
    if shutil.which("unshare") is None:
        pytest.skip("no unshare command")
    for command in (["unshare", "-m"], ["unshare", "-r", "-m"]):
        probe = subprocess.run([*command, "sh", "-c", "mount -t tmpfs none /mnt"],
                               capture_output=True)
        if probe.returncode == 0:
            return command
    pytest.skip("mount namespaces are not available here")


@needs_wheel
@pytest.mark.parametrize("case", list(TRUST_CASES))
def test_the_wheels_https_trusts_the_systems_certificates(fresh_venv, certificates, https_scene,
                                                          private_mounts, tmp_path, case):
    system, environment, trusted = TRUST_CASES[case]
    # /etc is overlaid in the namespace: the machine's own certificates are
    # hidden, and the test's CA is put where the system of the case keeps it.
    (tmp_path / "upper").mkdir()
    (tmp_path / "work").mkdir()
    setup = [f"mount -t overlay overlay -o lowerdir=/etc,upperdir={tmp_path}/upper,"
             f"workdir={tmp_path}/work /etc",
             "mount -t tmpfs none /etc/ssl/certs"]
    if system == "debian":
        # ca-certificates' bundle and its hashed links, one a certificate.
        setup.append(f"cp {certificates}/hashed/* /etc/ssl/certs/ && "
                     f"cp {certificates}/ca.pem /etc/ssl/certs/ca-certificates.crt")
    elif system == "rhel":
        # ca-certificates' bundle; /etc/ssl/certs is a link to its directory.
        setup.append(f"mkdir -p /etc/pki/tls/certs && "
                     f"cp {certificates}/ca.pem /etc/pki/tls/certs/ca-bundle.crt && "
                     f"cp {certificates}/ca.pem /etc/ssl/certs/ca-bundle.crt")
    setup.append('exec "$@"')
    # Only the case's own certificate settings.
    variables = {name: value for name, value in os.environ.items() if name not in
                 ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "GDAL_CURL_CA_BUNDLE")}
    variables.update({name: value.format(certificates=certificates)
                      for name, value in environment.items()})
    result = subprocess.run(
        [*private_mounts, "sh", "-c", " && ".join(setup), "sh", fresh_venv, "-c",
         textwrap.dedent(OPEN_OVER_HTTPS), https_scene],
        capture_output=True, text=True, timeout=120,
        env=dict(variables, GDAL_DISABLE_READDIR_ON_OPEN="EMPTY_DIR"))
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    if trusted:
        assert outcome == 30, outcome
    else:
        assert isinstance(outcome, str) and "unable to get local issuer certificate" in outcome, \
            outcome
