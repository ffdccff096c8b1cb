"""Products from strangers: the files a document names are files, never GDAL
dataset descriptions; absurd calibration and nodata are refused or ignored,
not computed; baselines read as products write them; a server that drips
its answer meets a deadline; documents built to exhaust the parser fail as
errors naming them."""
import json
import os
import re
import shutil
import socket
import threading
import time

import numpy as np
import pytest

import vegidx_cli
from test_products import (LANDSAT_ID, S2_GEOTRANSFORM, earth_search_item, mtd_xml, mtl,
                           planetary_item, run_cli, s2_cogs, s2_values, save_item,  # noqa: F401
                           serve_s2, write_band)
from vegidx_cli.products import ItemReference

SECRET = b"aws_secret_access_key=wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY\n"


@pytest.fixture
def secret(tmp_path):
    path = tmp_path / "credentials"
    path.write_bytes(SECRET * 8)
    return str(path)


def inline_vrt(path):
    """A VRT that reads the bytes of `path` as pixels, written inline."""
    return (f'<VRTDataset rasterXSize="20" rasterYSize="24"><VRTRasterBand dataType="Byte" '
            f'band="1" subClass="VRTRawRasterBand"><SourceFilename relativeToVRT="0">{path}'
            '</SourceFilename><ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset>'
            '<LineOffset>20</LineOffset></VRTRasterBand></VRTDataset>')


# href (with {secret} for the local secret file), and what the refusal says.
HOSTILE_HREFS = [
    ("{vrt}", "inline XML is not a file"),
    ("/vsicurl/http://127.0.0.1:1/{vrt}", "inline XML is not a file"),
    ("/vsicurl/http://127.0.0.1:1/B04.tif", "/vsi names are not taken"),
    ("MEM:::DATAPOINTER=0x1000,PIXELS=20,LINES=24,BANDS=1,DATATYPE=UInt16",
     "driver prefix is not a file"),
    ("/vsimem/B04.tif", "/vsi names are not taken"),
    ("VRT://B04.tif?bands=1", "VRT:// is not an http(s)://"),
    ("GTIFF_DIR:1:{secret}", "driver prefix is not a file"),
    ("NETCDF:{secret}:red", "driver prefix is not a file"),
    ("B04\x1b[2J\x1b]0;owned\x07.tif", "control or format characters"),
    ("B04\u202etif.exe", "control or format characters"),
]


def hostile_item(href, secret):
    item = earth_search_item()
    item["assets"]["red"]["href"] = href.format(secret=secret, vrt=inline_vrt(secret))
    return item


def serve_hostile(http_server, s2_cogs, href, secret):
    """The item over HTTP, its other hrefs relative to its URL, red's as given."""
    url = serve_s2(http_server, s2_cogs, earth_search_item())
    item = json.loads((http_server.root / "collections/s2/items/item.json").read_text())
    item["assets"]["red"]["href"] = hostile_item(href, secret)["assets"]["red"]["href"]
    (http_server.root / "collections/s2/items/item.json").write_text(json.dumps(item))
    return url


@pytest.mark.parametrize("href, reason", HOSTILE_HREFS)
def test_hostile_hrefs_are_refused_naming_item_and_asset(tmp_path, http_server, s2_cogs,
                                                         secret, href, reason):
    url = serve_hostile(http_server, s2_cogs, href, secret)
    local = save_item(s2_cogs, hostile_item(href, secret), "local.json")
    for product in (url, local, hostile_item(href, secret)):
        with pytest.raises(ValueError, match=f"'red'.*refused: .*{re.escape(reason)}"):
            vegidx_cli.resolve_product(product)


@pytest.mark.parametrize("href, reason", [HOSTILE_HREFS[0], HOSTILE_HREFS[2],
                                          HOSTILE_HREFS[7]])
