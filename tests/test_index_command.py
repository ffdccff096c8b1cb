"""`vegidx index` and `index_scene` / `index_product`: several indices from one
read, a described band per index in the order asked, each equal bit for bit to
numpy evaluating its formula on the calibrated float32 band values."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal

import vegidx_cli
from conftest import assert_bits_equal, quantised, reference_ndvi, write_raster
from test_indices import REFERENCES, expected as index_reference
from test_products import (COG_TYPE, HEIGHT, S2_GEOTRANSFORM, SCL_GEOTRANSFORM, WIDTH,
                           earth_search_item, eo, make_landsat, raster, s2_invalid, save_item,
                           upsampled, write_band)
from test_products import landsat_values, s2_cogs, s2_values  # noqa: F401  (fixtures)
from vegidx_cli.products import INDEX_BANDS

ALL = tuple(INDEX_BANDS)
# Each band's number in the plain scene: no two in the order of the names.
NUMBERS = {"nir": 1, "swir22": 2, "blue": 3, "red": 4, "swir16": 5, "green": 6, "rededge1": 7}
BAND_ARGUMENTS = ("--red", "4", "--nir", "1",
                  *(f"--band={name}={number}" for name, number in NUMBERS.items()
                    if name not in ("red", "nir")))
CALIBRATION = (0.0001, -0.1)
GEOTRANSFORM = (0, 10, 0, 0, 0, -10)


def run_cli(*arguments, cwd=None):
    return subprocess.run([sys.executable, "-m", "vegidx_cli", *map(str, arguments)],
                          capture_output=True, text=True, cwd=cwd, timeout=120,
                          env={**os.environ, "VEGIDX_DEVICE": "cpu"})


def calibrated(values, scale, offset):
    return (values.astype(np.float64) * scale + offset).astype(np.float32)


def reference(name, planes):
    """Index `name` of `planes` (float32 values by band name) as numpy
    evaluates its formula in float64, rounded once to float32."""
    if name == "ndvi":
        return reference_ndvi(planes["red"], planes["nir"])
    bands, _ = REFERENCES[name]
    return index_reference(name, [planes[band] for band in bands])


def assert_indices(path, indices, planes, int16=False, invalid=None):
    """The output holds a band per index, described by its name, each the
    reference of `planes` (Int16: quantised), NaN where `invalid`."""
    dataset = gdal.Open(str(path))
    assert dataset.RasterCount == len(indices)
    for number, name in enumerate(indices, start=1):
        band = dataset.GetRasterBand(number)
        wanted = reference(name, planes)
        if invalid is not None:
            wanted = np.where(invalid, np.float32(np.nan), wanted)
        assert band.GetDescription() == name
        if int16:
            assert (band.DataType, band.GetNoDataValue(), band.GetScale()) == (
                gdal.GDT_Int16, -32768, 0.0001), name
            assert np.array_equal(band.ReadAsArray(), quantised(wanted)), name
        else:
            assert band.DataType == gdal.GDT_Float32, name
            actual = band.ReadAsArray()
            assert np.array_equal(np.isnan(actual), np.isnan(wanted)), name
            assert_bits_equal(actual[~np.isnan(wanted)], wanted[~np.isnan(wanted)])


@pytest.fixture
def scene(tmp_path):
    """Seven bands of stored values (DN-like, as Float32), with pixels whose
    denominators are zero as stored: all bands 0; EVI's n + 6r - 7.5b + 1;
    NDMI's nir + swir16."""
    rng = np.random.default_rng(31)
    planes = {name: rng.integers(1, 10000, (23, 17)).astype(np.float32) for name in NUMBERS}
    for plane in planes.values():
        plane[0, 0] = 0
    planes["blue"][0, 1], planes["red"][0, 1], planes["nir"][0, 1] = 2, 1, 8
    planes["nir"][0, 2], planes["swir16"][0, 2] = 5, -5
    bands = [planes[name] for name in sorted(NUMBERS, key=NUMBERS.get)]
    return write_raster(tmp_path / "in.tif", bands, geotransform=GEOTRANSFORM), planes


PLAIN = ()
CALIBRATED = ("--scale", str(CALIBRATION[0]), "--offset", str(CALIBRATION[1]))
INT16 = (*CALIBRATED, "--type", "Int16")
SHUFFLED = ("ndre", "evi", "ndvi", "nbr2", "msavi", "ndwi", "savi", "mndwi", "evi2", "nbr",
            "ndmi")


