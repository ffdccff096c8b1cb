"""Products in: STAC Items (Earth Search, Planetary Computer, STAC 1.1), a
Sentinel-2 L2A SAFE and Landsat Collection 2 Level-2 MTLs name their own red
and NIR files, calibration, nodata and cloud mask."""
import json
import os
import re
import socket
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from osgeo import gdal, osr

import vegidx_cli
from conftest import CANONICAL_NAN, assert_bits_equal, read_band, reference_ndvi

HEIGHT, WIDTH = 24, 20                       # 10 m (Sentinel-2) or 30 m (Landsat) pixels
S2_GEOTRANSFORM = (300000, 10, 0, 5200020, 0, -10)
SCL_GEOTRANSFORM = (300000, 20, 0, 5200020, 0, -20)
LANDSAT_GEOTRANSFORM = (500000, 30, 0, 5300010, 0, -30)
S2_ID = "S2B_33UUP_20240612_0_L2A"
LANDSAT_ID = "LC09_L2SP_192026_20240610_20240611_02_T1"
SCL_MASKED = (0, 1, 3, 8, 9, 10)
QA_MASKED_BITS = (0, 1, 2, 3, 4)


def run_cli(*arguments, env=None):
    return subprocess.run([sys.executable, "-m", "vegidx_cli", *map(str, arguments)],
                          capture_output=True, text=True,
                          env={**os.environ, "VEGIDX_DEVICE": "cpu", **(env or {})}, timeout=120)


def utm():
    reference = osr.SpatialReference()
    reference.ImportFromEPSG(32633)
    return reference.ExportToWkt()


def write_band(path, values, geotransform, driver="COG", nodata=0):
    """One UInt16 (or Byte) band, declaring `nodata` unless None, as a COG,
    a plain GeoTIFF or a lossless JPEG 2000."""
    dtype = gdal.GDT_Byte if values.dtype == np.uint8 else gdal.GDT_UInt16
    memory = gdal.GetDriverByName("MEM").Create("", values.shape[1], values.shape[0], 1, dtype)
    memory.SetGeoTransform(geotransform)
    memory.SetProjection(utm())
    memory.GetRasterBand(1).WriteArray(values)
    if nodata is not None:
        memory.GetRasterBand(1).SetNoDataValue(nodata)
    options = ["REVERSIBLE=YES", "QUALITY=100"] if driver == "JP2OpenJPEG" else []
    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    gdal.GetDriverByName(driver).CreateCopy(str(path), memory, options=options)
    assert np.array_equal(read_band(path), values)
    return str(path)