def test_hostile_hrefs_through_the_command_line(tmp_path, http_server, s2_cogs, secret,
                                                href, reason):
    url = serve_hostile(http_server, s2_cogs, href, secret)
    out = tmp_path / "out.tif"
    for arguments in (("ndvi", url, out), ("info", url)):
        result = run_cli(*arguments)
        assert result.returncode == 2, result.stderr
        assert reason in result.stderr and result.stderr.count("\n") == 1, result.stderr
        assert "\x1b" not in result.stderr + result.stdout
        assert not out.exists()
    pytest.importorskip("dask.distributed")
    collection = {"type": "FeatureCollection", "features": [hostile_item(href, secret)]}
    (http_server.root / "collections" / "s2" / "items" / "search.json").write_text(
        json.dumps(collection))
    result = run_cli("ndvi-batch", http_server.url("collections/s2/items/search.json"),
                     "--out-dir", tmp_path / "batch", "--workers", "1")
    assert result.returncode == 1, result.stderr
    assert reason in result.stdout and "1 scenes: 0 done, 1 failed" in result.stdout
    assert "\x1b" not in result.stdout + result.stderr
    assert os.listdir(tmp_path / "batch") == []


@pytest.mark.parametrize("location, href", [
    ("/vsis3/bucket/items/item.json", "../../../../etc/passwd"),
    ("s3://bucket/items/item.json", "file:///etc/passwd"),
    ("https://host/items/item.json", "/etc/passwd"),
])
def test_a_remote_item_never_names_a_local_file(s2_cogs, location, href):
    item = earth_search_item()
    item["assets"]["red"]["href"] = href
    try:
        scene = vegidx_cli.resolve_product(ItemReference(item, location, "item"))
    except ValueError as error:
        assert "names no local files" in str(error)
    else:   # resolved within the bucket or against the server, never locally
        assert not scene.red.file.startswith("/etc"), scene.red.file
        assert scene.red.file.startswith("/vsi"), scene.red.file


# ------------------------------------------------------------ calibration --

def item_with(scale, offset=-0.1):
    item = earth_search_item()
    item["assets"]["red"]["raster:bands"] = [{"nodata": 0, "data_type": "uint16",
                                              "scale": scale, "offset": offset}]
    return item


def safe_with(folder, quantification="10000", offset="-1000"):
    folder.mkdir()
    text = mtd_xml("05.10").replace(
        '<BOA_QUANTIFICATION_VALUE unit="none">10000<',
        f'<BOA_QUANTIFICATION_VALUE unit="none">{quantification}<').replace(
        '<BOA_ADD_OFFSET band_id="3">-1000<', f'<BOA_ADD_OFFSET band_id="3">{offset}<')
    (folder / "MTD_MSIL2A.xml").write_text(text)
    return str(folder)


def mtl_with(folder, mult="2.75E-05", add="-0.200000"):
    document, red_band, _ = mtl()
    parameters = document["LANDSAT_METADATA_FILE"]["LEVEL2_SURFACE_REFLECTANCE_PARAMETERS"]
    parameters[f"REFLECTANCE_MULT_BAND_{red_band}"] = mult
    parameters[f"REFLECTANCE_ADD_BAND_{red_band}"] = add
    folder.mkdir()
    path = folder / f"{LANDSAT_ID}_MTL.json"
    path.write_text(json.dumps(document))
    return str(path)


@pytest.mark.parametrize("make, message", [
    (lambda tmp: item_with(float("nan")), "scale nan and offset -0.1 must be finite"),
    (lambda tmp: item_with(float("inf")), "scale inf and offset -0.1 must be finite"),
    (lambda tmp: item_with(0), "a scale of 0 leaves no reflectance"),
    (lambda tmp: item_with(-0.0001), "a negative scale"),
    (lambda tmp: item_with(0.0001, 1e308), "values 0..65535 become 1e\\+308..1e\\+308"),
    (lambda tmp: item_with(1e300, 0), "become 0..6.5535e\\+304"),
    (lambda tmp: item_with("abc"), "raster:bands scale 'abc' is not a number"),
    (lambda tmp: item_with({}), "raster:bands scale is a dict, not a number"),
    (lambda tmp: safe_with(tmp / "a.SAFE", quantification="inf"),
     "BOA_QUANTIFICATION_VALUE 'inf' is not a number above 0"),
    (lambda tmp: safe_with(tmp / "b.SAFE", quantification="NaN"),
     "BOA_QUANTIFICATION_VALUE 'NaN' is not a number above 0"),
    (lambda tmp: safe_with(tmp / "c.SAFE", quantification="1e-300"),
     "BOA_QUANTIFICATION_VALUE 1e-300 and BOA_ADD_OFFSET band_id 3 -1000.*not reflectance"),
    (lambda tmp: safe_with(tmp / "d.SAFE", offset="-1e300"),
     "BOA_ADD_OFFSET band_id 3 -1e300.*not reflectance"),
    (lambda tmp: safe_with(tmp / "e.SAFE", offset="x"), "BOA_ADD_OFFSET band_id 3 'x' is not"),
    (lambda tmp: mtl_with(tmp / "ls1", mult="0"), "REFLECTANCE_MULT_BAND_4 0 .*scale of 0"),
    (lambda tmp: mtl_with(tmp / "ls2", mult="-2.75E-05"), "negative scale"),
    (lambda tmp: mtl_with(tmp / "ls3", mult="NaN"), "must be finite"),
    (lambda tmp: mtl_with(tmp / "ls4", add="inf"), "REFLECTANCE_ADD_BAND_4 inf.*must be finite"),
])
def test_absurd_calibration_is_refused_naming_field_and_value(tmp_path, make, message):
    with pytest.raises(ValueError, match=message):
        vegidx_cli.resolve_product(make(tmp_path))


