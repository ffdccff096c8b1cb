import dataclasses
import functools
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from osgeo import gdal

import vegidx
from http_server import http_server  # noqa: F401  (a local HTTP/S3 server fixture)

gdal.UseExceptions()

# Tests send SIGINT to child processes and expect Python's KeyboardInterrupt
# there. A runner that starts the suite in the background (nohup, `cmd &` in
# a script) leaves SIGINT ignored, and exec keeps an ignored signal ignored:
# with a handler here instead, children start with the default disposition.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

PROGRESS = "0...10...20...30...40...50...60...70...80...90...100 - done.\n"
HEADER = "Writing NDVI to disk...\n"


def run_python(code, env=None, **kwargs):
    """Runs `code` (dedented) in a fresh interpreter, with `env` added to this
    process's environment; returns the completed process, output as text."""
    environment = {**os.environ, **(env or {})}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=environment, timeout=120, **kwargs)


def engine_request(red, nir, output, red_band, nir_band, **keywords):
    """The engine request (vegidx_cli.engine) for band `red_band` of `red`
    and band `nir_band` of `nir` to `output`. Each keyword is a field, by
    name, of EngineRequest, EngineOutput or RunSettings, or of both bands
    (scale, offset, nodata), or of one band, prefixed by its name
    ("nir_scale", "red_nodata"); what is not given has the dataclasses'
    defaults, those of the engine's own request."""
    from vegidx_cli import engine
    parts = {kind: {} for kind in (engine.EngineRequest, engine.EngineOutput,
                                   engine.RunSettings)}
    band_fields = {item.name for item in dataclasses.fields(engine.EngineBand)} - {"name"}
    both, own = {}, {"red": {}, "nir": {}}
    for key, value in keywords.items():
        role, _, name = key.partition("_")
        if key in band_fields:
            both[key] = value
        elif role in own and name in band_fields:
            own[role][name] = value
        else:
            kind = next((kind for kind in parts
                         if key in {item.name for item in dataclasses.fields(kind)}), None)
            if kind is None:
                raise TypeError(f"no field of the engine's request is named {key!r}")
            parts[kind][key] = value
    bands = (engine.EngineBand("red", red, red_band, **{**both, **own["red"]}),
             engine.EngineBand("nir", nir, nir_band, **{**both, **own["nir"]}))
    return engine.EngineRequest(bands, engine.EngineOutput(output, **parts[engine.EngineOutput]),
                                settings=engine.RunSettings(**parts[engine.RunSettings]),
                                **parts[engine.EngineRequest])


def engine_run(red, nir, output, red_band, nir_band, *, progress=None, cancel=None,
               **keywords):
    """vegidx._run of `engine_request(red, nir, output, red_band, nir_band,
    **keywords)`, through vegidx_cli.engine; the output's pixel count."""
    from vegidx_cli.engine import run
    return run(engine_request(red, nir, output, red_band, nir_band, **keywords), progress,
               cancel)


# What a child's code imports to run `engine_request(...)` written as its repr.
ENGINE_IMPORTS = ("from vegidx_cli.engine import EngineBand, EngineMask, EngineOutput, "
                  "EngineRequest, RunSettings, SuspectValues, run")


def write_raster(path, bands, *, dtype=gdal.GDT_Float32, geotransform=None, projection=None,
                 options=()):
    """Writes a GeoTIFF whose bands hold the given 2-D arrays; returns its path."""
    bands = [np.asarray(band) for band in bands]
    height, width = bands[0].shape
    dataset = gdal.GetDriverByName("GTiff").Create(str(path), width, height, len(bands), dtype,
                                                   list(options))
    if geotransform is not None:
        dataset.SetGeoTransform(geotransform)
    if projection is not None:
        dataset.SetProjection(projection)
    for number, values in enumerate(bands, start=1):
        dataset.GetRasterBand(number).WriteArray(values)
    dataset.FlushCache()
    dataset = None
    return str(path)


def read_band(path, number=1):
    dataset = gdal.Open(str(path))
    return dataset.GetRasterBand(number).ReadAsArray()