@pytest.fixture(scope="module")
def s2_values():
    """Stored DNs of B04, B08, B8A (which must never be read as NIR) and the
    20 m SCL: vegetation, with cloud, shadow, cirrus and a no-data corner."""
    rng = np.random.default_rng(21)
    red = rng.integers(1100, 3000, (HEIGHT, WIDTH)).astype(np.uint16)
    nir = rng.integers(2000, 6000, (HEIGHT, WIDTH)).astype(np.uint16)
    b8a = rng.integers(100, 900, (HEIGHT, WIDTH)).astype(np.uint16)
    red[2, 2], nir[2, 2] = 1050, 1100          # near-zero reflectance after the offset
    scl = np.full((HEIGHT // 2, WIDTH // 2), 4, np.uint8)
    scl[0, 0] = 0                              # no data
    scl[3, 4:6] = 9                            # cloud, high probability
    scl[4, 4] = 3                              # cloud shadow
    scl[8, 1] = 10                             # thin cirrus
    scl[10, 8] = 7                             # unclassified: not masked by default
    scl[6, 7] = 8                              # cloud, medium probability
    red[0:2, 0:2] = nir[0:2, 0:2] = 0          # the no-data corner, in the bands too
    nir[15, 3] = 0                             # nodata in NIR alone
    return red, nir, b8a, scl


@pytest.fixture(scope="module")
def landsat_values():
    rng = np.random.default_rng(22)
    red = rng.integers(7500, 12000, (HEIGHT, WIDTH)).astype(np.uint16)
    nir = rng.integers(9000, 25000, (HEIGHT, WIDTH)).astype(np.uint16)
    green = rng.integers(7500, 12000, (HEIGHT, WIDTH)).astype(np.uint16)
    qa = np.full((HEIGHT, WIDTH), 21824, np.uint16)      # clear, low confidences
    qa[0, :4] = 1                                        # fill
    red[0, :4] = nir[0, :4] = green[0, :4] = 0
    qa[5, 5] = 22280                                     # cloud (bit 3) and more
    qa[6, 6] = 1 << 4 | 64                               # cloud shadow
    qa[7, 7] = 1 << 1 | 64                               # dilated cloud
    qa[8, 8] = 1 << 2 | 64                               # cirrus
    qa[9, 9] = 1 << 7 | 64                               # water: not masked by default
    return red, nir, green, qa


def calibrated(values, scale, offset):
    return (values.astype(np.float64) * scale + offset).astype(np.float32)


def upsampled(scl):
    return np.repeat(np.repeat(scl, 2, axis=0), 2, axis=1)


def expected(red, nir, red_cal, nir_cal, invalid):
    result = reference_ndvi(calibrated(red, *red_cal), calibrated(nir, *nir_cal))
    return np.where(invalid, CANONICAL_NAN, result)


def assert_ndvi(actual, wanted):
    assert np.array_equal(np.isnan(actual), np.isnan(wanted)), (
        f"NaN at {np.argwhere(np.isnan(actual) != np.isnan(wanted))[:5].tolist()}")
    valid = ~np.isnan(wanted)
    assert_bits_equal(actual[valid], wanted[valid])


def s2_invalid(s2_values, classes=SCL_MASKED):
    red, nir, _, scl = s2_values
    return (red == 0) | (nir == 0) | np.isin(upsampled(scl), classes)


def landsat_invalid(landsat_values, bits=QA_MASKED_BITS):
    red, nir, _, qa = landsat_values
    flagged = np.zeros(qa.shape, bool)
    for bit in bits:
        flagged |= (qa >> bit) & 1 == 1
    return (red == 0) | (nir == 0) | flagged


def output_metadata(path):
    return gdal.Open(str(path)).GetMetadata()


# ------------------------------------------------------------------ items --

def eo(name, common):
    return [{"name": name, "common_name": common}]


def raster(scale=None, offset=None, nodata=0):
    band = {"nodata": nodata, "data_type": "uint16"}
    if scale is not None:
        band.update(scale=scale, offset=offset)
    return [band]


COG_TYPE = "image/tiff; application=geotiff; profile=cloud-optimized"


def earth_search_item(baseline="05.10", with_raster=True, boa_offset_applied=False):
    """Earth Search v1's form: keys red/nir/nir08/scl, raster:bands with
    scale and offset, and JPEG 2000 copies of each band."""
    def band(href, name, common):
        asset = {"href": href, "type": COG_TYPE, "eo:bands": eo(name, common)}
        if with_raster:
            asset["raster:bands"] = raster(0.0001, -0.1)
        return asset
    return {
        "type": "Feature", "stac_version": "1.0.0", "id": S2_ID,
        "collection": "sentinel-2-l2a",
        "properties": {"platform": "sentinel-2b", "constellation": "sentinel-2",
                       "s2:processing_baseline": baseline,
                       "earthsearch:boa_offset_applied": boa_offset_applied},
        "assets": {
            "nir08": band("B8A.tif", "B8A", "nir08"),
            "nir": band("B08.tif", "B08", "nir"),
            "red": band("B04.tif", "B04", "red"),
            "red-jp2": {"href": "B04.jp2", "type": "image/jp2", "eo:bands": eo("B04", "red")},
            "nir-jp2": {"href": "B08.jp2", "type": "image/jp2", "eo:bands": eo("B08", "nir")},
            "scl": {"href": "SCL.tif", "type": COG_TYPE, "raster:bands": raster()},
            "visual": {"href": "TCI.tif", "type": COG_TYPE,
                       "eo:bands": [{"name": "B04", "common_name": "red"},
                                    {"name": "B03", "common_name": "green"},
                                    {"name": "B02", "common_name": "blue"}]},
        }}


def planetary_item(baseline="05.10"):
    """Planetary Computer's form: keys B04/B08/B8A/SCL, eo:bands, no
    raster:bands, s2:processing_baseline; B8A called rededge."""
    return {
        "type": "Feature", "stac_version": "1.0.0", "id": S2_ID, "collection": "sentinel-2-l2a",
        "properties": {"platform": "Sentinel-2B", "constellation": "Sentinel 2",
                       "s2:processing_baseline": baseline},
        "assets": {
            "B8A": {"href": "B8A.tif", "eo:bands": eo("B8A", "rededge")},
            "B08": {"href": "B08.tif", "eo:bands": eo("B08", "nir")},
            "B04": {"href": "B04.tif", "eo:bands": eo("B04", "red")},
            "SCL": {"href": "SCL.tif"},
        }}


def stac11_item(scale=0.0001, offset=-0.1):
    """STAC 1.1: `bands` with eo:common_name, raster:scale, raster:offset."""
    def band(href, name, common):
        return {"href": href, "type": COG_TYPE,
                "bands": [{"name": name, "eo:common_name": common, "nodata": 0,
                           "raster:scale": scale, "raster:offset": offset}]}
    return {
        "type": "Feature", "stac_version": "1.1.0", "id": S2_ID,
        "properties": {"constellation": "sentinel-2", "processing:version": "05.10"},
        "assets": {"nir08": band("B8A.tif", "B8A", "nir08"), "nir": band("B08.tif", "B08", "nir"),
                   "red": band("B04.tif", "B04", "red"),
                   "scl": {"href": "SCL.tif", "bands": [{"name": "SCL", "nodata": 0}]}}}


@pytest.fixture
def s2_cogs(tmp_path, s2_values):
    red, nir, b8a, scl = s2_values
    folder = tmp_path / "s2"
    write_band(folder / "B04.tif", red, S2_GEOTRANSFORM)
    write_band(folder / "B08.tif", nir, S2_GEOTRANSFORM)
    write_band(folder / "B8A.tif", b8a, S2_GEOTRANSFORM)
    write_band(folder / "SCL.tif", scl, SCL_GEOTRANSFORM)
    return folder


def save_item(folder, item, name="item.json"):
    path = folder / name
    path.write_text(json.dumps(item))
    return str(path)


# -------------------------------------------------------------- SAFE tree --

GRANULE = "GRANULE/L2A_T33UUP_A046000_20240612T100601"
STEM = "T33UUP_20240612T100601"


def mtd_xml(baseline, offsets=True):
    """MTD_MSIL2A.xml as ESA ships it (the parts vegidx reads)."""
    files = [f"{GRANULE}/IMG_DATA/R10m/{STEM}_{band}_10m" for band in ("B02", "B04", "B08")]
    files += [f"{GRANULE}/IMG_DATA/R20m/{STEM}_{band}_20m" for band in ("B04", "B8A", "SCL")]
    image_files = "\n".join(f"<IMAGE_FILE>{name}</IMAGE_FILE>" for name in files)
    # Off-by-one traps: B03 (band_id 2) and B8A (band_id 8) have other offsets.
    band_offsets = {2: -2000, 3: -1000, 7: -1000, 8: -2000}
    offset_list = "".join(
        f'<BOA_ADD_OFFSET band_id="{band}">{band_offsets.get(band, -1000)}</BOA_ADD_OFFSET>'
        for band in range(13))
    return textwrap.dedent(f"""\
        <?xml version="1.0" encoding="UTF-8"?>
        <n1:Level-2A_User_Product xmlns:n1="https://psd-14.sentinel2.eo.esa.int/PSD/User_Product_Level-2A.xsd">
          <n1:General_Info>
            <Product_Info>
              <PRODUCT_URI>S2B_MSIL2A_20240612T100601_N{baseline.replace('.', '')}_R022_T33UUP_20240612T150000.SAFE</PRODUCT_URI>
              <PROCESSING_LEVEL>Level-2A</PROCESSING_LEVEL>
              <PROCESSING_BASELINE>{baseline}</PROCESSING_BASELINE>
              <Datatake><SPACECRAFT_NAME>Sentinel-2B</SPACECRAFT_NAME></Datatake>
              <Product_Organisation><Granule_List>
                <Granule granuleIdentifier="x" imageFormat="JPEG2000">
                  {image_files}
                </Granule>
              </Granule_List></Product_Organisation>
            </Product_Info>
            <Product_Image_Characteristics>
              <Special_Values><SPECIAL_VALUE_TEXT>NODATA</SPECIAL_VALUE_TEXT><SPECIAL_VALUE_INDEX>0</SPECIAL_VALUE_INDEX></Special_Values>
              <Special_Values><SPECIAL_VALUE_TEXT>SATURATED</SPECIAL_VALUE_TEXT><SPECIAL_VALUE_INDEX>65535</SPECIAL_VALUE_INDEX></Special_Values>
              <QUANTIFICATION_VALUES_LIST>
                <BOA_QUANTIFICATION_VALUE unit="none">10000</BOA_QUANTIFICATION_VALUE>
                <AOT_QUANTIFICATION_VALUE unit="none">1000.0</AOT_QUANTIFICATION_VALUE>
              </QUANTIFICATION_VALUES_LIST>
              {f"<BOA_ADD_OFFSET_VALUES_LIST>{offset_list}</BOA_ADD_OFFSET_VALUES_LIST>"
               if offsets else ""}
            </Product_Image_Characteristics>
          </n1:General_Info>
        </n1:Level-2A_User_Product>
        """)


@pytest.fixture
def jp2_driver():
    if gdal.GetDriverByName("JP2OpenJPEG") is None:
        pytest.skip("GDAL has no JP2OpenJPEG driver")


def make_safe(tmp_path, s2_values, baseline):
    red, nir, b8a, scl = s2_values
    safe = tmp_path / f"S2B_MSIL2A_20240612T100601_N{baseline.replace('.', '')}.SAFE"
    img = safe / GRANULE / "IMG_DATA"
    write_band(img / "R10m" / f"{STEM}_B04_10m.jp2", red, S2_GEOTRANSFORM, "JP2OpenJPEG")
    write_band(img / "R10m" / f"{STEM}_B08_10m.jp2", nir, S2_GEOTRANSFORM, "JP2OpenJPEG")
    write_band(img / "R20m" / f"{STEM}_B8A_20m.jp2", b8a[::2, ::2].copy(), SCL_GEOTRANSFORM,
               "JP2OpenJPEG")
    write_band(img / "R20m" / f"{STEM}_SCL_20m.jp2", scl, SCL_GEOTRANSFORM, "JP2OpenJPEG")
    (safe / "MTD_MSIL2A.xml").write_text(mtd_xml(baseline, offsets=baseline >= "04.00"))
    return safe


# ---------------------------------------------------------------- Landsat --

L2_FACTORS = ("2.75E-05", "-0.200000")
L1_FACTORS = ("2.0000E-05", "-0.100000")     # top of atmosphere: never for SR


def mtl(sensor="OLI_TIRS", spacecraft="LANDSAT_9"):
    red_band, nir_band = (4, 5) if "OLI" in sensor else (3, 4)
    files = {f"FILE_NAME_BAND_{n}": f"{LANDSAT_ID}_SR_B{n}.TIF" for n in range(1, 8)}
    files["FILE_NAME_QUALITY_L1_PIXEL"] = f"{LANDSAT_ID}_QA_PIXEL.TIF"
    level2 = {}
    level1 = {}
    for n in range(1, 8):
        level2[f"REFLECTANCE_MULT_BAND_{n}"], level2[f"REFLECTANCE_ADD_BAND_{n}"] = L2_FACTORS
        level1[f"REFLECTANCE_MULT_BAND_{n}"], level1[f"REFLECTANCE_ADD_BAND_{n}"] = L1_FACTORS
    # A band the others do not share, so that a wrong band number shows.
    level2[f"REFLECTANCE_ADD_BAND_{nir_band}"] = "-0.190000"
    return {"LANDSAT_METADATA_FILE": {
        "PRODUCT_CONTENTS": {"LANDSAT_PRODUCT_ID": LANDSAT_ID, "PROCESSING_LEVEL": "L2SP",
                             **files},
        "IMAGE_ATTRIBUTES": {"SPACECRAFT_ID": spacecraft, "SENSOR_ID": sensor},
        "LEVEL1_RADIOMETRIC_RESCALING": level1,
        "LEVEL2_SURFACE_REFLECTANCE_PARAMETERS": level2,
    }}, red_band, nir_band


def mtl_text(document):
    lines = []

    def group(name, content, depth):
        lines.append("  " * depth + f"GROUP = {name}")
        for key, value in content.items():
            if isinstance(value, dict):
                group(key, value, depth + 1)
            else:
                quoted = value if value.replace(".", "").replace("-", "").replace(
                    "E", "").isdigit() else f'"{value}"'
                lines.append("  " * (depth + 1) + f"{key} = {quoted}")
        lines.append("  " * depth + f"END_GROUP = {name}")
    group("LANDSAT_METADATA_FILE", document["LANDSAT_METADATA_FILE"], 0)
    return "\n".join(lines + ["END", ""])


def mtl_xml(document):
    def element(name, content):
        if isinstance(content, dict):
            return f"<{name}>" + "".join(element(k, v) for k, v in content.items()) + f"</{name}>"
        return f"<{name}>{content}</{name}>"
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + element(
        "LANDSAT_METADATA_FILE", document["LANDSAT_METADATA_FILE"])


def make_landsat(folder, landsat_values, sensor="OLI_TIRS", spacecraft="LANDSAT_9",
                 forms=("json",)):
    red, nir, green, qa = landsat_values
    document, red_band, nir_band = mtl(sensor, spacecraft)
    bands = {red_band: red, nir_band: nir, red_band - 1: green}
    for number, values in bands.items():
        write_band(folder / f"{LANDSAT_ID}_SR_B{number}.TIF", values, LANDSAT_GEOTRANSFORM)
    write_band(folder / f"{LANDSAT_ID}_QA_PIXEL.TIF", qa, LANDSAT_GEOTRANSFORM, nodata=None)
    writers = {"json": json.dumps, "txt": mtl_text, "xml": mtl_xml}
    for form in forms:
        (folder / f"{LANDSAT_ID}_MTL.{form}").write_text(writers[form](document))
    return folder


def usgs_item():
    """The USGS form: eo:bands, no raster:bands; calibration only in the
    linked MTL files."""
    def band(key, name, common):
        return {"href": f"./{LANDSAT_ID}_{name}.TIF", "type": COG_TYPE,
                "eo:bands": [{"name": name, "common_name": common}]}
    return {
        "type": "Feature", "stac_version": "1.0.0", "id": f"{LANDSAT_ID}_SR",
        "collection": "landsat-c2l2-sr",
        "properties": {"platform": "LANDSAT_9", "instruments": ["OLI", "TIRS"]},
        "assets": {
            "green": band("green", "SR_B3", "green"),
            "red": band("red", "SR_B4", "red"),
            "nir08": band("nir08", "SR_B5", "nir08"),
            "qa_pixel": {"href": f"./{LANDSAT_ID}_QA_PIXEL.TIF", "type": COG_TYPE},
            "MTL.txt": {"href": f"./{LANDSAT_ID}_MTL.txt", "type": "text/plain"},
            "MTL.json": {"href": f"./{LANDSAT_ID}_MTL.json", "type": "application/json"},
            "MTL.xml": {"href": f"./{LANDSAT_ID}_MTL.xml", "type": "application/xml"},
        }}


# ------------------------------------------------------------- resolution --

S2_RULE = (0.0001, -0.1)
S2_OLD = (0.0001, 0.0)


@pytest.mark.parametrize("item, options, calibration, source", [
    (earth_search_item(), {}, S2_RULE, "item raster:bands"),
    (earth_search_item(), {"scale": 2e-4, "offset": -0.05}, (2e-4, -0.05), "explicit"),
    (earth_search_item(with_raster=False), {}, S2_RULE, "processing baseline 05.10"),
    (earth_search_item(with_raster=False, boa_offset_applied=True), {}, S2_OLD,
     "processing baseline 05.10, BOA offset already applied (earthsearch:boa_offset_applied)"),
    (earth_search_item(baseline="04.00", with_raster=False), {}, S2_RULE,
     "processing baseline 04.00"),
    (planetary_item(), {}, S2_RULE, "processing baseline 05.10"),
    (planetary_item(baseline="03.01"), {}, S2_OLD, "processing baseline 03.01"),
    (planetary_item(baseline="02.14"), {"offset": -0.1}, (1.0, -0.1), "explicit"),
    (stac11_item(scale=2e-4, offset=-0.2), {}, (2e-4, -0.2), "item raster:bands"),
])
def test_sentinel2_items_resolve(tmp_path, s2_cogs, item, options, calibration, source):
    scene = vegidx_cli.resolve_product(save_item(s2_cogs, item), **options)
    assert (scene.kind, scene.mission, scene.id) == ("stac-item", "sentinel-2", S2_ID)
    # B04 and B08 as COGs, never B8A (nir08 / rededge) nor the JPEG 2000 copies.
    assert scene.red.file == str(s2_cogs / "B04.tif")
    assert scene.nir.file == str(s2_cogs / "B08.tif")
    for band in (scene.red, scene.nir):
        assert (band.scale, band.offset, band.nodata) == (*calibration, 0.0)
    assert scene.calibration_source == source
    assert scene.cloud_mask.file == str(s2_cogs / "SCL.tif")
    assert scene.cloud_mask.rule == "SCL classes 0,1,3,8,9,10"
    metadata = dict(scene.metadata())
    assert metadata["CALIBRATION_SOURCE"] == source
    assert metadata["RED_OFFSET"] == repr(calibration[1])
    assert metadata["PROCESSING_BASELINE"] == item["properties"].get(
        "s2:processing_baseline", item["properties"].get("processing:version"))
    high = round(-calibration[1] / calibration[0]) - 1
    assert scene.suspect_red_range == ((1, high) if high >= 1 else None)


@pytest.mark.usefixtures("jp2_driver")
@pytest.mark.parametrize("baseline, calibration, source", [
    ("05.10", S2_RULE, "MTD_MSIL2A.xml BOA_ADD_OFFSET"),
    ("03.01", S2_OLD, "MTD_MSIL2A.xml BOA_QUANTIFICATION_VALUE"),
])
@pytest.mark.parametrize("form", ["folder", "mtd"])
def test_safe_resolves_from_its_mtd(tmp_path, s2_values, baseline, calibration, source, form):
    safe = make_safe(tmp_path, s2_values, baseline)
    scene = vegidx_cli.resolve_product(safe if form == "folder" else safe / "MTD_MSIL2A.xml")
    assert (scene.kind, scene.mission, scene.processing_baseline) == (
        "sentinel-2-safe", "sentinel-2", baseline)
    assert scene.red.file == str(safe / GRANULE / "IMG_DATA/R10m" / f"{STEM}_B04_10m.jp2")
    assert scene.nir.file == str(safe / GRANULE / "IMG_DATA/R10m" / f"{STEM}_B08_10m.jp2")
    assert scene.cloud_mask.file == str(safe / GRANULE / "IMG_DATA/R20m" /
                                        f"{STEM}_SCL_20m.jp2")
    for band in (scene.red, scene.nir):
        assert (band.scale, band.offset, band.nodata) == (*calibration, 0.0)
    assert scene.calibration_source == source
    assert scene.id.startswith("S2B_MSIL2A_20240612T100601_N")


@pytest.mark.parametrize("form", ["json", "txt", "xml"])
@pytest.mark.parametrize("by", ["file", "folder"])
def test_landsat_mtl_resolves_level2_factors(tmp_path, landsat_values, form, by):
    folder = make_landsat(tmp_path, landsat_values, forms=(form,))
    product = folder if by == "folder" else folder / f"{LANDSAT_ID}_MTL.{form}"
    scene = vegidx_cli.resolve_product(product)
    assert (scene.kind, scene.mission, scene.id) == ("landsat-mtl", "landsat", LANDSAT_ID)
    assert scene.red.file == str(folder / f"{LANDSAT_ID}_SR_B4.TIF")
    assert scene.nir.file == str(folder / f"{LANDSAT_ID}_SR_B5.TIF")
    # LEVEL2_SURFACE_REFLECTANCE_PARAMETERS, not the LEVEL1 factors of the same names.
    assert (scene.red.scale, scene.red.offset) == (2.75e-05, -0.2)
    assert (scene.nir.scale, scene.nir.offset) == (2.75e-05, -0.19)
    assert scene.calibration_source == "MTL LEVEL2_SURFACE_REFLECTANCE_PARAMETERS"
    assert scene.cloud_mask.file == str(folder / f"{LANDSAT_ID}_QA_PIXEL.TIF")
    assert scene.cloud_mask.rule == "QA_PIXEL bits 0,1,2,3,4"
    assert (scene.cloud_mask.kind, scene.cloud_mask.undilated) == ("bits", (0,))
    assert scene.suspect_red_range is None
    assert (scene.red.nodata, scene.nir.nodata) == (0.0, 0.0)


def test_landsat_tm_reads_bands_3_and_4(tmp_path, landsat_values):
    folder = make_landsat(tmp_path, landsat_values, sensor="TM", spacecraft="LANDSAT_5")
    scene = vegidx_cli.resolve_product(folder)
    assert scene.red.file.endswith("_SR_B3.TIF") and scene.nir.file.endswith("_SR_B4.TIF")
    assert (scene.nir.scale, scene.nir.offset) == (2.75e-05, -0.19)


@pytest.mark.parametrize("keep, source, nir_offset", [
    (("MTL.json", "MTL.txt", "MTL.xml"), "MTL LEVEL2_SURFACE_REFLECTANCE_PARAMETERS", -0.19),
    (("MTL.txt",), "MTL LEVEL2_SURFACE_REFLECTANCE_PARAMETERS", -0.19),
    ((), "Landsat Collection 2 Level-2 rule", -0.2),
])
def test_usgs_landsat_item_takes_calibration_from_its_mtl(tmp_path, landsat_values, keep,
                                                          source, nir_offset):
    folder = make_landsat(tmp_path, landsat_values, forms=("json", "txt", "xml"))
    item = usgs_item()
    for key in ("MTL.json", "MTL.txt", "MTL.xml"):
        if key not in keep:
            del item["assets"][key]
    scene = vegidx_cli.resolve_product(save_item(folder, item))
    assert (scene.mission, scene.calibration_source) == ("landsat", source)
    assert scene.red.file == str(folder / f"{LANDSAT_ID}_SR_B4.TIF")
    assert scene.nir.file == str(folder / f"{LANDSAT_ID}_SR_B5.TIF")
    assert (scene.red.scale, scene.red.offset) == (2.75e-05, -0.2)
    assert scene.nir.offset == nir_offset


@pytest.mark.parametrize("change, message", [
    (lambda item: (item["assets"].pop("nir"), item["assets"].pop("nir-jp2")),
     "no nir (common name 'nir' or asset nir / B08) asset"),
    (lambda item: (item["assets"].pop("red"), item["assets"].pop("red-jp2")),
     "no red (common name 'red' or asset red / B04) asset"),
    (lambda item: item["assets"].pop("scl"), "no SCL asset (scl/SCL) for the cloud mask"),
    (lambda item: (item["properties"].clear(), item.pop("collection"),
                   [item["assets"].pop(key) for key in ("scl",)]),
     "neither Sentinel-2 nor Landsat"),
    (lambda item: item.update(properties=None), '"properties" is null, not an object'),
    (lambda item: item["assets"].update(red="B04.tif"),
     "asset 'red' is a string, not an object"),
    (lambda item: item.update(assets=[{"href": "B04.tif"}]), '"assets" is an array'),
])
def test_incomplete_items_are_value_errors(tmp_path, s2_cogs, change, message):
    item = earth_search_item()
    change(item)
    path = save_item(s2_cogs, item)
    with pytest.raises(ValueError, match=re.escape(message)):
        vegidx_cli.resolve_product(path)
    result = run_cli("ndvi", path, s2_cogs / "out.tif")
    assert result.returncode == 2, result.stderr
    assert message in result.stderr and result.stderr.count("\n") == 1
    assert not (s2_cogs / "out.tif").exists()


def test_no_baseline_and_no_scale_is_a_value_error(tmp_path, s2_cogs):
    item = planetary_item()
    del item["properties"]["s2:processing_baseline"]
    with pytest.raises(ValueError, match="cannot tell the calibration"):
        vegidx_cli.resolve_product(save_item(s2_cogs, item))


@pytest.mark.parametrize("content", [b"II*\x00 not a product", b"{\"type\": \"Polygon\"}",
                                     b"<kml/>", b"just text"])
def test_what_is_not_a_product(tmp_path, content):
    (tmp_path / "thing.json").write_bytes(content)
    with pytest.raises(ValueError, match="is not a product"):
        vegidx_cli.resolve_product(tmp_path / "thing.json")


def test_mask_options_resolve(tmp_path, s2_cogs):
    path = save_item(s2_cogs, earth_search_item())
    scene = vegidx_cli.resolve_product(path, mask_classes=[3, 9], mask_dilate=2)
    assert scene.cloud_mask.rule == "SCL classes 3,9, dilated by 2"
    assert scene.cloud_mask.undilated == ()
    mask = scene.engine_mask()
    assert (mask.kind, mask.values, mask.dilate) == ("classes", (3, 9), 2)
    assert mask.description == dict(scene.metadata())["CLOUD_MASK"]
    assert vegidx_cli.resolve_product(path, cloud_mask=False).cloud_mask is None
    with pytest.raises(ValueError, match="qa_bits applies to Landsat"):
        vegidx_cli.resolve_product(path, qa_bits=[3])


# ----------------------------------------------------------- end to end --
# These need the engine's side of per-band calibration, product nodata, the
# cloud mask and the provenance metadata.

def s2_product(kind, tmp_path, s2_cogs, s2_values):
    if kind == "earth-search":
        return save_item(s2_cogs, earth_search_item()), S2_RULE
    if kind == "planetary":
        return save_item(s2_cogs, planetary_item("03.01")), S2_OLD
    if kind == "stac-1.1":
        return save_item(s2_cogs, stac11_item()), S2_RULE
    if gdal.GetDriverByName("JP2OpenJPEG") is None:
        pytest.skip("GDAL has no JP2OpenJPEG driver")
    return str(make_safe(tmp_path, s2_values, "05.10")), S2_RULE


@pytest.mark.parametrize("kind", ["earth-search", "planetary", "stac-1.1", "safe"])
def test_sentinel2_products_exact(tmp_path, s2_cogs, s2_values, kind):
    product, calibration = s2_product(kind, tmp_path, s2_cogs, s2_values)
    red, nir, _, _ = s2_values
    output = tmp_path / "ndvi.tif"
    scene = vegidx_cli.ndvi_product(product, output, verbose=False, chunk_size=5)
    assert_ndvi(read_band(output), expected(red, nir, calibration, calibration,
                                            s2_invalid(s2_values)))
    metadata = output_metadata(output)
    for key, value in scene.metadata():
        assert metadata[key] == value
    assert metadata["CLOUD_MASK"].startswith("SCL classes 0,1,3,8,9,10 (")
    # Masked by the cloud mask, or by the cloud mask and nodata together.
    red_nir_nodata = ((red == 0) | (nir == 0))
    fractions = [(s2_invalid(s2_values) & ~red_nir_nodata).mean(), s2_invalid(s2_values).mean()]
    assert min(abs(float(metadata["MASKED_FRACTION"]) - value) for value in fractions) < 1e-4


def test_landsat_product_exact_with_per_band_calibration(tmp_path, landsat_values):
    folder = make_landsat(tmp_path, landsat_values)
    red, nir, _, _ = landsat_values
    output = tmp_path / "ndvi.tif"
    vegidx_cli.ndvi_product(folder, output, verbose=False, chunk_size=7)
    assert_ndvi(read_band(output), expected(red, nir, (2.75e-05, -0.2), (2.75e-05, -0.19),
                                            landsat_invalid(landsat_values)))
    metadata = output_metadata(output)
    assert metadata["CALIBRATION_SOURCE"] == "MTL LEVEL2_SURFACE_REFLECTANCE_PARAMETERS"
    assert (metadata["RED_OFFSET"], metadata["NIR_OFFSET"]) == ("-0.2", "-0.19")


@pytest.mark.parametrize("options, classes", [
    ({"mask_classes": [9]}, (9,)),
    ({"cloud_mask": False}, ()),
])
def test_mask_classes_and_no_cloud_mask(tmp_path, s2_cogs, s2_values, options, classes):
    red, nir, _, _ = s2_values
    output = tmp_path / "ndvi.tif"
    vegidx_cli.ndvi_product(save_item(s2_cogs, earth_search_item()), output, verbose=False,
                            **options)
    # Nodata gives NaN either way.
    assert_ndvi(read_band(output), expected(red, nir, S2_RULE, S2_RULE,
                                            s2_invalid(s2_values, classes)))


def test_qa_bits_choose_the_landsat_mask(tmp_path, landsat_values):
    red, nir, _, _ = landsat_values
    output = tmp_path / "ndvi.tif"
    vegidx_cli.ndvi_product(make_landsat(tmp_path, landsat_values), output, verbose=False,
                            qa_bits=[3, 7])
    assert_ndvi(read_band(output), expected(red, nir, (2.75e-05, -0.2), (2.75e-05, -0.19),
                                            landsat_invalid(landsat_values, (3, 7))))


def test_mask_dilation_grows_clouds_not_nodata(tmp_path, s2_cogs, s2_values):
    product = save_item(s2_cogs, earth_search_item())
    plain, grown = tmp_path / "plain.tif", tmp_path / "grown.tif"
    vegidx_cli.ndvi_product(product, plain, verbose=False)
    vegidx_cli.ndvi_product(product, grown, verbose=False, mask_dilate=2)
    plain_nan, grown_nan = np.isnan(read_band(plain)), np.isnan(read_band(grown))
    assert (plain_nan <= grown_nan).all() and grown_nan.sum() > plain_nan.sum()
    # The cloud at SCL (3, 4..5) is 10 m rows 6..7, columns 8..11: its
    # neighbours two pixels out are masked now.
    assert grown_nan[5, 9] and grown_nan[8, 10] and grown_nan[6, 7]
    # The no-data corner (10 m rows and columns 0..1) is not dilated: pixels
    # far from any cloud next to it stay valid.
    assert not grown_nan[2, 2] and not grown_nan[0, 3]
    assert "dilated by 2" in output_metadata(grown)["CLOUD_MASK"]


def test_plausibility_warning_and_strict_calibration(tmp_path, s2_values):
    """Red DNs mostly below 1000 with an offset of -0.1 (data that already
    hold the offset, say): a warning with figures, or with strict
    calibration an error and no output."""
    red, nir, b8a, scl = s2_values
    folder = tmp_path / "low"
    write_band(folder / "B04.tif", (red // 4).astype(np.uint16), S2_GEOTRANSFORM)
    write_band(folder / "B08.tif", nir, S2_GEOTRANSFORM)
    write_band(folder / "SCL.tif", scl, SCL_GEOTRANSFORM)
    item = earth_search_item()
    del item["assets"]["nir08"]
    product = save_item(folder, item)
    with pytest.warns(RuntimeWarning, match=r"\d"):
        vegidx_cli.ndvi_product(product, tmp_path / "warned.tif", verbose=False)
    assert (tmp_path / "warned.tif").exists()
    with pytest.raises((ValueError, RuntimeError)):
        vegidx_cli.ndvi_product(product, tmp_path / "strict.tif", verbose=False,
                                strict_calibration=True)
    assert not (tmp_path / "strict.tif").exists()


def test_unreadable_scl_fails_without_output(tmp_path, s2_cogs):
    (s2_cogs / "SCL.tif").write_bytes(b"II*\x00 broken")
    result = run_cli("ndvi", save_item(s2_cogs, earth_search_item()), s2_cogs / "out.tif")
    assert result.returncode == 1, result.stderr
    assert "SCL.tif" in result.stderr and result.stderr.count("\n") == 1
    assert not (s2_cogs / "out.tif").exists()


# ----------------------------------------------------------- command line --

def test_cli_ndvi_and_info(tmp_path, s2_cogs):
    product = save_item(s2_cogs, earth_search_item())
    result = run_cli("info", product)
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(None, 1) for line in result.stdout.splitlines())
    assert lines["CALIBRATION_SOURCE"] == "item raster:bands"
    assert lines["RED_FILE"] == str(s2_cogs / "B04.tif")
    assert lines["CLOUD_MASK"].startswith("SCL classes 0,1,3,8,9,10 (")
    assert lines["SUSPECT_RED"] == "1..999"
    result = run_cli("info", product, "--json", "--mask-dilate", "1", "--scale", "0.0002")
    data = json.loads(result.stdout)
    assert data["red"]["scale"] == 0.0002 and data["red"]["offset"] == 0.0
    assert data["calibration_source"] == "explicit"
    assert data["cloud_mask"]["rule"] == "SCL classes 0,1,3,8,9,10, dilated by 1"
    result = run_cli("ndvi", product, tmp_path / "out.tif", "--quiet", "--type", "Int16")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    dataset = gdal.Open(str(tmp_path / "out.tif"))
    assert dataset.GetRasterBand(1).DataType == gdal.GDT_Int16


@pytest.mark.parametrize("arguments, message", [
    (("ndvi", "{tif}", "{out}", "--red", "1", "--nir", "1", "--mask-classes", "3"),
     "--mask-classes applies to products only"),
    (("ndvi", "{item}", "{out}", "--mask-classes", "3,x"),
     "not a comma-separated list of whole numbers"),
    (("ndvi", "{item}", "{out}", "--band-scale-offset"),
     "--band-scale-offset does not apply to a product"),
    (("ndvi", "{item}", "{out}", "--mask-dilate", "-1"), "not 0 or more"),
    (("ndvi", "{item}", "{out}", "--qa-bits", "3"), "qa_bits applies to Landsat"),
    (("ndvi", "{tif}", "{out}"), "the following arguments are required: --red, --nir"),
    (("ndvi-batch", "{tif}", "--out-dir", "{out}"), "INPUT files need --red and --nir"),
])
def test_cli_usage_errors(tmp_path, s2_cogs, arguments, message):
    names = {"tif": s2_cogs / "B04.tif", "out": tmp_path / "out.tif",
             "item": save_item(s2_cogs, earth_search_item())}
    result = run_cli(*(argument.format(**names) for argument in arguments))
    assert result.returncode == 2, result.stderr
    assert message in result.stderr and result.stderr.count("\n") == 1, result.stderr


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_item_url_that_cannot_be_fetched(tmp_path):
    url = f"http://127.0.0.1:{closed_port()}/items/S2.json"
    with pytest.raises(OSError, match=f"cannot fetch {url}"):
        vegidx_cli.resolve_product(url, timeout=5)
    result = run_cli("ndvi", url, tmp_path / "out.tif")
    assert result.returncode == 1 and f"cannot fetch {url}" in result.stderr


def test_remote_hrefs_go_to_gdal_network_names(tmp_path):
    item = earth_search_item()
    item["assets"]["red"]["href"] = "s3://sentinel-cogs/tiles/33/U/UP/B04.tif"
    item["assets"]["nir"]["href"] = "https://example.com/tiles/B08.tif"
    item["assets"]["scl"]["href"] = "SCL.tif"
    scene = vegidx_cli.resolve_product(item)
    assert scene.red.file == "/vsis3/sentinel-cogs/tiles/33/U/UP/B04.tif"
    assert scene.nir.file == "/vsicurl/https://example.com/tiles/B08.tif"
    assert scene.red.href == "s3://sentinel-cogs/tiles/33/U/UP/B04.tif"
    # Relative hrefs of an item read by URL resolve against the URL.
    from vegidx_cli.products import _join
    assert _join("https://host/a/b/item.json", "../B04.tif") == "https://host/a/B04.tif"
    assert _join("s3://bucket/a/item.json", "./B04.tif") == "s3://bucket/a/B04.tif"


# ---------------------------------------------------------------- batches --

def test_item_collection_batch_one_bad_item_fails_alone(tmp_path, s2_cogs, s2_values):
    pytest.importorskip("dask.distributed")
    red, nir, _, _ = s2_values
    good = earth_search_item()
    other = earth_search_item()
    other["id"] = "S2B_33UUP_20240615_0_L2A"
    bad = earth_search_item()
    bad["id"] = "S2B_33UUP_20240618_0_L2A"
    del bad["assets"]["nir"], bad["assets"]["nir-jp2"]
    collection = {"type": "FeatureCollection", "features": [good, bad, other]}
    path = save_item(s2_cogs, collection, "search.json")
    result = run_cli("ndvi-batch", path, "--out-dir", tmp_path / "out", "--workers", "1")
    assert result.returncode == 1, result.stderr
    assert f"FAILED {path}#S2B_33UUP_20240618_0_L2A: ValueError: " in result.stdout
    assert "no nir" in result.stdout
    assert "3 scenes: 2 done, 1 failed" in result.stdout
    for name in (good["id"], other["id"]):
        assert_ndvi(read_band(tmp_path / "out" / f"{name}_ndvi.tif"),
                    expected(red, nir, S2_RULE, S2_RULE, s2_invalid(s2_values)))
    assert not (tmp_path / "out" / f"{bad['id']}_ndvi.tif").exists()


def test_batch_jobs_name_outputs_by_id(tmp_path, s2_cogs, landsat_values):
    from vegidx_cli.batch import batch_jobs
    landsat = make_landsat(tmp_path / "ls", landsat_values)
    item = save_item(s2_cogs, earth_search_item())
    jobs = batch_jobs([item, landsat, tmp_path / "missing.json"], str(tmp_path / "out"))
    assert [os.path.basename(output) for _, output, _, _ in jobs] == [
        f"{S2_ID}_ndvi.tif", f"{LANDSAT_ID}_ndvi.tif", "missing_ndvi.tif"]
    with pytest.raises(ValueError, match="would both write"):
        batch_jobs([item, item], str(tmp_path / "out"))


# ------------------------------------------------------------- over HTTP --

def serve_s2(http_server, s2_cogs, item):
    for name in ("B04.tif", "B08.tif", "B8A.tif", "SCL.tif"):
        target = http_server.root / "collections" / "s2" / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes((s2_cogs / name).read_bytes())
    (http_server.root / "collections" / "s2" / "items").mkdir(exist_ok=True)
    for asset in item["assets"].values():
        asset["href"] = "../" + asset["href"]        # relative to the item's URL
    (http_server.root / "collections" / "s2" / "items" / "item.json").write_text(
        json.dumps(item))
    return http_server.url("collections/s2/items/item.json")


def test_item_and_cogs_over_http(tmp_path, http_server, s2_cogs):
    url = serve_s2(http_server, s2_cogs, earth_search_item())
    scene = vegidx_cli.resolve_product(url)
    assert scene.red.href == http_server.url("collections/s2/B04.tif")
    assert scene.red.file == "/vsicurl/" + http_server.url("collections/s2/B04.tif")
    assert scene.cloud_mask.file == "/vsicurl/" + http_server.url("collections/s2/SCL.tif")
    remote, local = tmp_path / "remote.tif", tmp_path / "local.tif"
    result = run_cli("ndvi", url, remote, "--quiet")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    vegidx_cli.ndvi_product(save_item(s2_cogs, earth_search_item()), local, verbose=False)
    assert_bits_equal(read_band(remote), read_band(local))
    assert output_metadata(remote)["SOURCE"] == url
    # The bands were read with ranged requests; the B8A trap never.
    assert http_server.count("GET", "/collections/s2/B04.tif") >= 1
    assert http_server.count(None, "/collections/s2/B8A.tif") == 0


def test_item_url_404_names_url_and_status(tmp_path, http_server):
    from http_server import Fault
    http_server.faults["/items/gone.json"] = Fault(status=404)
    url = http_server.url("items/gone.json")
    with pytest.raises(OSError, match=re.escape(f"cannot fetch {url}: HTTP 404")):
        vegidx_cli.resolve_product(url)
    result = run_cli("ndvi", url, tmp_path / "out.tif")
    assert result.returncode == 1
    assert f"cannot fetch {url}: HTTP 404" in result.stderr and result.stderr.count("\n") == 1
    result = run_cli("info", url)
    assert result.returncode == 1 and "HTTP 404" in result.stderr


def test_landsat_item_with_mtl_over_http(tmp_path, http_server, landsat_values):
    """USGS's form over HTTP: the calibration comes from the linked MTL.json,
    fetched by URL."""
    folder = make_landsat(http_server.root, landsat_values)
    url = http_server.url("item.json")
    save_item(folder, usgs_item())
    scene = vegidx_cli.resolve_product(url)
    assert scene.calibration_source == "MTL LEVEL2_SURFACE_REFLECTANCE_PARAMETERS"
    assert scene.nir.offset == -0.19
    assert http_server.count("GET", f"/{LANDSAT_ID}_MTL.json") == 1


def test_api_is_typed(tmp_path):
    (tmp_path / "snippet.py").write_text(textwrap.dedent("""\
        import pathlib
        from vegidx_cli import ProductScene, ndvi_product, resolve_product

        scene: ProductScene = resolve_product("item.json", mask_classes=[3, 9], mask_dilate=2)
        source: str = scene.calibration_source
        offset: float = scene.red.offset
        ndvi_product(pathlib.Path("S2.SAFE"), "ndvi.tif", scale=1e-4, offset=-0.1,
                     qa_bits=(3, 4), cloud_mask=False, strict_calibration=True,
                     data_type="Int16", format="COG")
        ndvi_product("item.json", "ndvi.tif", mask_dilate="2")
        """))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
         str(tmp_path / "cache"), "--no-error-summary", "snippet.py"],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)
    # Only the last call is wrong: mask_dilate is an int.
    assert result.stdout.splitlines() == [
        'snippet.py:10: error: Argument "mask_dilate" to "ndvi_product" has incompatible type '
        '"str"; expected "int"  [arg-type]'], result.stdout + result.stderr


@pytest.mark.parametrize("baseline, calibration, source", [
    ("05.10", S2_RULE, "MTD_MSIL2A.xml BOA_ADD_OFFSET"),
    ("03.01", S2_OLD, "MTD_MSIL2A.xml BOA_QUANTIFICATION_VALUE"),
])
def test_item_linking_only_its_mtd(tmp_path, s2_cogs, baseline, calibration, source):
    """An item with neither raster:bands nor a baseline, but its
    MTD_MSIL2A.xml as an asset: the calibration and baseline come from it."""
    (s2_cogs / "MTD_MSIL2A.xml").write_text(mtd_xml(baseline, offsets=baseline >= "04.00"))
    item = planetary_item()
    del item["properties"]["s2:processing_baseline"]
    item["assets"]["product-metadata"] = {"href": "./MTD_MSIL2A.xml",
                                          "type": "application/xml"}
    scene = vegidx_cli.resolve_product(save_item(s2_cogs, item))
    assert (scene.calibration_source, scene.processing_baseline) == (source, baseline)
    for band in (scene.red, scene.nir):
        assert (band.scale, band.offset) == calibration


def test_s3_hrefs_read_through_gdal(tmp_path, http_server, s2_cogs):
    """s3:// hrefs go to GDAL's /vsis3/ (here a local server speaking S3's
    path-style API), the item itself being a local file."""
    bucket = http_server.root / "sentinel-cogs" / "33UUP"
    bucket.mkdir(parents=True)
    item = earth_search_item()
    for key in ("red", "nir", "scl"):
        name = item["assets"][key]["href"]
        (bucket / name).write_bytes((s2_cogs / name).read_bytes())
        item["assets"][key]["href"] = f"s3://sentinel-cogs/33UUP/{name}"
    product = save_item(tmp_path, item)
    result = run_cli("ndvi", product, tmp_path / "remote.tif", "--quiet",
                     env=http_server.s3_env())
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    vegidx_cli.ndvi_product(save_item(s2_cogs, earth_search_item()), tmp_path / "local.tif",
                            verbose=False)
    assert_bits_equal(read_band(tmp_path / "remote.tif"), read_band(tmp_path / "local.tif"))
    assert http_server.count("GET", "/sentinel-cogs/33UUP/B04.tif") >= 1


def test_bench_smoke(tmp_path):
    bench = os.path.join(os.path.dirname(__file__), "..", "bench", "products.py")
    result = subprocess.run([sys.executable, bench, "--size", "256", "--runs", "1",
                             "--work-dir", str(tmp_path)],
                            capture_output=True, text=True, timeout=300,
                            env={**os.environ, "VEGIDX_DEVICE": "cpu"})
    assert result.returncode == 0, result.stdout + result.stderr
    assert "product, --mask-dilate 2" in result.stdout and "Goal:" in result.stdout


def test_linked_mtd_on_s3_read_through_vegidx(tmp_path, http_server, s2_cogs, monkeypatch):
    """A metadata document on object storage is read through vegidx's own
    GDAL (no GDAL bindings needed), and a missing one names the href."""
    bucket = http_server.root / "products"
    bucket.mkdir()
    (bucket / "MTD_MSIL2A.xml").write_text(mtd_xml("05.10", offsets=True))
    for name, value in http_server.s3_env().items():
        monkeypatch.setenv(name, value)
    item = planetary_item()
    del item["properties"]["s2:processing_baseline"]
    item["assets"]["product-metadata"] = {"href": "s3://products/MTD_MSIL2A.xml",
                                          "type": "application/xml"}
    scene = vegidx_cli.resolve_product(save_item(s2_cogs, item))
    assert (scene.calibration_source, scene.processing_baseline) == (
        "MTD_MSIL2A.xml BOA_ADD_OFFSET", "05.10")
    item["assets"]["product-metadata"]["href"] = "s3://products/missing.xml"
    with pytest.raises(OSError, match="s3://products/missing.xml"):
        vegidx_cli.resolve_product(save_item(s2_cogs, item))


# ------------------------------------------------------ what tells what --

def l1_mtl():
    """A Level-1 MTL: top-of-atmosphere bands B4/B5, no Level-2 factors."""
    document, _, _ = mtl()
    contents = document["LANDSAT_METADATA_FILE"]["PRODUCT_CONTENTS"]
    contents["PROCESSING_LEVEL"] = "L1TP"
    contents["LANDSAT_PRODUCT_ID"] = LANDSAT_ID.replace("L2SP", "L1TP")
    for n in range(1, 8):
        contents[f"FILE_NAME_BAND_{n}"] = f"{contents['LANDSAT_PRODUCT_ID']}_B{n}.TIF"
    del document["LANDSAT_METADATA_FILE"]["LEVEL2_SURFACE_REFLECTANCE_PARAMETERS"]
    return document


def l1_item():
    item = usgs_item()
    item["collection"] = "landsat-c2-l1"
    item["id"] = LANDSAT_ID.replace("L2SP", "L1TP")
    for key in ("MTL.txt", "MTL.json", "MTL.xml"):
        del item["assets"][key]
    for key, band in (("red", "B4"), ("nir08", "B5")):
        item["assets"][key]["href"] = f"./{item['id']}_{band}.TIF"
        item["assets"][key]["eo:bands"][0]["name"] = band
    return item


def hls_item():
    """Harmonized Landsat Sentinel: scaled by 0.0001, no offset, and no
    raster:bands to say so."""
    return {"type": "Feature", "id": "HLS.L30.T33UUP.2024163T100601.v2.0",
            "collection": "HLSL30_2.0", "properties": {"platform": "landsat-8"},
            "assets": {"B04": {"href": "B04.tif", "eo:bands": eo("B04", "red")},
                       "B05": {"href": "B05.tif", "eo:bands": eo("B05", "nir08")},
                       "Fmask": {"href": "Fmask.tif"}}}


def level2_without_factors():
    document, _, _ = mtl()
    del document["LANDSAT_METADATA_FILE"]["LEVEL2_SURFACE_REFLECTANCE_PARAMETERS"]
    return document


@pytest.mark.parametrize("name, document, rule", [
    ("L1TP_MTL.json", l1_mtl(), False),
    ("l1.json", l1_item(), False),
    ("hls.json", hls_item(), False),
    ("L2SP_MTL.json", level2_without_factors(), True),
])
def test_landsat_level2_rule_only_for_level2_data(tmp_path, name, document, rule):
    path = tmp_path / name
    path.write_text(json.dumps(document))
    if rule:
        scene = vegidx_cli.resolve_product(path, cloud_mask=False)
        assert (scene.red.scale, scene.red.offset, scene.calibration_source) == (
            2.75e-05, -0.2, "Landsat Collection 2 Level-2 rule")
        return
    with pytest.raises(ValueError, match="cannot tell the calibration.*--scale and --offset"):
        vegidx_cli.resolve_product(path, cloud_mask=False)
    scene = vegidx_cli.resolve_product(path, cloud_mask=False, scale=2e-5, offset=-0.1)
    assert (scene.red.scale, scene.red.offset) == (2e-5, -0.1)
    result = run_cli("ndvi", path, tmp_path / "out.tif", "--no-cloud-mask")
    assert result.returncode == 2 and "--scale and --offset" in result.stderr, result.stderr


@pytest.mark.parametrize("applied, offset, source", [
    (False, -0.1, "MTD_MSIL2A.xml BOA_ADD_OFFSET"),
    (True, 0.0, "MTD_MSIL2A.xml BOA_QUANTIFICATION_VALUE, BOA offset already applied "
                "(earthsearch:boa_offset_applied)"),
])
def test_boa_offset_applied_wins_over_a_linked_mtd(tmp_path, s2_cogs, applied, offset, source):
    (s2_cogs / "MTD_MSIL2A.xml").write_text(mtd_xml("05.10", offsets=True))
    item = earth_search_item(with_raster=False, boa_offset_applied=applied)
    item["assets"]["product_metadata"] = {"href": "MTD_MSIL2A.xml"}
    scene = vegidx_cli.resolve_product(save_item(s2_cogs, item))
    for band in (scene.red, scene.nir):
        assert (band.scale, band.offset) == (0.0001, offset)
    assert scene.calibration_source == source


def test_linked_mtd_on_s3_read_under_the_given_config(tmp_path, http_server, s2_cogs,
                                                      monkeypatch):
    """--config (and `config`) reach the reads of a product's documents: here
    the environment points GDAL's S3 at a closed port, the config at the
    server."""
    (http_server.root / "products").mkdir()
    (http_server.root / "products" / "MTD_MSIL2A.xml").write_text(mtd_xml("05.10"))
    environment = {**http_server.s3_env(), "AWS_S3_ENDPOINT": f"127.0.0.1:{closed_port()}"}
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    item = planetary_item()
    del item["properties"]["s2:processing_baseline"]
    item["assets"]["product-metadata"] = {"href": "s3://products/MTD_MSIL2A.xml"}
    path = save_item(s2_cogs, item)
    endpoint = ("AWS_S3_ENDPOINT", http_server.s3_env()["AWS_S3_ENDPOINT"])
    with pytest.raises(OSError, match="s3://products/MTD_MSIL2A.xml"):
        vegidx_cli.resolve_product(path)
    scene = vegidx_cli.resolve_product(path, config=[endpoint])
    assert scene.calibration_source == "MTD_MSIL2A.xml BOA_ADD_OFFSET"
    result = run_cli("info", path, "--config", "=".join(endpoint), env=environment)
    assert result.returncode == 0, result.stderr
    assert "MTD_MSIL2A.xml BOA_ADD_OFFSET" in result.stdout
    result = run_cli("ndvi", path, tmp_path / "out.tif", "--quiet", "--config",
                     "=".join(endpoint), env=environment)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr


@pytest.mark.parametrize("location, href, joined", [
    ("https://host/a/b/item.json", "/x/B04.tif", "https://host/x/B04.tif"),
    ("https://host/a/b/item.json", "../B04.tif", "https://host/a/B04.tif"),
    ("https://host/a/item.json", "s3://other/B04.tif", "s3://other/B04.tif"),
    ("s3://bucket/a/item.json", "/x/B04.tif", "s3://bucket/x/B04.tif"),
    ("s3://bucket/a/item.json", "../../../x/B04.tif", "s3://bucket/x/B04.tif"),
    ("s3://bucket/a/item.json", "./B04.tif", "s3://bucket/a/B04.tif"),
    ("gs://bucket/item.json", "B04.tif", "gs://bucket/B04.tif"),
    ("/data/a/item.json", "/elsewhere/B04.tif", "/elsewhere/B04.tif"),
    ("/data/a/item.json", "../B04.tif", "/data/B04.tif"),
])
def test_hrefs_resolve_against_their_location(location, href, joined):
    from vegidx_cli.products import _join
    assert _join(location, href) == joined


@pytest.fixture
def redirector(http_server):
    """A second local server answering every GET with a 302 to the same
    path on `http_server`; its base URL."""
    import http.server
    import threading

    class Redirect(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(302)
            self.send_header("Location", http_server.url(self.path))
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirect)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()
    thread.join(timeout=10)


def test_item_hrefs_resolve_against_the_url_after_redirects(http_server, s2_cogs, redirector):
    serve_s2(http_server, s2_cogs, earth_search_item())
    scene = vegidx_cli.resolve_product(redirector + "collections/s2/items/item.json")
    assert scene.red.href == http_server.url("collections/s2/B04.tif")
    assert scene.cloud_mask.href == http_server.url("collections/s2/SCL.tif")


def test_an_item_body_cut_short_is_an_oserror_naming_the_url(tmp_path, http_server):
    from http_server import Fault
    (http_server.root / "item.json").write_text(json.dumps(earth_search_item()))
    http_server.faults["/item.json"] = Fault(drop_at=100)
    url = http_server.url("item.json")
    with pytest.raises(OSError, match=re.escape(f"cannot fetch {url}: IncompleteRead")):
        vegidx_cli.resolve_product(url)
    result = run_cli("info", url)
    assert result.returncode == 1 and f"cannot fetch {url}" in result.stderr, result.stderr


def test_items_given_as_objects_resolve_where_the_batch_was_made(tmp_path, s2_cogs,
                                                                 monkeypatch):
    """A batch's dict items and ItemReferences with a relative location keep
    the folder of the client: a worker runs elsewhere."""
    from vegidx_cli.batch import batch_jobs
    from vegidx_cli.products import ItemReference, resolve_with
    monkeypatch.chdir(s2_cogs)
    other = earth_search_item()
    other["id"] = "other"
    reference = ItemReference(other, "item.json", "reference")
    jobs = batch_jobs([earth_search_item(), reference], str(tmp_path / "out"))
    elsewhere = tmp_path / "worker"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    for _, _, _, (product, _, options) in jobs:
        scene = resolve_with(product, options)
        assert scene.red.file == str(s2_cogs / "B04.tif")


def test_batch_output_names_stay_in_the_output_folder(tmp_path, s2_cogs):
    from vegidx_cli.batch import batch_jobs
    ids = ["a/b", "../../escape", "..", ".hidden", "/abs"]
    items = []
    for name in ids:
        item = earth_search_item()
        item["id"] = name
        items.append(item)
    collection = earth_search_item()
    collection["id"] = "../../from-collection"
    path = save_item(s2_cogs, {"type": "FeatureCollection", "features": [collection]}, "c.json")
    out = tmp_path / "out"
    jobs = batch_jobs([*items, path], str(out))
    names = [os.path.basename(output) for _, output, _, _ in jobs]
    assert all(os.path.dirname(output) == str(out) for _, output, _, _ in jobs)
    assert not any(name.startswith(".") for name in names), names
    assert len(set(names)) == len(names), names


def test_no_listing_beside_an_mtl_on_gdal_file_systems(landsat_values):
    document, _, _ = mtl()
    del document["LANDSAT_METADATA_FILE"]["PRODUCT_CONTENTS"]["FILE_NAME_QUALITY_L1_PIXEL"]
    name = f"/vsimem/landsat/{LANDSAT_ID}_MTL.json"
    gdal.FileFromMemBuffer(name, json.dumps(document).encode())
    try:
        scene = vegidx_cli.resolve_product(name, cloud_mask=False)
        assert scene.red.file == f"/vsimem/landsat/{LANDSAT_ID}_SR_B4.TIF"
        with pytest.raises(ValueError, match="no QA_PIXEL asset"):
            vegidx_cli.resolve_product(name)
    finally:
        gdal.Unlink(name)


@pytest.mark.parametrize("name, content, message", [
    ("missing.json", None, "No such file"),
    ("S2B_MSIL2A_missing.SAFE", None, "No such file"),
    (f"{LANDSAT_ID}_MTL.txt", None, "No such file"),
    ("broken.json", '{"type": "Feature", ', "not valid JSON"),
    ("item.json", json.dumps({"type": "Feature", "id": "x", "properties": None,
                              "assets": {}}), '"properties" is null'),
])
def test_a_product_that_does_not_load_reports_its_own_error(tmp_path, name, content, message):
    if content is not None:
        (tmp_path / name).write_text(content)
    result = run_cli("ndvi", tmp_path / name, tmp_path / "out.tif")
    assert result.returncode in (1, 2), result.stderr
    assert message in result.stderr and "--red" not in result.stderr, result.stderr


@pytest.mark.parametrize("prefix", ["", "/vsicurl/"])
def test_telling_a_remote_raster_from_a_product_reads_a_few_kib(http_server, prefix):
    from vegidx_cli.products import is_product
    rng = np.random.default_rng(4)
    path = http_server.root / "big.tif"
    gdal.GetDriverByName("GTiff").CreateCopy(str(path), gdal_array_dataset(
        rng.integers(0, 65535, (1024, 1024)).astype(np.uint16)))
    assert path.stat().st_size > 1 << 20
    assert not is_product(prefix + http_server.url("big.tif"))
    assert http_server.body_bytes("/big.tif") <= 64 << 10
    (http_server.root / "item").write_text(json.dumps(earth_search_item()))
    assert is_product(prefix + http_server.url("item"))


def gdal_array_dataset(values):
    memory = gdal.GetDriverByName("MEM").Create("", values.shape[1], values.shape[0], 1,
                                                gdal.GDT_UInt16)
    memory.GetRasterBand(1).WriteArray(values)
    return memory


@pytest.mark.parametrize("keys, chosen", [
    (("SCL_20m",), "SCL_20m"), (("SCL_60m", "SCL_20m"), "SCL_20m"), (("scl_20m",), "scl_20m"),
    (("mask",), "mask"),
])
def test_the_mask_asset_is_found_by_key_pattern_and_band_name(keys, chosen):
    item = earth_search_item()
    scl = item["assets"].pop("scl")
    for key in keys:
        item["assets"][key] = {**scl, "href": f"{key}.tif", "bands": [{"name": "SCL"}]}
    scene = vegidx_cli.resolve_product(item)
    assert scene.cloud_mask.href.endswith(f"/{chosen}.tif")
