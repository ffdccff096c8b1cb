"""A Sentinel-2 L2A SAFE product resolved from its MTD_MSIL2A.xml."""
from __future__ import annotations

import math
import os
import re
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass

from vegidx_cli.products.calibration import (S2_OFFSET_BASELINE, _baseline_key, _band,
                                             _Calibration, _checked, _document_number,
                                             _explicit, _fitting_nodata, _mask_for, _s2_rule,
                                             _suspect)
from vegidx_cli.products.bands import needing
from vegidx_cli.products.documents import _Document, _href, _local_documents, _local_name
from vegidx_cli.products.model import ProductOptions, ProductScene

# The band_id of each band in MTD_MSIL2A.xml: B01 0, B02 1, B03 2, B04 3,
# B05 4, B06 5, B07 6, B08 7, B8A 8, B09 9, B10 10, B11 11, B12 12.
S2_BAND_IDS = {"blue": 1, "green": 2, "red": 3, "rededge1": 4, "nir": 7, "swir16": 11,
               "swir22": 12}

# Each band's file in a SAFE's IMAGE_FILE list (the end of its entry) and its
# pixel size: B02, B03, B04 and B08 at 10 m, B05, B11 and B12 at 20 m.
S2_SAFE_FILES = {"blue": ("_B02_10m", 10.0), "green": ("_B03_10m", 10.0),
                 "red": ("_B04_10m", 10.0), "rededge1": ("_B05_20m", 20.0),
                 "nir": ("_B08_10m", 10.0), "swir16": ("_B11_20m", 20.0),
                 "swir22": ("_B12_20m", 20.0)}


@dataclass
class _Mtd:
    baseline: str | None
    product_id: str | None
    quantification: str | None          # as written; checked where it is used
    offsets: dict[int, str]
    nodata: str | None                  # as written; checked where it is used
    image_files: list[str]


def _mtd(root: ElementTree.Element) -> _Mtd:
    def first(name: str) -> str | None:
        for element in root.iter():
            if _local_name(element.tag) == name and element.text:
                return element.text.strip()
        return None
    offsets: dict[int, str] = {}
    nodata = None
    image_files = []
    for element in root.iter():
        name = _local_name(element.tag)
        if name == "BOA_ADD_OFFSET":
            band_id, value = element.get("band_id"), (element.text or "").strip()
            if band_id is not None and band_id.isdigit() and value:
                offsets[int(band_id)] = value
        elif name == "IMAGE_FILE" and element.text:
            image_files.append(element.text.strip())
        elif name == "Special_Values":
            fields = {_local_name(child.tag): (child.text or "").strip() for child in element}
            if fields.get("SPECIAL_VALUE_TEXT") == "NODATA":
                nodata = fields.get("SPECIAL_VALUE_INDEX")
    uri = first("PRODUCT_URI")
    return _Mtd(baseline=first("PROCESSING_BASELINE"),
                product_id=None if uri is None else re.sub(r"\.SAFE$", "", uri),
                quantification=first("BOA_QUANTIFICATION_VALUE"),
                offsets=offsets, nodata=nodata, image_files=image_files)


def _mtd_calibration(mtd: _Mtd, role: str, where: str) -> _Calibration | None:
    """Calibration from MTD_MSIL2A.xml: the band's BOA_ADD_OFFSET, or (before
    baseline 04.00, which has none) the quantification alone. Values that
    are not numbers are errors naming the field."""
    if mtd.quantification is None:
        return None
    where = f"{where}: MTD_MSIL2A.xml"
    quantification = _document_number(mtd.quantification, where, "BOA_QUANTIFICATION_VALUE")
    if not math.isfinite(quantification) or quantification <= 0:
        raise ValueError(f"{where}: BOA_QUANTIFICATION_VALUE {mtd.quantification!r} is not a "
                         "number above 0")
    scale = 1.0 / quantification
    band_id = S2_BAND_IDS[role]
    fields = f"BOA_QUANTIFICATION_VALUE {mtd.quantification}"
    if band_id in mtd.offsets:
        field = f"BOA_ADD_OFFSET band_id {band_id}"
        offset = _document_number(mtd.offsets[band_id], where, field)
        return _Calibration(scale, offset / quantification, "MTD_MSIL2A.xml BOA_ADD_OFFSET",
                            f"{fields} and {field} {mtd.offsets[band_id]}")
    key = None if mtd.baseline is None else _baseline_key(mtd.baseline)
    if key is not None and key < S2_OFFSET_BASELINE:
        return _Calibration(scale, 0.0, "MTD_MSIL2A.xml BOA_QUANTIFICATION_VALUE", fields)
    return None


def _image_file(mtd: _Mtd, suffix: str, what: str, where: str, required: bool = True,
                note: str = "") -> str | None:
    for entry in mtd.image_files:
        if entry.endswith(suffix):
            return entry
    if required:
        raise ValueError(f"{where}: no {what} in the IMAGE_FILE list (an entry ending in "
                         f"{suffix}){note}")
    return None


def _resolve_safe(document: _Document, options: ProductOptions) -> ProductScene:
    mtd = _mtd(document.data)
    where = document.source
    bands = {}
    for role in options.bands:
        suffix, resolution = S2_SAFE_FILES[role]
        entry = _image_file(mtd, suffix, f"{role} band ({suffix[1:]})", where,
                            note=needing(role, options.indices))
        assert entry is not None
        calibration = _checked(_explicit(options) or _mtd_calibration(mtd, role, where)
                               or _Calibration(*_s2_rule(mtd.baseline, False, where)),
                               "uint16", where)
        bands[role] = _band(_href(document.location, entry + ".jp2",
                                  f"{where}: IMAGE_FILE {entry!r}"), entry, calibration,
                            _fitting_nodata(mtd.nodata, "uint16",
                                            f"{where}: MTD_MSIL2A.xml NODATA", 0.0), resolution)
    scl = _image_file(mtd, "_SCL_20m", "SCL", where, required=False)
    mask = _mask_for("sentinel-2", None if scl is None else _href(
        document.location, scl + ".jp2", f"{where}: IMAGE_FILE {scl!r}"), options, where)
    identifier = mtd.product_id or os.path.basename(os.path.dirname(document.location))
    documents = _local_documents(document.location)
    return ProductScene(source=document.source, kind="sentinel-2-safe", mission="sentinel-2",
                        id=identifier, bands=bands,
                        processing_baseline=mtd.baseline, cloud_mask=mask,
                        suspect_red_range=_suspect("sentinel-2", bands.get("red")),
                        strict_calibration=options.strict_calibration, documents=documents,
                        folder=os.path.dirname(documents[0]) if documents else None)
