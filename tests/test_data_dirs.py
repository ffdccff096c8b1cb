"""GDAL and PROJ are pointed at the data directories beside the module at import."""
import os
import sys
import textwrap

import pytest

import vegidx
from conftest import run_python

KEYS = ("PROJ_LIB", "PROJ_DATA", "GDAL_DATA")
MODULE_DIR = os.path.dirname(vegidx.__file__)

def import_with_file(file_value):
    """Source that execs the real extension with `__file__` set to `file_value`
    (or removed, for None) and prints the outcome and the three variables."""
    return f"""
        import importlib.util, os
        module_spec = importlib.util.spec_from_file_location("vegidx", {vegidx.__file__!r})
        module = importlib.util.module_from_spec(module_spec)
        file_value = {file_value!r}
        if file_value is None:
            del module.__file__
        else:
            module.__file__ = file_value
        try:
            module_spec.loader.exec_module(module)
            print("ok")
        except ImportError as error:
            cause = error.__cause__
            print("ImportError", str(error), type(cause).__name__ if cause else None)
        for key in {KEYS!r}:
            print(key, os.environ.get(key))
    """


def test_settings_in_python_the_process_environment_and_gdal():
    result = run_python(f"""
        import os, subprocess
        from osgeo import gdal
        gdal.SetConfigOption("GDAL_DATA", "/earlier/config")
        import vegidx
        for key in {KEYS!r}:
            os.environ[key] = "/changed/later"   # the GDAL options stay as set
            print(key, gdal.GetConfigOption(key))
        for key in {KEYS!r}:
            os.environ.pop(key)
        import importlib, sys
        del sys.modules["vegidx"]
        import vegidx
        print(sorted(k for k in {KEYS!r} if k in os.environ))
    """, env={key: "/earlier/env" for key in KEYS})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:3] == [
        f"PROJ_LIB {MODULE_DIR}/proj_data",
        f"PROJ_DATA {MODULE_DIR}/proj_data",
        f"GDAL_DATA {MODULE_DIR}/gdal_data",
    ]
    assert lines[3] == "[]"   # a re-import does not set them again


def test_child_processes_inherit_the_settings():
    result = run_python("""
        import subprocess, vegidx
        print(subprocess.run(["sh", "-c", 'echo "$PROJ_LIB|$PROJ_DATA|$GDAL_DATA"'],
                             capture_output=True, text=True).stdout, end="")
    """, env={key: "/earlier/env" for key in KEYS})
    assert result.stdout.strip() == (
        f"{MODULE_DIR}/proj_data|{MODULE_DIR}/proj_data|{MODULE_DIR}/gdal_data")


def test_user_value_survives_a_reimport():
    original = sys.modules.pop("vegidx")
    saved = os.environ["GDAL_DATA"]
    os.environ["GDAL_DATA"] = "/user/choice"
    try:
        import vegidx as again
        assert again is original
        assert os.environ["GDAL_DATA"] == "/user/choice"
    finally:
        os.environ["GDAL_DATA"] = saved
        sys.modules["vegidx"] = original


@pytest.mark.parametrize("file_value, outcome, proj_dir, gdal_dir", [
    ("/some/where/vegidx.so", "ok", "/some/where/proj_data", "/some/where/gdal_data"),
    ("vegidx.so", "ok", "/proj_data", "/gdal_data"),            # no directory part
    ("/vegidx.so", "ok", "//proj_data", "//gdal_data"),         # the root directory
    (b"/bytes/dir/vegidx.so", "ok", "/bytes/dir/proj_data", "/bytes/dir/gdal_data"),
    ("/missing/dirs/are/fine/v.so", "ok", "/missing/dirs/are/fine/proj_data",
     "/missing/dirs/are/fine/gdal_data"),
    (None, "ImportError initialization failed AttributeError", "/earlier", "/earlier"),
    (42, "ImportError initialization failed TypeError", "/earlier", "/earlier"),
    (b"/caf\xe9/vegidx.so", "ImportError initialization failed UnicodeDecodeError", "/earlier",
     "/earlier"),
])
def test_directories_follow_the_module_file(file_value, outcome, proj_dir, gdal_dir):
    result = run_python(import_with_file(file_value), env={key: "/earlier" for key in KEYS})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        outcome, f"PROJ_LIB {proj_dir}", f"PROJ_DATA {proj_dir}", f"GDAL_DATA {gdal_dir}"]


def test_undecodable_str_directory_gives_the_cast_error():
    result = run_python(import_with_file("/caf\udce9/vegidx.so"))
    assert result.stdout.startswith("ImportError Unable to cast"), result.stdout + result.stderr


def test_failed_body_runs_again_on_the_next_import():
    code = textwrap.dedent(import_with_file(None)) + textwrap.dedent("""
        import vegidx
        print("second import", vegidx.__doc__, os.environ["GDAL_DATA"] == os.path.join(
            os.path.dirname(vegidx.__file__), "gdal_data"))
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0].startswith("ImportError initialization failed")
    assert result.stdout.splitlines()[-1] == (
        "second import CUDA-accelerated Raster Algebra Calculator. True")


CRS_ROUND_TRIP = """
    import os
    import numpy as np
    from osgeo import gdal, osr
    gdal.UseExceptions()
    osr.UseExceptions()
    import vegidx
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    source = gdal.GetDriverByName("GTiff").Create("/vsimem/in.tif", 4, 3, 2, gdal.GDT_UInt16)
    source.SetGeoTransform((500000, 10, 0, 5000000, 0, -10))
    source.SetProjection(srs.ExportToWkt())
    source = None
    vegidx.ndvi("/vsimem/in.tif", "/vsimem/out.tif", 1, 2, verbose=False)
    output = gdal.Open("/vsimem/out.tif")
    result = output.GetSpatialRef()
    result.AutoIdentifyEPSG()
    print(bool(result.IsSame(srs)), result.GetAuthorityName(None), result.GetAuthorityCode(None))
    print(gdal.FindFile("gdal", "gdalvrt.xsd"))
"""


def test_crs_round_trip_without_the_system_data():
    # Before the import nothing can reach PROJ's or GDAL's own data; once the
    # variables are set, PROJ searches only where they point.
    unreachable = {key: "/nonexistent/system/data" for key in KEYS}
    result = run_python(CRS_ROUND_TRIP, env=unreachable)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Writing NDVI to disk...", "True EPSG 32633", f"{MODULE_DIR}/gdal_data/gdalvrt.xsd"]


def test_without_the_data_directories_the_crs_does_not_resolve():
    # The same, with the module pointing at directories that do not exist:
    # proves the lookup above used the module's own copies.
    code = CRS_ROUND_TRIP.replace("""    import vegidx
""", """    import importlib.util
    module_spec = importlib.util.find_spec("vegidx")
    vegidx = importlib.util.module_from_spec(module_spec)
    vegidx.__file__ = "/nonexistent/vegidx.so"
    module_spec.loader.exec_module(vegidx)
""")
    result = run_python(code)
    assert result.returncode != 0
    assert "proj.db" in result.stderr
