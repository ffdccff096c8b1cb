"""Inputs read over HTTP and S3 from a local server (tests/http_server.py),
and inputs cut short, locally and over HTTP: ranged reads, few requests,
and errors that say what happened."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal

import vegidx
from conftest import assert_bits_equal, read_band, reference_ndvi
from http_server import Fault
from vegidx_cli.api import ndvi_scene, run_scene
from vegidx_cli.options import Options

# Short waits, so that failing servers end the call within seconds.
FAST = [("GDAL_HTTP_RETRY_DELAY", "0.05"), ("GDAL_HTTP_LOW_SPEED_TIME", "1"),
        ("GDAL_HTTP_TIMEOUT", "5")]


def write_cog(path, values, *, block=512, nodata=None):
    """A one-band DEFLATE COG of `values` (UInt16) with `block`-pixel tiles."""
    height, width = values.shape
    memory = gdal.GetDriverByName("MEM").Create("", width, height, 1, gdal.GDT_UInt16)
    memory.SetGeoTransform((500000, 30, 0, 4000000, 0, -30))
    memory.GetRasterBand(1).WriteArray(values)
    if nodata is not None:
        memory.GetRasterBand(1).SetNoDataValue(nodata)
    gdal.GetDriverByName("COG").CreateCopy(str(path), memory,
                                           options=["COMPRESS=DEFLATE", f"BLOCKSIZE={block}"])
    return str(path)


@pytest.fixture(scope="module")
def bands():
    rng = np.random.default_rng(7)
    red = rng.integers(1, 4000, (1100, 1300)).astype(np.uint16)
    nir = rng.integers(1, 9000, (1100, 1300)).astype(np.uint16)
    return red, nir


@pytest.fixture
def served(http_server, bands):
    """A red/NIR COG pair (512-pixel tiles) in the server's root."""
    red, nir = bands
    write_cog(http_server.root / "red.tif", red)
    write_cog(http_server.root / "nir.tif", nir)
    return http_server


def run(red, nir, output, *, threads=1, config=(), mask=True, chunk_size=256):
    run_scene(red, nir, str(output), 1, 1, Options(threads=threads, mask=mask,
                                                   chunk_size=chunk_size),
              verbose=False, config=[*FAST, *config])


def test_url_inputs_are_read_ranged(served, tmp_path, bands):
    served.faults["/red.tif"] = Fault(latency=0.01)
    run(served.url("red.tif"), served.url("nir.tif"), tmp_path / "out.tif")
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(*bands))
    assert all(r.range is not None for r in served.requests if r.method == "GET")
    size = os.path.getsize(served.root / "red.tif")
    assert served.body_bytes("/red.tif") <= size * 1.05  # never downloaded whole twice


def test_s3_inputs_through_the_server(served, tmp_path, bands, monkeypatch):
    (served.root / "bucket" / "scenes").mkdir(parents=True)
    for name in ("red.tif", "nir.tif"):
        os.replace(served.root / name, served.root / "bucket" / "scenes" / name)
    for key, value in served.s3_env().items():
        monkeypatch.setenv(key, value)
    ndvi_scene("s3://bucket/scenes/red.tif", tmp_path / "out.tif",
               nir_file="s3://bucket/scenes/nir.tif", verbose=False)
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(*bands))
    assert served.count("GET", "/bucket/scenes/red.tif") >= 1
    # No listing of the bucket to look for side files.
    assert not any("/bucket/" == r.path or r.path == "/bucket" for r in served.requests)


@pytest.mark.parametrize("status,error", [(404, FileNotFoundError), (403, PermissionError)])
def test_s3_statuses(served, tmp_path, monkeypatch, status, error):
    (served.root / "bucket").mkdir()
    os.replace(served.root / "nir.tif", served.root / "bucket" / "nir.tif")
    served.faults["/bucket/red.tif"] = Fault(status=status)
    for key, value in served.s3_env().items():
        monkeypatch.setenv(key, value)
    with pytest.raises(error) as raised:
        run("s3://bucket/red.tif", "s3://bucket/nir.tif", tmp_path / "out.tif")
    assert raised.value.filename == "/vsis3/bucket/red.tif"
    assert str(status) in str(raised.value)
    assert os.listdir(tmp_path) == []