@pytest.mark.parametrize("indices, options", [
    pytest.param(indices, options) for indices, options in [
        (ALL, PLAIN), (SHUFFLED, CALIBRATED), (SHUFFLED, INT16), (("ndvi",), PLAIN),
        (("savi", "evi"), INT16), (("ndmi",), CALIBRATED), (("nbr2", "mndwi"), PLAIN)]])
def test_indices_of_one_file_match_numpy(tmp_path, scene, indices, options):
    source, planes = scene
    result = run_cli("index", source, tmp_path / "out.tif", "--index", ",".join(indices),
                     *BAND_ARGUMENTS, *options, "--chunk-size", "5")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == f"Writing {', '.join(indices).upper()} to disk..."
    if options != PLAIN:
        planes = {name: calibrated(values, *CALIBRATION) for name, values in planes.items()}
    assert_indices(tmp_path / "out.tif", indices, planes, int16="Int16" in options)


def test_ndvi_command_stays_undescribed(tmp_path, scene):
    source, planes = scene
    assert run_cli("ndvi", source, tmp_path / "ndvi.tif", "--red", 4, "--nir", 1).returncode == 0
    assert run_cli("index", source, tmp_path / "index.tif", "--red", 4, "--nir", 1,
                   "--quiet").returncode == 0
    ndvi, index = (gdal.Open(str(tmp_path / name)) for name in ("ndvi.tif", "index.tif"))
    assert [dataset.GetRasterBand(1).GetDescription() for dataset in (ndvi, index)] == ["", "ndvi"]
    assert_bits_equal(ndvi.ReadAsArray(), index.ReadAsArray())


