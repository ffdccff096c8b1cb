"""Products give any of the bands blue, green, red, rededge1, nir, swir16 and
swir22 on request, each from its own file with its own calibration: STAC
Items of Earth Search, Planetary Computer, STAC 1.1 and Copernicus form,
Sentinel-2 SAFE products and Landsat MTLs and items."""
import json
import os
import re

import numpy as np
import pytest
from osgeo import gdal

import vegidx
import vegidx_cli
from test_products import jp2_driver  # noqa: F401  (skips without a JPEG 2000 driver)
from test_products import (COG_TYPE, GRANULE, HEIGHT, LANDSAT_ID, S2_GEOTRANSFORM, STEM, WIDTH,
                           earth_search_item, eo, mtd_xml, mtl, planetary_item, raster,
                           save_item, stac11_item, usgs_item, write_band)
from vegidx_cli.products import INDEX_BANDS, ProductOptions

S2_RULE = (0.0001, -0.1)
SCL_GEOTRANSFORM = (300000, 20, 0, 5200020, 0, -20)
GEOTRANSFORM_60M = (300000, 60, 0, 5200020, 0, -60)


# ------------------------------------------------------- product builders --

def offset_of(band_id):
    """BOA_ADD_OFFSET of each band_id in the test MTD: one of its own, so
    that reading another band's shows."""
    return -1000 - band_id


# band_id of each band: B01 0, B02 1, B03 2, B04 3, B05 4, B08 7, B8A 8, B11 11, B12 12.
MTD_CALIBRATION = {band: (0.0001, offset_of(band_id) / 10000) for band, band_id in (
    ("B02", 1), ("B03", 2), ("B04", 3), ("B05", 4), ("B08", 7), ("B11", 11), ("B12", 12))}


def full_mtd():
    """MTD_MSIL2A.xml listing the bands at 10, 20 and 60 m as ESA ships
    them, each band_id with an offset of its own."""
    document = mtd_xml("05.10")
    extra = [f"{GRANULE}/IMG_DATA/R10m/{STEM}_{band}_10m" for band in ("B03",)]
    extra += [f"{GRANULE}/IMG_DATA/R20m/{STEM}_{band}_20m"
              for band in ("B02", "B03", "B05", "B06", "B11", "B12")]
    extra += [f"{GRANULE}/IMG_DATA/R60m/{STEM}_{band}_60m" for band in ("B01", "B05", "B11")]
    entries = "".join(f"<IMAGE_FILE>{name}</IMAGE_FILE>" for name in extra)
    document = document.replace("<IMAGE_FILE>", entries + "<IMAGE_FILE>", 1)
    document, count = re.subn(
        r'<BOA_ADD_OFFSET band_id="(\d+)">-?\d+</BOA_ADD_OFFSET>',
        lambda match: f'<BOA_ADD_OFFSET band_id="{match.group(1)}">'
                      f'{offset_of(int(match.group(1)))}</BOA_ADD_OFFSET>', document)
    assert count == 13
    return document


def make_safe(folder):
    safe = folder / "S2B_MSIL2A_20240612T100601_N0510.SAFE"
    safe.mkdir()
    (safe / "MTD_MSIL2A.xml").write_text(full_mtd())
    return str(safe)


def s2_asset(href, name, common, scale=None, offset=None):
    asset = {"href": href, "type": COG_TYPE}
    if common is not None:
        asset["eo:bands"] = eo(name, common)
    if scale is not None:
        asset["raster:bands"] = raster(scale, offset)
    return asset


# Earth Search's own raster:bands, given here an offset per band so that a
# band calibrated from another's asset shows.
ES_CALIBRATION = {"B02": (0.0001, -0.11), "B03": (0.0001, -0.12), "B04": S2_RULE,
                  "B05": (0.0002, -0.13), "B08": S2_RULE, "B11": (0.0002, -0.14),
                  "B12": (0.0002, -0.15)}


