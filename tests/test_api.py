"""`vegidx_cli.ndvi_scene` and the `vegidx ndvi` options that mirror it: each
option, given through either, takes effect in the written file."""
import contextlib
import io
import math
import os
import threading

import numpy as np
import pytest
from osgeo import gdal

import vegidx
import vegidx_cli
from conftest import (HEADER, PROGRESS, assert_bits_equal, quantised, read_band, reference_ndvi,
                      write_raster)
from test_cli import run_cli

HEIGHT, WIDTH = 12, 9


def run_api(red_file, output, **options):
    vegidx_cli.ndvi_scene(red_file, output, verbose=False, **options)


def run_command(red_file, output, **options):
    """The same request as command-line arguments."""
    files = [red_file, options.pop("nir_file")] if "nir_file" in options else [red_file]
    arguments = ["ndvi", *files, output, "--quiet"]
    flags = {"red_band_index": "--red", "nir_band_index": "--nir", "scale": "--scale",
             "offset": "--offset", "format": "--format", "data_type": "--type",
             "chunk_size": "--chunk-size"}
    for key, value in options.items():
        if key in flags:
            arguments += [flags[key], str(value)]
        elif key == "band_scale_offset":
            arguments.append("--band-scale-offset")
        elif key == "mask":
            assert value is False
            arguments.append("--no-mask")
        elif key == "creation_options":
            for option in value:
                arguments += ["--co", option]
        else:
            raise AssertionError(key)
    result = run_cli(*arguments)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", ""), result.stderr


@pytest.fixture(params=[run_api, run_command], ids=["api", "cli"])
def run(request):
    return request.param


def bands():
    rng = np.random.default_rng(21)
    red, nir = (rng.uniform(1, 9000, (HEIGHT, WIDTH)).astype(np.float32) for _ in range(2))
    red[0, 0] = nir[0, 0] = 0          # a 0/0 pixel
    red[1, 2] = 0                      # red nodata only
    nir[3, 4] = 0                      # NIR nodata only
    return red, nir


def scaled(values, scale, offset):
    """v * scale + offset in double precision, rounded once to float32."""
    return (values.astype(np.float64) * scale + offset).astype(np.float32)


def invalid_where_zero(red, nir):
    return (red == 0) | (nir == 0)


def one_file(folder, red, nir, **keywords):
    return {"red_file": write_raster(folder / "scene.tif", [red, red, nir], **keywords),
            "red_band_index": 1, "nir_band_index": 3}


def two_files(folder, red, nir, **keywords):
    return {"red_file": write_raster(folder / "B04.tif", [red], **keywords),
            "nir_file": write_raster(folder / "B08.tif", [nir], **keywords)}


def with_nodata(make):
    def build(folder, red, nir):
        request = make(folder, red, nir)
        for path in {request["red_file"], request.get("nir_file", request["red_file"])}:
            dataset = gdal.Open(path, gdal.GA_Update)
            for number in range(1, dataset.RasterCount + 1):
                dataset.GetRasterBand(number).SetNoDataValue(0)
            dataset = None
        return request
    return build


def with_mask_band(folder, red, nir):
    request = two_files(folder, red, nir)
    for path, values in ((request["red_file"], red), (request["nir_file"], nir)):
        dataset = gdal.Open(path, gdal.GA_Update)
        dataset.CreateMaskBand(gdal.GMF_PER_DATASET)
        dataset.GetRasterBand(1).GetMaskBand().WriteArray(
            np.where(values == 0, 0, 255).astype(np.uint8))
        dataset = None
    return request


def with_alpha(folder, red, nir):
    alpha = np.where(invalid_where_zero(red, nir), 0, 255).astype(np.float32)
    path = write_raster(folder / "rgba.tif", [red, nir, alpha])
    dataset = gdal.Open(path, gdal.GA_Update)
    dataset.GetRasterBand(3).SetColorInterpretation(gdal.GCI_AlphaBand)
    dataset = None
    return {"red_file": path, "red_band_index": 1, "nir_band_index": 2}