def test_absurd_calibration_from_the_command_line(tmp_path, s2_cogs):
    item = save_item(s2_cogs, item_with(0.0001, 1e308))
    result = run_cli("ndvi", item, tmp_path / "out.tif")
    assert result.returncode == 2, result.stderr
    assert "asset 'red': calibration raster:bands scale 0.0001 and offset 1e+308" in \
        result.stderr and result.stderr.count("\n") == 1, result.stderr
    assert not (tmp_path / "out.tif").exists()


@pytest.mark.parametrize("baseline, offset", [
    ("05.10", -0.1), ("N0510", -0.1), (5.1, -0.1), ("4", -0.1), (4, -0.1), ("04.00", -0.1),
    ("N0400", -0.1), ("N0300", 0.0), ("03.00", 0.0), ("02.14", 0.0), (3, 0.0), ("0399", 0.0),
])
def test_baselines_read_as_products_write_them(baseline, offset):
    scene = vegidx_cli.resolve_product(planetary_item(baseline))
    assert (scene.red.scale, scene.red.offset) == (0.0001, offset)


@pytest.mark.parametrize("baseline", ["latest", "v5", "5.1.2", True])
def test_a_baseline_that_reads_as_none_is_named(baseline):
    with pytest.raises(ValueError, match=f"processing baseline {str(baseline)!r} is not"):
        vegidx_cli.resolve_product(planetary_item(baseline))
    # Calibration from elsewhere does not need it.
    assert vegidx_cli.resolve_product(planetary_item(baseline), scale=0.0001).red.scale == 0.0001


@pytest.mark.parametrize("nodata, kept", [
    ("NaN", 0.0), ("nan", 0.0), (float("nan"), 0.0), (0.5, 0.0), (-1, 0.0), (70000, 0.0),
    ("zero", 0.0), (65535, 65535.0), ("1", 1.0),
])
def test_nodata_a_band_cannot_hold_is_ignored_with_a_warning(nodata, kept):
    item = earth_search_item()
    item["assets"]["red"]["raster:bands"][0]["nodata"] = nodata
    if kept:
        scene = vegidx_cli.resolve_product(item)
    else:
        with pytest.warns(UserWarning, match="asset 'red': nodata .* does not fit a uint16 "
                                             "band: ignored, nodata stays 0"):
            scene = vegidx_cli.resolve_product(item)
    assert scene.red.nodata == kept and scene.nir.nodata == 0.0


def test_nodata_nan_on_an_item_is_not_the_end_of_its_nodata(tmp_path, s2_cogs, s2_values):
    """DN 0 stays nodata: NaN, not NDVI of the stored zeros."""
    item = earth_search_item()
    item["assets"]["red"]["raster:bands"][0]["nodata"] = "NaN"
    result = run_cli("ndvi", save_item(s2_cogs, item), tmp_path / "out.tif", "--quiet",
                     "--no-cloud-mask")
    assert result.returncode == 0, result.stderr
    assert "does not fit a uint16 band" in result.stderr
    from conftest import read_band
    red, _, _, _ = s2_values
    assert np.isnan(read_band(tmp_path / "out.tif")[red == 0]).all()


# ------------------------------------------------------------- documents --