def earth_search(folder):
    """Earth Search v1: rededge1..3 are B05..B07 and nir08 is B8A, all of
    them of the generic common names rededge and nir08."""
    item = earth_search_item()
    for key, name, common in (("blue", "B02", "blue"), ("green", "B03", "green"),
                              ("rededge1", "B05", "rededge"), ("rededge2", "B06", "rededge"),
                              ("rededge3", "B07", "rededge"), ("swir16", "B11", "swir16"),
                              ("swir22", "B12", "swir22")):
        item["assets"][key] = s2_asset(f"{name}.tif", name, common,
                                       *ES_CALIBRATION.get(name, S2_RULE))
        item["assets"][f"{key}-jp2"] = {"href": f"{name}.jp2", "type": "image/jp2",
                                        "eo:bands": eo(name, common)}
    return save_item(folder, item)


def planetary(folder):
    """Planetary Computer: keys B02..B12, B05..B07 and B8A all "rededge",
    no raster:bands; the calibration from the MTD it links."""
    item = planetary_item()
    for name, common in (("B02", "blue"), ("B03", "green"), ("B05", "rededge"),
                         ("B06", "rededge"), ("B07", "rededge"), ("B11", "swir16"),
                         ("B12", "swir22")):
        item["assets"][name] = {"href": f"{name}.tif", "eo:bands": eo(name, common)}
    item["assets"]["product-metadata"] = {"href": "MTD_MSIL2A.xml",
                                          "type": "application/xml"}
    (folder / "MTD_MSIL2A.xml").write_text(full_mtd())
    return save_item(folder, item)


STAC11_CALIBRATION = {"B02": (0.0001, -0.01), "B03": (0.0001, -0.02), "B04": S2_RULE,
                      "B05": (0.0001, -0.05), "B08": S2_RULE, "B11": (0.0001, -0.11),
                      "B12": (0.0001, -0.12)}


def stac11(folder):
    """STAC 1.1: eo:common_name in `bands`, B05 as rededge071 beside B06's
    rededge075, raster:scale and raster:offset per band."""
    item = stac11_item()
    for key, name, common in (("blue", "B02", "blue"), ("green", "B03", "green"),
                              ("rededge1", "B05", "rededge071"),
                              ("rededge2", "B06", "rededge075"), ("swir16", "B11", "swir16"),
                              ("swir22", "B12", "swir22")):
        scale, offset = STAC11_CALIBRATION.get(name, S2_RULE)
        item["assets"][key] = {"href": f"{name}.tif", "type": COG_TYPE, "bands": [
            {"name": name, "eo:common_name": common, "nodata": 0,
             "raster:scale": scale, "raster:offset": offset}]}
    return save_item(folder, item)


# Copernicus' keys: every band at each resolution it is resampled to.
COPERNICUS_KEYS = {"B01": (60,), "B02": (60, 20, 10), "B03": (60, 20, 10), "B04": (60, 20, 10),
                   "B05": (60, 20), "B06": (60, 20), "B08": (10,), "B8A": (60, 20),
                   "B11": (60, 20), "B12": (60, 20), "SCL": (60, 20)}
COMMON = {"B01": "coastal", "B02": "blue", "B03": "green", "B04": "red", "B05": "rededge",
          "B06": "rededge", "B08": "nir", "B8A": "nir08", "B11": "swir16", "B12": "swir22"}


def copernicus(folder, common_names):
    """Copernicus Data Space: keys B02_10m, B05_20m, B11_60m, ..., JPEG
    2000, coarsest listed first; with or without eo:bands."""
    assets = {}
    for name, sizes in COPERNICUS_KEYS.items():
        for size in sizes:
            asset = {"href": f"{name}_{size}m.jp2", "type": "image/jp2", "gsd": size}
            if common_names and name in COMMON:
                asset["eo:bands"] = eo(name, COMMON[name])
            assets[f"{name}_{size}m"] = asset
    item = {"type": "Feature", "stac_version": "1.0.0", "id": "S2B_MSIL2A_COPERNICUS",
            "collection": "sentinel-2-l2a",
            "properties": {"platform": "sentinel-2b", "processing:version": "05.10"},
            "assets": assets}
    return save_item(folder, item, "copernicus.json")