def with_band_metadata(folder, red, nir):
    request = two_files(folder, red, nir)
    for path, (scale, offset) in ((request["red_file"], (1e-4, -0.1)),
                                  (request["nir_file"], (2.75e-5, -0.2))):
        dataset = gdal.Open(path, gdal.GA_Update)
        dataset.GetRasterBand(1).SetScale(scale)
        dataset.GetRasterBand(1).SetOffset(offset)
        dataset = None
    return request


def masked(red, nir, values):
    return np.where(invalid_where_zero(red, nir), np.float32(np.nan), values)


# (inputs, options, expected NDVI from the red and NIR arrays)
CASES = {
    "one-file": (one_file, {}, reference_ndvi),
    "two-files": (two_files, {}, reference_ndvi),
    "scale-offset": (two_files, {"scale": 1e-4, "offset": -0.1},
                     lambda r, n: reference_ndvi(scaled(r, 1e-4, -0.1), scaled(n, 1e-4, -0.1))),
    "offset-alone": (one_file, {"offset": -1000.0},
                     lambda r, n: reference_ndvi(scaled(r, 1, -1000), scaled(n, 1, -1000))),
    "band-scale-offset": (with_band_metadata, {"band_scale_offset": True},
                          lambda r, n: reference_ndvi(scaled(r, 1e-4, -0.1),
                                                      scaled(n, 2.75e-5, -0.2))),
    "nodata": (with_nodata(one_file), {}, lambda r, n: masked(r, n, reference_ndvi(r, n))),
    "nodata-two-files": (with_nodata(two_files), {"scale": 1e-4, "offset": -0.1},
                         lambda r, n: masked(r, n, reference_ndvi(scaled(r, 1e-4, -0.1),
                                                                  scaled(n, 1e-4, -0.1)))),
    "nodata-no-mask": (with_nodata(one_file), {"mask": False}, reference_ndvi),
    "mask-band": (with_mask_band, {}, lambda r, n: masked(r, n, reference_ndvi(r, n))),
    "alpha": (with_alpha, {}, lambda r, n: masked(r, n, reference_ndvi(r, n))),
}


@pytest.mark.parametrize("case", CASES)
def test_values(tmp_path, run, case):
    make, options, expected = CASES[case]
    red, nir = bands()
    request = make(tmp_path, red, nir)
    output = tmp_path / "ndvi.tif"
    run(request.pop("red_file"), output, **request, **options)
    assert_bits_equal(read_band(output), expected(red, nir))
    dataset = gdal.Open(str(output))  # alive while its band is used
    nodata = dataset.GetRasterBand(1).GetNoDataValue()
    if options.get("mask", True) and (
            "nodata" in case or case in ("mask-band", "alpha")):
        assert nodata is not None and math.isnan(nodata)


def image_structure(path):
    return gdal.Open(str(path)).GetMetadata("IMAGE_STRUCTURE")


@pytest.mark.parametrize("options, check", [
    ({"creation_options": ["COMPRESS=DEFLATE", "PREDICTOR=3", "TILED=YES", "BLOCKXSIZE=16",
                           "BLOCKYSIZE=16"]},
     lambda dataset, structure: (structure["COMPRESSION"], structure["PREDICTOR"],
                                 dataset.GetRasterBand(1).GetBlockSize())
     == ("DEFLATE", "3", [16, 16])),
    ({"creation_options": ["COMPRESS=ZSTD", "BIGTIFF=YES"]},
     lambda dataset, structure: structure["COMPRESSION"] == "ZSTD"
     and open(dataset.GetDescription(), "rb").read(4) == b"II+\x00"),
    ({"format": "COG"}, lambda dataset, structure: structure.get("LAYOUT") == "COG"),
])
def test_output_options_take_effect(tmp_path, run, options, check):
    red, nir = bands()
    source = write_raster(tmp_path / "scene.tif", [red, nir])
    run(source, tmp_path / "ndvi.tif", red_band_index=1, nir_band_index=2, mask=False,
        **options)
    dataset = gdal.Open(str(tmp_path / "ndvi.tif"))
    assert check(dataset, image_structure(tmp_path / "ndvi.tif"))
    assert_bits_equal(dataset.GetRasterBand(1).ReadAsArray(), reference_ndvi(red, nir))