@pytest.mark.parametrize("arguments", [
    # A band of another file, by number or band 1; a band no index reads is
    # not opened (missing.tif does not exist).
    "in.tif {out} --red 4 --nir 1 --band blue=3 --band swir22=swir.tif "
    "--band swir16=missing.tif:2",
    "in.tif {out} --band red=4 --band nir=nir.tif:2 --band blue=in.tif:3 --band swir22=swir.tif:1",
    "red.tif nir.tif {out} --nir 2 --band blue=in.tif:3 --band swir22=swir.tif",
    "red.tif nir.tif {out} --band nir=2 --band blue=in.tif:3 --band swir22=./swir.tif:1 "
    "--preview=quick.png",
])
def test_bands_from_other_files(tmp_path, scene, arguments):
    _, planes = scene
    for name, bands in (("swir", ["swir22", "swir16"]), ("red", ["red"]), ("nir", ["blue", "nir"])):
        write_raster(tmp_path / f"{name}.tif", [planes[band] for band in bands],
                     geotransform=GEOTRANSFORM)
    indices = ("evi", "nbr", "ndvi")
    result = run_cli("index", *arguments.format(out="out.tif").split(), "--index",
                     ",".join(indices), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert_indices(tmp_path / "out.tif", indices, planes)
    if "--preview" in arguments:
        assert result.stdout.splitlines()[-1] == "Preview written to quick.png (17 x 23)"


# Sentinel-2 bands beyond red and NIR: (asset key, file, its own calibration).
S2_EXTRA = {"blue": ("B02", 0.0001, -0.11), "green": ("B03", 0.0001, -0.12),
            "swir16": ("B11", 0.0002, -0.14), "swir22": ("B12", 0.0002, -0.15)}


def s2_item(s2_cogs, s2_values, swir_metres):  # noqa: F811
    """An Earth Search item with blue and green at 10 m and swir16 and
    swir22 at `swir_metres` (10, or 20 as Sentinel-2 has them: each pixel
    covers 2 x 2 of 10 m), each calibrated by its own raster:bands; the
    item, the calibrated planes on the 10 m grid by band name, and the
    pixels that are nodata or masked."""
    red, nir, _, _ = s2_values
    rng = np.random.default_rng(32)
    planes = {"red": calibrated(red, 0.0001, -0.1), "nir": calibrated(nir, 0.0001, -0.1)}
    item = earth_search_item()
    for name, (file, scale, offset) in S2_EXTRA.items():
        factor = swir_metres // 10 if name.startswith("swir") else 1
        values = rng.integers(500, 6000, (HEIGHT // factor, WIDTH // factor)).astype(np.uint16)
        values[0:2 // factor, 0:2 // factor] = 0     # the no-data corner, as in red and NIR
        write_band(s2_cogs / f"{file}.tif", values,
                   S2_GEOTRANSFORM if factor == 1 else SCL_GEOTRANSFORM)
        item["assets"][name] = {"href": f"{file}.tif", "type": COG_TYPE,
                                "eo:bands": eo(file, name), "raster:bands": raster(scale, offset)}
        planes[name] = calibrated(values if factor == 1 else upsampled(values), scale, offset)
    return save_item(s2_cogs, item), planes, s2_invalid(s2_values)


@pytest.mark.parametrize("swir_metres", [10, 20])
def test_sentinel2_item_indices_match_numpy(tmp_path, s2_cogs, s2_values,  # noqa: F811
                                            swir_metres):
    item, planes, invalid = s2_item(s2_cogs, s2_values, swir_metres)
    indices = ("ndvi", "evi", "ndmi", "nbr")
    result = run_cli("index", item, tmp_path / "out.tif", "--index", ",".join(indices))
    assert result.returncode == 0, result.stderr
    assert_indices(tmp_path / "out.tif", indices, planes, invalid=invalid)
    metadata = gdal.Open(str(tmp_path / "out.tif")).GetMetadata()
    assert (metadata["SWIR22_FILE"], metadata["SWIR22_OFFSET"]) == (
        os.path.join(os.path.dirname(item), "B12.tif"), "-0.15")
    assert "GREEN_FILE" not in metadata          # no index asked reads it
    scene = vegidx_cli.index_product(item, tmp_path / "api.tif", indices, verbose=False,
                                     data_type="Int16")
    assert tuple(scene.bands) == ("red", "nir", "blue", "swir16", "swir22")
    assert_indices(tmp_path / "api.tif", indices, planes, int16=True, invalid=invalid)


def test_index_scene_api(tmp_path, scene):
    source, planes = scene
    write_raster(tmp_path / "nir.tif", [planes["nir"]], geotransform=GEOTRANSFORM)
    bands = {name: number for name, number in NUMBERS.items() if name != "red"}
    vegidx_cli.index_scene(source, tmp_path / "a.tif", ("evi2", "ndre", "ndwi"),
                           bands={**bands, "nir": (tmp_path / "nir.tif", 1)}, red_band_index=4,
                           verbose=False)
    assert_indices(tmp_path / "a.tif", ("evi2", "ndre", "ndwi"), planes)
    # Red and NIR as ndvi_scene takes them: here band 1 of nir_file.
    vegidx_cli.index_scene(source, tmp_path / "b.tif", ["savi"], red_band_index=4,
                           nir_file=tmp_path / "nir.tif", verbose=False, scale=CALIBRATION[0],
                           offset=CALIBRATION[1])
    assert_indices(tmp_path / "b.tif", ("savi",), {name: calibrated(values, *CALIBRATION)
                                                   for name, values in planes.items()})


@pytest.mark.parametrize("call, error, message", [
    (lambda s, o: vegidx_cli.index_scene(s, o, ("ndvi", "tcap"), red_band_index=4,
                                         nir_band_index=1),
     ValueError, "unknown index 'tcap'"),
    (lambda s, o: vegidx_cli.index_scene(s, o, "ndvi", red_band_index=4, nir_band_index=1),
     TypeError, "indices is a sequence of names"),
    (lambda s, o: vegidx_cli.index_scene(s, o, ("ndmi", "nbr2"), bands={"nir": 1}),
     vegidx_cli.api.MissingBands, "no swir16 band for ndmi, nbr2; no swir22 band for nbr2"),
    (lambda s, o: vegidx_cli.index_scene(s, o, bands={"red": 4, "nir": 1}, red_band_index=4),
     TypeError, "the red band is given twice"),
    (lambda s, o: vegidx_cli.index_scene(s, o, bands={"red": 4, "nir": 1},
                                         nir_file="nir.tif"),
     TypeError, "the nir band is given twice"),
    (lambda s, o: vegidx_cli.index_scene(s, o, bands={"red": 4, "nir": "1"}),
     TypeError, "bands['nir'] is a band number or a (file, band number) pair"),
    (lambda s, o: vegidx_cli.index_scene(s, o, bands={"red": 4, "nir08": 1}),
     ValueError, "unknown band 'nir08'"),
    (lambda s, o: vegidx_cli.index_product(s, o, ("ndvi", "ndvi")),
     ValueError, "indices names ndvi more than once"),
])
def test_api_errors(tmp_path, scene, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(scene[0], tmp_path / "out.tif")
    assert not (tmp_path / "out.tif").exists()


# Usage errors: {in} the seven-band scene, {item} a Sentinel-2 item, {landsat}
# a Landsat MTL folder (no red edge).
@pytest.mark.parametrize("arguments, message", [
    ("{in} {out} --index ndvi,tcap", "argument --index: unknown index 'tcap' (known: ndvi, evi, "
     "evi2, savi, msavi, ndwi, mndwi, ndmi, nbr, nbr2, ndre)"),
    ("{in} {out} --index ndvi,NDVI --red 4 --nir 1", "ndvi is listed twice"),
    ("{in} {out} --index , --red 4 --nir 1", "no index named"),
    ("{in} {out} --index ndvi,ndmi --red 4 --nir 1",
     "no swir16 band for ndmi: give --band swir16=N (band N of INPUT) or "
     "--band swir16=PATH[:N]"),
    ("{in} {out} --index evi --nir 1 --band blue=3",
     "no red band for evi: give --red N or --band red=N"),
    ("{in} {out}", "no red band for ndvi: give --red N or --band red=N (band N of INPUT) or "
     "--band red=PATH[:N]; no nir band for ndvi"),
    ("{in} {out} --red 4 --nir 1 --band swir16", "argument --band: not NAME=N or "
     "NAME=PATH[:N]: 'swir16'"),
    ("{in} {out} --red 4 --nir 1 --band swir16=", "not NAME=N or NAME=PATH[:N]"),
    ("{in} {out} --red 4 --nir 1 --band =5", "not NAME=N or NAME=PATH[:N]"),
    ("{in} {out} --red 4 --nir 1 --band swir16=x.tif:0", "band numbers start at 1"),
    ("{in} {out} --red 4 --nir 1 --band swir16=-2", "band numbers start at 1"),
    ("{in} {out} --red 4 --nir 1 --band nir08=5", "unknown band 'nir08'"),
    ("{in} {out} --red 4 --nir 1 --band red=4", "--red and --band red=... both give the red"),
    ("{in} {out} --red 4 --nir 1 --band swir16=5 --band swir16=6",
     "--band swir16=... is given twice"),
    ("{in} {in} {out} --index evi --band blue=3", "there is no one INPUT; give "
     "--band blue=PATH[:N]"),
    ("{in} {in} {out} --band nir={in}:2", "with RED_FILE NIR_FILE OUTPUT nir is read from "
     "NIR_FILE"),
    ("{in}", "index takes INPUT OUTPUT, RED_FILE NIR_FILE OUTPUT or PRODUCT OUTPUT, not 1 file"),
    ("{in} {out} --red 4 --nir 1 --mask-dilate 1", "--mask-dilate applies to products only"),
    ("{item} {out} --band blue=3", "--band applies to INPUT files, not to a product"),
    ("{item} {out} --band-scale-offset", "--band-scale-offset does not apply to a product"),
    ("{item} {out} --index ndvi,ndmi", "no swir16 (common name 'swir16' or asset swir16 / B11) "
     "asset (for ndmi)"),
    ("{landsat} {out} --index ndvi,ndre", "no rededge1 band (for ndre): Landsat has no red "
     "edge"),
    ("{in} {out} --red 4 --nir 1 --index evi --band blue=9",
     "blue_band_index 9 is out of range"),
])
def test_usage_errors(tmp_path, scene, s2_cogs, landsat_values, arguments,  # noqa: F811
                      message):
    landsat = tmp_path / "landsat"
    landsat.mkdir()
    names = {"in": scene[0], "out": tmp_path / "out.tif",
             "item": save_item(s2_cogs, earth_search_item()),
             "landsat": make_landsat(landsat, landsat_values)}
    result = run_cli("index", *arguments.format(**names).split())
    assert (result.returncode, result.stdout) == (2, ""), result.stderr
    assert result.stderr.startswith("vegidx: ") and result.stderr.count("\n") == 1, result.stderr
    assert message in result.stderr, result.stderr
    assert not (tmp_path / "out.tif").exists()


def test_help_lists_every_index_with_its_bands():
    result = run_cli("index", "--help")
    assert result.returncode == 0 and result.stdout.startswith("usage: vegidx index ")
    table = {line.split()[0]: line.split(None, 1)[1] for line in result.stdout.splitlines()
             if line.startswith("  ") and line.split()[0] in INDEX_BANDS}
    assert {name: tuple(bands.split("  ")[0].split(", ")) for name, bands in table.items()} \
        == INDEX_BANDS