def gdal_translate_gets(server, name):
    """GETs gdal_translate of one band needs, under the same settings vegidx
    reads network files with that bear on requests."""
    gdal.VSICurlClearCache()
    server.reset_counts()
    options = {"GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR",
               "GDAL_HTTP_MERGE_CONSECUTIVE_RANGES": "YES"}
    for key, value in options.items():
        gdal.SetThreadLocalConfigOption(key, value)
    try:
        gdal.Translate(f"/vsimem/{name}", server.vsicurl(name), format="GTiff")
    finally:
        for key in options:
            gdal.SetThreadLocalConfigOption(key, None)
        gdal.Unlink(f"/vsimem/{name}")
    return server.count("GET")


@pytest.mark.parametrize("threads,chunk_size", [(1, 256), (2, 256), (2, 100), (2, 1024)])
def test_few_requests(http_server, tmp_path, threads, chunk_size):
    rng = np.random.default_rng(8)
    shape = (2100, 2600)  # 5 x 6 tiles of 512
    write_cog(http_server.root / "r.tif", rng.integers(1, 4000, shape).astype(np.uint16))
    write_cog(http_server.root / "n.tif", rng.integers(1, 9000, shape).astype(np.uint16))
    reference = gdal_translate_gets(http_server, "r.tif") + gdal_translate_gets(http_server,
                                                                                "n.tif")
    gdal.VSICurlClearCache()
    http_server.reset_counts()
    run(http_server.url("r.tif"), http_server.url("n.tif"), tmp_path / "out.tif",
        threads=threads, chunk_size=chunk_size)
    gets = http_server.count("GET")
    assert gets <= 1.5 * reference, (gets, reference, http_server.requests)


def open_before_the_fault(url):
    """Opens `url` as a call would (its opening read, no listing), so that
    GDAL keeps the file's size and header for the process: the call then
    opens it without a request, and the fault meets its reads."""
    settings = {"GDAL_INGESTED_BYTES_AT_OPEN": "65536",
                "GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR"}
    previous = {key: gdal.GetConfigOption(key) for key in settings}
    try:
        for key, value in settings.items():
            gdal.SetConfigOption(key, value)
        assert gdal.Open(url) is not None
    finally:
        for key, value in previous.items():
            gdal.SetConfigOption(key, value)


@pytest.mark.parametrize("fault,opened,error,words", [
    (Fault(status=404), False, FileNotFoundError, r"HTTP response code: 404"),
    (Fault(status=403), False, PermissionError, r"HTTP response code: 403"),
    (Fault(status=503), False, OSError, r"HTTP response code: 503 \(after 3 retries\)"),
    # After the open: GDAL's merged request for the row of tiles fails, then
    # libtiff's own for the tile, each after its 3 retries.
    (Fault(status=500), True, RuntimeError,
     r"HTTP status 500 \(after 3 retries, for each of 2 requests\)"),
    (Fault(hang=True), False, OSError, r"too slow|timed out"),
    (Fault(drop_at=1500), False, RuntimeError, r"connection was dropped|transfer closed"),
    (Fault(stall_at=1500), False, RuntimeError, r"did not answer in time|too slow|timed out"),
])
@pytest.mark.parametrize("threads", [1, 2])
def test_network_failures_say_what_happened(served, tmp_path, fault, opened, error, words,
                                            threads):
    if opened:
        open_before_the_fault(served.vsicurl("red.tif"))
    served.faults["/red.tif"] = fault
    output = tmp_path / "out.tif"
    with pytest.raises(error) as raised:
        run(served.url("red.tif"), served.url("nir.tif"), output, threads=threads)
    message = str(raised.value)
    assert re.search(words, message), message
    assert "red.tif" in message
    assert "GDAL gave no reason" not in message and "No such file or directory" not in message
    assert not output.exists()
    assert os.listdir(tmp_path) == []
    if fault.status is not None and fault.status >= 500:
        # The retries the message counts are the requests the server saw.
        retried = re.search(r"after (\d+) retr(?:y|ies)(?:, for each of (\d+) requests)?",
                            message)
        failed = [request for request in served.requests
                  if request.path == "/red.tif" and request.status == fault.status]
        assert len(failed) == (int(retried[1]) + 1) * int(retried[2] or 1), served.requests


@pytest.mark.parametrize("status", [503, 429])
def test_retried_server_errors_succeed(served, tmp_path, bands, status):
    served.faults["/nir.tif"] = Fault(status=status, times=2)
    run(served.url("red.tif"), served.url("nir.tif"), tmp_path / "out.tif")
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(*bands))
    assert served.count(path="/nir.tif") > 2