def landsat_factors(number):
    """REFLECTANCE_MULT and _ADD of band `number`, its own in each band."""
    return f"2.7{number}E-05", f"-0.2{number}0000"


def landsat_document(sensor, spacecraft):
    document, _, _ = mtl(sensor, spacecraft)
    factors = document["LANDSAT_METADATA_FILE"]["LEVEL2_SURFACE_REFLECTANCE_PARAMETERS"]
    for number in range(1, 8):
        factors[f"REFLECTANCE_MULT_BAND_{number}"], factors[f"REFLECTANCE_ADD_BAND_{number}"] = \
            landsat_factors(number)
    return document


SENSORS = {"oli": ("OLI_TIRS", "LANDSAT_9"), "tm": ("TM", "LANDSAT_5"),
           "etm": ("ETM", "LANDSAT_7")}


def landsat_mtl(folder, sensor):
    path = folder / f"{LANDSAT_ID}_MTL.json"
    path.write_text(json.dumps(landsat_document(*SENSORS[sensor])))
    return str(path)


def usgs(folder):
    """The USGS form, OLI, with coastal (SR_B1) beside blue; calibration
    from the linked MTL."""
    item = usgs_item()
    for key, name, common in (("coastal", "SR_B1", "coastal"), ("blue", "SR_B2", "blue"),
                              ("swir16", "SR_B6", "swir16"), ("swir22", "SR_B7", "swir22")):
        item["assets"][key] = {"href": f"./{LANDSAT_ID}_{name}.TIF", "type": COG_TYPE,
                               "eo:bands": [{"name": name, "common_name": common}]}
    landsat_mtl(folder, "oli")
    return save_item(folder, item)


def landsat_keys(folder, sensor):
    """An item naming its bands only by their files' keys, SR_B1..SR_B7,
    for OLI or for TM / ETM+, linking its MTL."""
    spacecraft = SENSORS[sensor][1]
    assets = {f"SR_B{number}": {"href": f"./{LANDSAT_ID}_SR_B{number}.TIF", "type": COG_TYPE}
              for number in range(1, 8)}
    assets["qa_pixel"] = {"href": f"./{LANDSAT_ID}_QA_PIXEL.TIF", "type": COG_TYPE}
    assets["MTL.json"] = {"href": f"./{LANDSAT_ID}_MTL.json", "type": "application/json"}
    landsat_mtl(folder, sensor)
    item = {"type": "Feature", "stac_version": "1.0.0", "id": f"{LANDSAT_ID}_{sensor}",
            "collection": "landsat-c2l2-sr",
            "properties": {"platform": spacecraft,
                           "instruments": ["OLI", "TIRS"] if sensor == "oli" else [sensor.upper()]},
            "assets": assets}
    return save_item(folder, item)


PRODUCTS = {
    "earth-search": earth_search, "planetary": planetary, "stac11": stac11,
    "copernicus": lambda folder: copernicus(folder, common_names=False),
    "copernicus-eo": lambda folder: copernicus(folder, common_names=True),
    "safe": make_safe,
    "oli-mtl": lambda folder: landsat_mtl(folder, "oli"),
    "tm-mtl": lambda folder: landsat_mtl(folder, "tm"),
    "etm-mtl": lambda folder: landsat_mtl(folder, "etm"),
    "usgs": usgs,
    "oli-keys": lambda folder: landsat_keys(folder, "oli"),
    "tm-keys": lambda folder: landsat_keys(folder, "tm"),
}


# ----------------------------------------------------------- expectations --