class Dripping:
    """A server that answers with headers at once, then one byte of a JSON
    body every `every` seconds."""

    def __init__(self, every=0.2):
        self.every = every
        self.stop = threading.Event()
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def url(self):
        return f"http://127.0.0.1:{self.socket.getsockname()[1]}/item.json"

    def serve(self):
        while not self.stop.is_set():
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            threading.Thread(target=self.drip, args=(connection,), daemon=True).start()

    def drip(self, connection):
        with connection:
            connection.recv(65536)
            body = b'{"type": "Feature", "id": "x"' + b" " * 10000 + b"}"
            try:
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   b"Content-Length: %d\r\n\r\n" % len(body))
                for byte in body:
                    if self.stop.wait(self.every):
                        return
                    connection.sendall(bytes([byte]))
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.socket.close()


@pytest.fixture
def dripping():
    server = Dripping()
    yield server
    server.close()


def test_a_dripping_server_meets_the_document_deadline(tmp_path, dripping):
    start = time.monotonic()
    with pytest.raises(OSError, match="not complete after 1.5 s .*VEGIDX_DOCUMENT_DEADLINE"):
        vegidx_cli.resolve_product(dripping.url(),
                                   config=[("VEGIDX_DOCUMENT_DEADLINE", "1.5")])
    assert time.monotonic() - start < 6
    start = time.monotonic()
    result = run_cli("ndvi", dripping.url(), tmp_path / "out.tif", "--config",
                     "VEGIDX_DOCUMENT_DEADLINE=1", env={"VEGIDX_DOCUMENT_DEADLINE": "100"})
    assert result.returncode == 1, result.stderr
    assert "not complete after 1 s" in result.stderr and result.stderr.count("\n") == 1
    assert time.monotonic() - start < 15
    with pytest.raises(ValueError, match="VEGIDX_DOCUMENT_DEADLINE must be a number"):
        vegidx_cli.resolve_product(dripping.url(), config=[("VEGIDX_DOCUMENT_DEADLINE", "0")])


def test_ctrl_c_during_a_dripping_fetch_is_immediate(tmp_path, dripping):
    import signal
    import subprocess
    import sys
    process = subprocess.Popen([sys.executable, "-m", "vegidx_cli", "info", dripping.url()],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(2)
    start = time.monotonic()
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=30)
    assert process.returncode == 130, stderr
    assert time.monotonic() - start < 5


@pytest.mark.parametrize("content, message", [
    ('{"type": "Feature", "a": ' + "[" * 200000 + "]" * 200000 + "}", "nested too deeply"),
    ("<LANDSAT_METADATA_FILE>" + "<a>" * 100000 + "</a>" * 100000 + "</LANDSAT_METADATA_FILE>",
     "nested too deeply"),
    ('{"type": "Feature", "a": [' + "[]," * 3_000_000 + "[]]}",
     r"\d+ arrays and objects in \d+ bytes, too many"),
])
def test_documents_built_to_exhaust_the_parser_fail_naming_them(tmp_path, content, message):
    path = tmp_path / "hostile.json"
    path.write_text(content)
    with pytest.raises(ValueError, match=f"{path} is not a product: {message}"):
        vegidx_cli.resolve_product(str(path))


def test_output_names_from_ids_hold_no_format_characters(tmp_path, s2_cogs):
    from vegidx_cli.batch import batch_jobs
    item = earth_search_item()
    item["id"] = "S2\u202egpj.exe\x1b[2J\ud800"
    jobs = batch_jobs([item], str(tmp_path / "out"))
    assert os.path.basename(jobs[0][1]) == "S2_gpj.exe_[2J__ndvi.tif"



def test_a_product_band_that_is_a_vrt_in_disguise_is_not_read(tmp_path, s2_cogs, secret):
    """A file a product names is opened as GeoTIFF or JPEG 2000 only: a VRT
    saved as B04.tif never lends a local file's bytes to the output."""
    (s2_cogs / "B04.tif").write_text(inline_vrt(secret))
    result = run_cli("ndvi", save_item(s2_cogs, earth_search_item()), tmp_path / "out.tif")
    assert result.returncode == 1, result.stderr
    assert "B04.tif" in result.stderr and result.stderr.count("\n") == 1, result.stderr
    assert not (tmp_path / "out.tif").exists()