CANONICAL_NAN = np.uint32(0x7FC00000).view(np.float32)


def reference_ndvi(red, nir):
    """The documented arithmetic: difference and sum in float32, then
    (difference / (sum + 1e-6)) in float64, rounded to float32; every NaN
    result is the quiet NaN 0x7FC00000."""
    red = np.asarray(red, dtype=np.float32)
    nir = np.asarray(nir, dtype=np.float32)
    with np.errstate(all="ignore"):
        difference = (nir - red).astype(np.float64)
        total = (nir + red).astype(np.float64)
        result = (difference / (total + 1e-6)).astype(np.float32)
    return np.where(np.isnan(result), CANONICAL_NAN, result)


def quantised(ndvi):
    """The Int16 delivery of float32 NDVI: round-half-even(NDVI x 10000),
    NaN as -32768, clamped to Int16."""
    scaled = ndvi.astype(np.float64) * 10000
    result = np.clip(np.round(scaled), -32767, 32767)
    return np.where(np.isnan(ndvi), -32768, result).astype(np.int16)


def assert_bits_equal(actual, expected):
    actual = np.asarray(actual, dtype=np.float32)
    expected = np.asarray(expected, dtype=np.float32)
    assert actual.shape == expected.shape
    mismatched = actual.view(np.uint32) != expected.view(np.uint32)
    assert not mismatched.any(), (
        f"{mismatched.sum()} pixels differ; first at {np.argwhere(mismatched)[0]}: "
        f"{actual[mismatched][0]!r} != {expected[mismatched][0]!r}")


@functools.cache
def cuda_unusable_reason():
    """None when the CUDA path can run here, else why not."""
    path = "/vsimem/cuda_probe.tif"
    write_raster(path, [np.ones((1, 1), np.float32)] * 2)
    previous = os.environ.get("VEGIDX_DEVICE")
    os.environ["VEGIDX_DEVICE"] = "cuda"
    try:
        vegidx.ndvi(path, "/vsimem/cuda_probe_out.tif", 1, 2, verbose=False)
        return None
    except RuntimeError as error:
        return str(error)
    finally:
        if previous is None:
            del os.environ["VEGIDX_DEVICE"]
        else:
            os.environ["VEGIDX_DEVICE"] = previous
        for leftover in (path, "/vsimem/cuda_probe_out.tif"):
            if gdal.VSIStatL(leftover) is not None:
                gdal.Unlink(leftover)


@pytest.fixture
def cuda_device():
    """Skips the test unless the CUDA path can run here."""
    if cuda_unusable_reason() is not None:
        pytest.skip(f"no usable CUDA device: {cuda_unusable_reason()}")


@pytest.fixture
def no_cuda_device():
    """Skips the test where the CUDA path can run."""
    if cuda_unusable_reason() is None:
        pytest.skip("a usable CUDA device is present")


@pytest.fixture(autouse=True)
def cpu_by_default(monkeypatch):
    """Tests run on the CPU path unless they choose otherwise."""
    monkeypatch.setenv("VEGIDX_DEVICE", "cpu")


@pytest.fixture(params=["cpu", "cuda"])
def backend(request, monkeypatch):
    """Runs a test once on each compute path; the CUDA run needs a device."""
    if request.param == "cuda" and cuda_unusable_reason() is not None:
        pytest.skip(f"no usable CUDA device: {cuda_unusable_reason()}")
    monkeypatch.setenv("VEGIDX_DEVICE", request.param)
    return request.param


@pytest.fixture(scope="session")
def wheel_venv(tmp_path_factory):
    """A fresh virtual environment with the repaired wheel of VEGIDX_WHEEL
    installed and nothing else; its directory."""
    wheel = os.environ.get("VEGIDX_WHEEL")
    if not wheel:
        pytest.skip("set VEGIDX_WHEEL to a repaired wheel (make test-wheel does)")
    venv = tmp_path_factory.mktemp("wheel") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index",
                    "--no-deps", wheel], check=True)
    return venv