@pytest.fixture(scope="module")
def truncatable(tmp_path_factory):
    """A COG whose tile tables lie past byte 1000 (small tiles) and its NIR
    partner, with the file offsets of its first tile."""
    rng = np.random.default_rng(9)
    directory = tmp_path_factory.mktemp("truncatable")
    red = rng.integers(1, 4000, (1024, 1024)).astype(np.uint16)
    nir = rng.integers(1, 9000, (1024, 1024)).astype(np.uint16)
    # Nodata 0: a tile GDAL takes as missing would read as NaN everywhere.
    path = write_cog(directory / "red.tif", red, block=64, nodata=0)
    write_cog(directory / "nir.tif", nir, block=64, nodata=0)
    dataset = gdal.Open(path)
    first_tile = int(dataset.GetRasterBand(1).GetMetadataItem("BLOCK_OFFSET_0_0", "TIFF"))
    dataset = None
    return directory, first_tile, os.path.getsize(path)


# Where the file is cut: inside the header, inside the tile tables, inside
# the first tile's bytes, two thirds in. GDAL's words for each (3.6 and
# later releases phrase them differently).
CUTS = {
    "header": (lambda first, size: 300, r"TIFF|not recognized|cannot open"),
    "tile tables": (lambda first, size: 1001, r"strile|Read error|Cannot read|offset"),
    "first tile": (lambda first, size: first + 100, r"Read error|Cannot read|got \d+ bytes"),
    "two thirds": (lambda first, size: size * 2 // 3, r"Read error|Cannot read|got \d+ bytes"),
}


@pytest.mark.parametrize("where", list(CUTS))
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("place", ["local", "http"])
def test_truncated_inputs_fail_with_gdal_reason(truncatable, http_server, tmp_path, where,
                                                threads, place):
    directory, first_tile, size = truncatable
    cut, words = CUTS[where]
    data = (directory / "red.tif").read_bytes()[:cut(first_tile, size)]
    name = f"cut_{where.replace(' ', '_')}_{threads}.tif"
    (http_server.root / name).write_bytes(data)
    red = str(http_server.root / name) if place == "local" else http_server.url(name)
    output = tmp_path / "out.tif"
    with pytest.raises((RuntimeError, OSError)) as raised:
        run(red, str(directory / "nir.tif"), output, threads=threads)
    message = str(raised.value)
    assert "GDAL gave no reason" not in message, message
    assert re.search(words, message), message
    assert name in message
    assert not output.exists()


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("where", ["tile tables", "half way"])
def test_dropped_connection_mid_body_is_an_error(truncatable, http_server, tmp_path, threads,
                                                 where):
    directory, first_tile, size = truncatable
    (http_server.root / "red.tif").write_bytes((directory / "red.tif").read_bytes())
    http_server.faults["/red.tif"] = Fault(drop_at=1001 if where == "tile tables" else size // 2)
    output = tmp_path / "out.tif"
    with pytest.raises(RuntimeError,
                       match=r"failed to read rows .*(connection was dropped|transfer closed)"):
        run(http_server.url("red.tif"), str(directory / "nir.tif"), output, threads=threads)
    assert not output.exists()


@pytest.mark.parametrize("setting,expected_first_range", [
    (None, "bytes=0-65535"),                                   # vegidx's default
    ("environment", "bytes=0-32767"),                          # the user's own
    ("config", "bytes=0-49151"),                               # the request's
])
def test_user_settings_win_over_network_defaults(served, tmp_path, monkeypatch, setting,
                                                 expected_first_range):
    config = []
    if setting == "environment":
        monkeypatch.setenv("GDAL_INGESTED_BYTES_AT_OPEN", "32768")
    elif setting == "config":
        monkeypatch.setenv("GDAL_INGESTED_BYTES_AT_OPEN", "32768")
        config = [("GDAL_INGESTED_BYTES_AT_OPEN", "49152")]
    run(served.url("red.tif"), served.url("nir.tif"), tmp_path / "out.tif", config=config)
    first = next(r for r in served.requests if r.method == "GET" and r.path == "/red.tif")
    assert first.range == expected_first_range
    # The defaults were this call's own.
    assert gdal.GetConfigOption("GDAL_DISABLE_READDIR_ON_OPEN") is None
    assert gdal.GetConfigOption("CPL_DEBUG") is None


def test_module_ndvi_reads_a_vsicurl_input(http_server, tmp_path, bands):
    red, nir = bands
    memory = gdal.GetDriverByName("MEM").Create("", 1300, 1100, 2, gdal.GDT_UInt16)
    memory.GetRasterBand(1).WriteArray(red)
    memory.GetRasterBand(2).WriteArray(nir)
    gdal.GetDriverByName("COG").CreateCopy(str(http_server.root / "stack.tif"), memory,
                                           options=["COMPRESS=DEFLATE"])
    vegidx.ndvi(http_server.vsicurl("stack.tif"), str(tmp_path / "out.tif"), 1, 2,
                verbose=False)
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(red, nir))


def cli(*args):
    return subprocess.run([sys.executable, "-m", "vegidx_cli", "ndvi", *args], text=True,
                          capture_output=True, timeout=120)


@pytest.mark.parametrize("fault,words", [
    (Fault(status=404), "HTTP response code: 404"),
    (Fault(drop_at=5000), "connection was dropped"),
])
def test_command_line_network_failure(served, tmp_path, fault, words):
    served.faults["/red.tif"] = fault
    output = tmp_path / "out.tif"
    done = cli(served.url("red.tif"), served.url("nir.tif"), str(output), "--quiet",
               "--config", "GDAL_HTTP_RETRY_DELAY=0.05")
    assert done.returncode == 1, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vegidx: error: "), done.stderr
    assert words in lines[0] and served.url("red.tif") in lines[0]
    assert not output.exists()


def test_object_storage_output_keeps_gdal_hint(served, tmp_path, monkeypatch):
    (served.root / "bucket").mkdir()
    for key, value in served.s3_env().items():
        monkeypatch.setenv(key, value)
    with pytest.raises((OSError, RuntimeError)) as raised:
        run(served.url("red.tif"), served.url("nir.tif"), "/vsis3/bucket/out.tif")
    assert "CPL_VSIL_USE_TEMP_FILE_FOR_RANDOM_WRITE" in str(raised.value)


@pytest.mark.parametrize("broken,named", [({"red"}, "red"), ({"nir"}, "nir"),
                                          ({"red", "nir"}, "red")])
@pytest.mark.parametrize("threads", [1, 2])
def test_two_files_read_side_by_side_fail_in_row_order(served, tmp_path, broken, named,
                                                       threads):
    """Over the network the two files are read at the same time; a failure is
    still the one reading them in turn would meet first: red before NIR. (A
    drop may already meet GDAL's read-ahead while it opens the file: then
    the open fails, naming the same file.)"""
    for name in broken:
        served.faults[f"/{name}.tif"] = Fault(drop_at=200000)
    output = tmp_path / "out.tif"
    with pytest.raises((RuntimeError, OSError)) as raised:
        run(served.url("red.tif"), served.url("nir.tif"), output, threads=threads)
    assert f"{named}.tif" in str(raised.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("fault", [None, Fault(drop_at=3000), Fault(status=404)],
                         ids=["whole", "cut short", "missing"])
def test_documents_read_whole_or_not_at_all(http_server, fault):
    """A product's metadata document read through vegidx's GDAL: a transfer
    cut short is an error, never a shorter document."""
    (http_server.root / "MTL.json").write_bytes(b'{"x": "' + b"y" * 10000 + b'"}')
    if fault is not None:
        http_server.faults["/MTL.json"] = fault
    name = "/vsicurl/" + http_server.url("MTL.json")
    if fault is None:
        assert len(vegidx._read_document(name, 1 << 20)) == 10009
        return
    with pytest.raises(OSError, match="MTL.json"):
        vegidx._read_document(name, 1 << 20)


@pytest.mark.parametrize("where", list(CUTS))
def test_a_truncated_local_file_is_one_line_on_the_command_line(truncatable, tmp_path, where):
    """GDAL 3.6 decodes a local file's blocks on a pool of its own threads,
    which print GDAL's errors themselves: the command shows its one line."""
    directory, first_tile, size = truncatable
    cut, words = CUTS[where]
    red = tmp_path / "cut.tif"
    red.write_bytes((directory / "red.tif").read_bytes()[:cut(first_tile, size)])
    result = cli(str(red), str(directory / "nir.tif"), str(tmp_path / "out.tif"), "--threads",
                 "2", "--device", "cpu", "--quiet")
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1 and result.stderr.startswith("vegidx: error: ")
    assert re.search(words, result.stderr), result.stderr
    assert not (tmp_path / "out.tif").exists()