def s2_expected(stems, calibration, resolutions=None):
    """Per band: the file stem, scale, offset and pixel size."""
    names = {"blue": "B02", "green": "B03", "red": "B04", "rededge1": "B05", "nir": "B08",
             "swir16": "B11", "swir22": "B12"}
    sizes = resolutions or {"rededge1": 20.0, "swir16": 20.0, "swir22": 20.0}
    return {band: (stems(name), *calibration(name), sizes.get(band, 10.0))
            for band, name in names.items()}


def landsat_expected(numbers):
    return {band: (f"{LANDSAT_ID}_SR_B{number}", float(landsat_factors(number)[0]),
                   float(landsat_factors(number)[1]), 30.0)
            for band, number in numbers.items()}


OLI = {"blue": 2, "green": 3, "red": 4, "nir": 5, "swir16": 6, "swir22": 7}
TM = {"blue": 1, "green": 2, "red": 3, "nir": 4, "swir16": 5, "swir22": 7}
SAFE_STEMS = {"B02": "10m", "B03": "10m", "B04": "10m", "B08": "10m", "B05": "20m",
              "B11": "20m", "B12": "20m"}

EXPECTED = {
    "earth-search": s2_expected(lambda name: name, ES_CALIBRATION.__getitem__),
    "planetary": s2_expected(lambda name: name, MTD_CALIBRATION.__getitem__),
    "stac11": s2_expected(lambda name: name, STAC11_CALIBRATION.__getitem__),
    "copernicus": s2_expected(lambda name: f"{name}_{SAFE_STEMS[name]}", lambda name: S2_RULE),
    "copernicus-eo": s2_expected(lambda name: f"{name}_{SAFE_STEMS[name]}",
                                 lambda name: S2_RULE),
    "safe": s2_expected(lambda name: f"{STEM}_{name}_{SAFE_STEMS[name]}",
                        MTD_CALIBRATION.__getitem__),
    "oli-mtl": landsat_expected(OLI), "tm-mtl": landsat_expected(TM),
    "etm-mtl": landsat_expected(TM), "usgs": landsat_expected(OLI),
    "oli-keys": landsat_expected(OLI), "tm-keys": landsat_expected(TM),
}

ALL_S2 = ("blue", "green", "red", "rededge1", "nir", "swir16", "swir22")
ALL_LANDSAT = ("blue", "green", "red", "nir", "swir16", "swir22")


def stem(band):
    return os.path.splitext(os.path.basename(band.href))[0]


@pytest.mark.parametrize("form, bands", [
    *((form, ALL_S2) for form in ("earth-search", "planetary", "stac11", "copernicus",
                                  "copernicus-eo", "safe")),
    *((form, ALL_LANDSAT) for form in ("oli-mtl", "tm-mtl", "etm-mtl", "usgs", "oli-keys",
                                       "tm-keys")),
    ("earth-search", ("swir22", "rededge1", "nir")),
    ("safe", ("swir16", "blue")),
    ("planetary", ("rededge1",)),
    ("tm-keys", ("swir22", "blue")),
])
def test_bands_resolve_from_their_own_files(tmp_path, form, bands):
    scene = vegidx_cli.resolve_product(PRODUCTS[form](tmp_path), bands=bands)
    assert tuple(scene.bands) == bands
    assert [band.name for band in scene.engine_bands()] == list(bands)
    for name, band in scene.bands.items():
        wanted_stem, scale, offset, resolution = EXPECTED[form][name]
        got = (stem(band), band.scale, band.offset, band.resolution_m, band.nodata)
        assert got == (wanted_stem, pytest.approx(scale, rel=1e-12),
                       pytest.approx(offset, rel=1e-12), resolution, 0.0), name
    metadata = dict(scene.metadata())
    for name, band in scene.bands.items():
        assert metadata[f"{name.upper()}_FILE"] == band.href
        assert metadata[f"{name.upper()}_OFFSET"] == repr(band.offset)


