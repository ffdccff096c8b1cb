"""Inputs read over HTTP and S3 from a local server (tests/http_server.py)."""
from osgeo import gdal

from http_server import Fault


def test_server_serves_ranges_and_faults(http_server):
    (http_server.root / "a.bin").write_bytes(bytes(range(256)) * 100)
    handle = gdal.VSIFOpenL(http_server.vsicurl("a.bin"), "rb")
    gdal.VSIFSeekL(handle, 1000, 0)
    assert gdal.VSIFReadL(1, 10, handle) == bytes(range(232, 242))
    gdal.VSIFCloseL(handle)
    assert http_server.count("GET", "/a.bin") >= 1
    http_server.faults["/b.bin"] = Fault(status=404)
    assert gdal.VSIStatL(http_server.vsicurl("b.bin")) is None