def test_int16_output(tmp_path, run):
    red, nir = bands()
    source = with_nodata(one_file)(tmp_path, red, nir)["red_file"]
    run(source, tmp_path / "ndvi.tif", red_band_index=1, nir_band_index=3, data_type="Int16")
    dataset = gdal.Open(str(tmp_path / "ndvi.tif"))  # alive while its band is used
    band = dataset.GetRasterBand(1)
    assert gdal.GetDataTypeName(band.DataType) == "Int16"
    assert (band.GetNoDataValue(), band.GetScale()) == (-32768, 0.0001)
    assert np.array_equal(band.ReadAsArray(), quantised(masked(red, nir, reference_ndvi(red, nir))))


def test_without_nodata_or_mask_the_output_is_that_of_vegidx_ndvi(tmp_path):
    red, nir = bands()
    source = write_raster(tmp_path / "scene.tif", [red, nir])
    vegidx.ndvi(source, str(tmp_path / "plain.tif"), 1, 2, verbose=False)
    vegidx_cli.ndvi_scene(tmp_path / "scene.tif", tmp_path / "api.tif", 1, 2, verbose=False)
    assert_bits_equal(read_band(tmp_path / "api.tif"), read_band(tmp_path / "plain.tif"))


@pytest.mark.parametrize("verbose, printed", [(True, HEADER + PROGRESS), (False, "")])
def test_verbose(tmp_path, capfd, verbose, printed):
    red, nir = bands()
    source = write_raster(tmp_path / "scene.tif", [red, nir])
    capfd.readouterr()
    vegidx_cli.ndvi_scene(source, str(tmp_path / "ndvi.tif"), 1, 2, verbose=verbose)
    assert capfd.readouterr() == (printed, "")


@pytest.mark.parametrize("call, error, message", [
    (lambda s, o: vegidx_cli.ndvi_scene(s, o, 1), TypeError, "both red_band_index and"),
    (lambda s, o: vegidx_cli.ndvi_scene(s, o, 1, 2, creation_options="COMPRESS=LZW"),
     TypeError, "not one string"),
    (lambda s, o: vegidx_cli.ndvi_scene(s, o, 1, 2, creation_options=["COMPRESS"]),
     ValueError, "not of the form KEY=VALUE"),
    (lambda s, o: vegidx_cli.ndvi_scene(s, o, 1, 2, band_scale_offset=True, offset=1.0),
     ValueError, "cannot be combined"),
    (lambda s, o: vegidx_cli.ndvi_scene(s, o, 1, 2, device="gpu"), ValueError, "device"),
    (lambda s, o: vegidx_cli.ndvi_scene(s, o, 1, 2, chunk_size=0), ValueError, "chunk_size"),
    (lambda s, o: vegidx_cli.ndvi_scene(s, o, 1, 2, threads=1.5), TypeError, "threads"),
    (lambda s, o: vegidx_cli.ndvi_scene(s, o, 1, 2, scale=float("inf")), ValueError, "finite"),
    (lambda s, o: vegidx_cli.ndvi_scene(s, o, 1, 2, format="PNG"), ValueError, "format"),
    (lambda s, o: vegidx_cli.ndvi_scene(s, o, 1, 2, data_type="Byte"), ValueError, "data_type"),
    (lambda s, o: vegidx_cli.ndvi_scene(42, o, 1, 2), TypeError, "input_file must be a path"),
    (lambda s, o: vegidx_cli.ndvi_scene(s, o, 1, 2, creation_options=["COMPRESS=NOPE"]),
     ValueError, "COMPRESS"),
])
def test_refused_requests_write_nothing(tmp_path, call, error, message):
    red, nir = bands()
    source = write_raster(tmp_path / "scene.tif", [red, nir])
    with pytest.raises(error, match=message):
        call(source, str(tmp_path / "ndvi.tif"))
    assert os.listdir(tmp_path) == ["scene.tif"]