@pytest.mark.parametrize("form", ["safe", "copernicus", "copernicus-eo"])
def test_recorded_resolution_is_the_files_grid(tmp_path, jp2_driver, form):
    """Each band's file, written where the product says (JPEG 2000 at 10, 20
    and 60 m), lies on the grid recorded for it: B02, B03, B04 and B08 at
    10 m, B05, B11 and B12 at 20 m (a 20 m pixel covers 2 x 2 of 10 m)."""
    product = PRODUCTS[form](tmp_path)
    if form == "safe":
        text = open(os.path.join(product, "MTD_MSIL2A.xml")).read()
        files = [os.path.join(product, entry + ".jp2")
                 for entry in re.findall(r"<IMAGE_FILE>([^<]+)</IMAGE_FILE>", text)]
    else:
        files = [str(tmp_path / asset["href"])
                 for asset in json.load(open(product))["assets"].values()]
    grids = {10: S2_GEOTRANSFORM, 20: SCL_GEOTRANSFORM, 60: GEOTRANSFORM_60M}
    for path in files:          # every file the product lists, on its own grid
        size = int(re.search(r"_(\d+)m\.jp2$", path).group(1))
        values = np.full((HEIGHT * 10 // size, WIDTH * 10 // size), 1000, np.uint16)
        write_band(path, values, grids[size], "JP2OpenJPEG")
    scene = vegidx_cli.resolve_product(product, bands=ALL_S2)
    for name, band in scene.bands.items():
        dataset = gdal.Open(band.file)
        assert dataset.GetGeoTransform()[1] == band.resolution_m == EXPECTED[form][name][3], name
        assert (dataset.RasterXSize * band.resolution_m, dataset.RasterYSize *
                band.resolution_m) == (WIDTH * 10, HEIGHT * 10), name


# ------------------------------------------------------------------ indices --

def test_index_bands_are_the_engine_table():
    assert list(INDEX_BANDS.items()) == [(name, tuple(bands))
                                         for name, bands in vegidx._index_table()]


@pytest.mark.parametrize("indices, bands", [
    (("ndvi",), ("red", "nir")),
    (("ndvi", "evi"), ("red", "nir", "blue")),
    (("evi", "ndvi"), ("red", "nir", "blue")),
    (("nbr2", "ndwi"), ("green", "nir", "swir16", "swir22")),
    (("ndre", "mndwi", "savi"), ("red", "nir", "green", "swir16", "rededge1")),
    (tuple(INDEX_BANDS), ("red", "nir", "blue", "green", "swir16", "swir22", "rededge1")),
])
def test_indices_ask_for_their_bands_in_table_order(tmp_path, indices, bands):
    product = make_safe(tmp_path)
    by_indices = vegidx_cli.resolve_product(product, indices=indices)
    assert tuple(by_indices.bands) == bands
    assert by_indices == vegidx_cli.resolve_product(product, bands=bands)
    assert ProductOptions(indices=indices).bands == bands


@pytest.mark.parametrize("keywords, error, message", [
    ({"indices": ("ndvi", "tcap")}, ValueError,
     "unknown index 'tcap': the indices are ndvi, evi, evi2, savi, msavi, ndwi, mndwi, ndmi, "
     "nbr, nbr2, ndre"),
    ({"bands": ("red", "nir09")}, ValueError,
     "unknown band 'nir09': products give blue, green, red, rededge1, nir, swir16, swir22"),
    ({"bands": ("red", "nir", "red")}, ValueError, "bands names red more than once"),
    ({"bands": ()}, ValueError, "bands is empty"),
    ({"bands": "red"}, TypeError, "bands is a sequence of names, not a string"),
    ({"indices": "ndvi"}, TypeError, "indices is a sequence of names, not a string"),
    ({"bands": ("green", "nir"), "indices": ("ndvi",)}, ValueError, "give bands or indices"),
])
def test_unknown_bands_and_indices_are_refused(tmp_path, keywords, error, message):
    with pytest.raises(error, match=re.escape(message)):
        vegidx_cli.resolve_product(make_safe(tmp_path), **keywords)


# ----------------------------------------------------------- what is missing --

@pytest.mark.parametrize("form", ["oli-mtl", "tm-mtl", "usgs", "tm-keys"])
@pytest.mark.parametrize("keywords, named", [
    ({"bands": ("red", "rededge1")}, "no rededge1 band: Landsat has no red edge"),
    ({"indices": ("ndvi", "ndre")}, "no rededge1 band (for ndre): Landsat has no red edge"),
])
def test_red_edge_on_landsat_is_refused(tmp_path, form, keywords, named):
    product = PRODUCTS[form](tmp_path)
    with pytest.raises(ValueError, match=re.escape(named)) as caught:
        vegidx_cli.resolve_product(product, **keywords)
    where = str(caught.value).split(": no ")[0]
    assert LANDSAT_ID in where


def without(form, *keys):
    """A product builder whose document lacks `keys` (asset keys, IMAGE_FILE
    entries ending so, MTL FILE_NAME entries)."""
    def build(folder):
        path = PRODUCTS[form](folder)
        if os.path.isdir(path):
            mtd = os.path.join(path, "MTD_MSIL2A.xml")
            text = open(mtd).read()
            for key in keys:
                text = re.sub(rf"<IMAGE_FILE>[^<]*{key}</IMAGE_FILE>", "", text)
            with open(mtd, "w") as file:
                file.write(text)
            return path
        document = json.load(open(path))
        for key in keys:
            (document.get("assets") or document["LANDSAT_METADATA_FILE"][
                "PRODUCT_CONTENTS"]).pop(key)
        with open(path, "w") as file:
            json.dump(document, file)
        return path
    return build


@pytest.mark.parametrize("build, keywords, message", [
    (lambda folder: save_item(folder, earth_search_item()), {"indices": ("ndmi",)},
     "no swir16 (common name 'swir16' or asset swir16 / B11) asset (for ndmi)"),
    (without("earth-search", "swir16", "swir16-jp2"), {"indices": ("ndmi", "nbr2")},
     "no swir16 (common name 'swir16' or asset swir16 / B11) asset (for ndmi, nbr2)"),
    (without("earth-search", "rededge1", "rededge1-jp2"), {"bands": ("rededge1",)},
     "no rededge1 (common name 'rededge071' or asset rededge1 / B05) asset"),
    (without("planetary", "B02", "B12"), {"bands": ("blue", "red", "swir22")},
     "no blue (common name 'blue' or asset blue / B02) and no swir22 (common name 'swir22' or "
     "asset swir22 / B12) asset"),
    (without("copernicus", "B11_20m", "B11_60m"), {"bands": ("swir16",)},
     "no swir16 (common name 'swir16' or asset swir16 / B11) asset"),
    (without("usgs", "swir22"), {"indices": ("nbr",)},
     "no swir22 (common name 'swir22' or asset swir22 / SR_B7) asset (for nbr)"),
    (without("safe", "_B12_20m"), {"indices": ("nbr2",)},
     "no swir22 band (B12_20m) in the IMAGE_FILE list (an entry ending in _B12_20m) (for nbr2)"),
    (without("tm-mtl", "FILE_NAME_BAND_5"), {"indices": ("evi", "mndwi")},
     "no swir16 band (FILE_NAME_BAND_5) in PRODUCT_CONTENTS (for mndwi)"),
])
def test_a_band_the_product_lacks_is_named(tmp_path, build, keywords, message):
    product = build(tmp_path)
    with pytest.raises(ValueError, match=re.escape(message)):
        vegidx_cli.resolve_product(product, **keywords)
    vegidx_cli.resolve_product(product)            # red and NIR alone are there


# --------------------------------------------------------- the default request --

BAND_FIELDS = ["href", "file", "source", "number", "scale", "offset", "nodata",
               "calibration_source"]
DEFAULT_METADATA = ["SOURCE", "RED_FILE", "NIR_FILE", "RED_SCALE", "RED_OFFSET", "NIR_SCALE",
                    "NIR_OFFSET", "CALIBRATION_SOURCE"]


@pytest.mark.parametrize("form", ["earth-search", "planetary", "copernicus", "safe",
                                  "tm-mtl", "usgs"])
def test_red_and_nir_alone_resolve_as_before(tmp_path, form):
    product = PRODUCTS[form](tmp_path)
    default = vegidx_cli.resolve_product(product)
    for keywords in ({"bands": ("red", "nir")}, {"indices": ("ndvi",)},
                     {"indices": ("ndvi", "savi", "evi2", "msavi")}):
        scene = vegidx_cli.resolve_product(product, **keywords)
        assert json.dumps(scene.to_dict()) == json.dumps(default.to_dict())
        assert (scene.describe(), scene.metadata()) == (default.describe(), default.metadata())
        assert scene.engine_bands() == default.engine_bands()
    data = default.to_dict()
    assert [key for key in data if key in ("red", "nir")] == ["red", "nir"]
    assert list(data["red"]) == list(data["nir"]) == BAND_FIELDS
    keys = [key for key, _ in default.metadata()]
    assert keys[:len(DEFAULT_METADATA)] == DEFAULT_METADATA
    assert [line.split()[0] for line in default.describe().splitlines()
            if "_NODATA" in line] == ["RED_NODATA", "NIR_NODATA"]


def test_other_bands_add_their_provenance_after_red_and_nir(tmp_path):
    scene = vegidx_cli.resolve_product(earth_search(tmp_path),
                                       bands=("swir16", "nir", "blue", "red"))
    keys = [key for key, _ in scene.metadata()]
    assert keys[:14] == ["SOURCE", "RED_FILE", "NIR_FILE", "RED_SCALE", "RED_OFFSET",
                         "NIR_SCALE", "NIR_OFFSET", "SWIR16_FILE", "SWIR16_SCALE",
                         "SWIR16_OFFSET", "BLUE_FILE", "BLUE_SCALE", "BLUE_OFFSET",
                         "CALIBRATION_SOURCE"]
    assert dict(scene.metadata())["SWIR16_SCALE"] == "0.0002"
    assert [line.split()[0] for line in scene.describe().splitlines() if "_NODATA" in line] \
        == ["RED_NODATA", "NIR_NODATA", "SWIR16_NODATA", "BLUE_NODATA"]
    data = scene.to_dict()
    assert [key for key in data if key in ALL_S2] == ["swir16", "nir", "blue", "red"]
    assert (data["swir16"]["resolution_m"], data["blue"]["resolution_m"]) == (20.0, 10.0)
    assert scene.suspect_red_range == (1, 999)


def test_calibration_source_names_each_band_when_they_differ(tmp_path):
    item = json.load(open(stac11(tmp_path)))
    del item["assets"]["swir22"]["bands"][0]["raster:scale"]
    del item["assets"]["swir22"]["bands"][0]["raster:offset"]
    scene = vegidx_cli.resolve_product(save_item(tmp_path, item, "mixed.json"),
                                       bands=("nir", "swir22", "red"))
    assert scene.calibration_source == ("red: item raster:bands; nir: item raster:bands; "
                                        "swir22: processing baseline 05.10")
    assert (scene.bands["swir22"].scale, scene.bands["swir22"].offset) == S2_RULE
    only_swir = vegidx_cli.resolve_product(save_item(tmp_path, item, "mixed.json"),
                                           indices=("nbr2",))
    assert only_swir.suspect_red_range is None          # no red is read
    assert "RED_FILE" not in dict(only_swir.metadata())