@pytest.mark.parametrize("format", ["GTiff", "COG"])
def test_progress_callback(tmp_path, capfd, format):
    red, nir = (np.full((300, 40), value, np.float32) for value in (1, 3))
    source = write_raster(tmp_path / "scene.tif", [red, nir])
    seen = []
    vegidx_cli.ndvi_scene(source, tmp_path / "ndvi.tif", 1, 2, chunk_size=7, format=format,
                          verbose=False,
                          progress=lambda fraction: seen.append((fraction,
                                                                 threading.get_ident())))
    fractions = [fraction for fraction, _ in seen]
    assert fractions[0] == 0.0 and fractions[-1] == 1.0
    assert fractions == sorted(fractions) and len(set(fractions)) == len(fractions) > 2
    assert {thread for _, thread in seen} == {threading.get_ident()}
    assert capfd.readouterr() == ("", "")


def test_an_exception_from_the_progress_callback_stops_the_call(tmp_path):
    source = write_raster(tmp_path / "scene.tif", [np.ones((300, 40), np.float32)] * 2)

    def fail(fraction):
        if fraction > 0:
            raise LookupError("enough")
    with pytest.raises(LookupError, match="enough"):
        vegidx_cli.ndvi_scene(source, tmp_path / "ndvi.tif", 1, 2, chunk_size=1, verbose=False,
                              progress=fail)
    assert os.listdir(tmp_path) == ["scene.tif"]


def test_verbose_output_goes_through_sys_stdout(tmp_path, capfd):
    red, nir = bands()
    source = write_raster(tmp_path / "scene.tif", [red, nir])
    capfd.readouterr()
    captured, seen = io.StringIO(), []
    with contextlib.redirect_stdout(captured):
        vegidx_cli.ndvi_scene(source, tmp_path / "ndvi.tif", 1, 2, chunk_size=5,
                              progress=seen.append)
    assert captured.getvalue() == HEADER + PROGRESS
    assert capfd.readouterr() == ("", "")
    assert seen[-1] == 1.0


def test_without_verbose_or_a_callback_the_engine_reports_no_progress(tmp_path, monkeypatch):
    source = write_raster(tmp_path / "scene.tif", [np.ones((30, 4), np.float32)] * 2)
    run, given = vegidx._run, []

    def recording(*arguments, **keywords):
        given.append(keywords["progress"])
        return run(*arguments, **keywords)
    monkeypatch.setattr(vegidx, "_run", recording)
    vegidx_cli.ndvi_scene(source, tmp_path / "ndvi.tif", 1, 2, verbose=False)
    assert given == [None]


def test_tilde_in_api_paths_is_expanded(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path)
    red = np.full((HEIGHT, WIDTH), 2000, np.uint16)
    nir = np.full((HEIGHT, WIDTH), 6000, np.uint16)
    red_file = write_raster(tmp_path / "red.tif", [red], dtype=gdal.GDT_UInt16)
    nir_file = write_raster(tmp_path / "nir.tif", [nir], dtype=gdal.GDT_UInt16)
    vegidx_cli.ndvi_scene(red_file, "~/scene.tif", nir_file=nir_file, verbose=False)
    assert np.allclose(read_band(home / "scene.tif"), 0.5)
    item = {"type": "Feature", "id": "x",
            "properties": {"platform": "sentinel-2a", "s2:processing_baseline": "05.10"},
            "assets": {"red": {"href": red_file}, "nir": {"href": nir_file}}}
    vegidx_cli.ndvi_product(item, "~/product.tif", cloud_mask=False, verbose=False)
    # Calibrated by the Sentinel-2 rule: 0.1 and 0.5.
    assert np.allclose(read_band(home / "product.tif"), 0.4 / 0.6)
    from vegidx_cli.preview import write_preview
    assert write_preview("~/scene.tif", "~/scene.png") == (WIDTH, HEIGHT)
    assert (home / "scene.png").exists()
    (home / "pairs.txt").write_text("red.tif nir.tif\n")
    assert vegidx_cli.read_pairs("~/pairs.txt") == [(str(home / "red.tif"),
                                                     str(home / "nir.tif"))]
    assert not (tmp_path / "~").exists()
