"""A Landsat Collection 2 Level-2 product resolved from its MTL (JSON, XML or text)."""
from __future__ import annotations

import os
import re
from collections.abc import Mapping
from typing import Any

from vegidx_cli.paths import is_local
from vegidx_cli.products.calibration import (_band, _Calibration, _checked, _document_number,
                                             _explicit, _landsat_rule, _level2, _mask_for)
from vegidx_cli.products.bands import needing
from vegidx_cli.products.documents import _Document, _href, _local_documents
from vegidx_cli.products.model import ProductOptions, ProductScene


# Surface reflectance band numbers (SR_Bn, FILE_NAME_BAND_n): OLI's band 1
# is coastal aerosol; TM's and ETM+'s band 6 is thermal. Landsat has no red
# edge band.
_OLI_BANDS = {"blue": 2, "green": 3, "red": 4, "nir": 5, "swir16": 6, "swir22": 7}
_TM_BANDS = {"blue": 1, "green": 2, "red": 3, "nir": 4, "swir16": 5, "swir22": 7}
LANDSAT_PIXEL = 30.0        # metres: every surface reflectance band


def _landsat_bands(sensor: str) -> dict[str, int]:
    """Band numbers by common name: OLI's (red 4, NIR 5) or TM's and ETM+'s
    (red 3, NIR 4)."""
    if "OLI" in sensor.upper() or re.search(r"LANDSAT[_-]?(8|9)|\bL?C0?[89]", sensor.upper()):
        return dict(_OLI_BANDS)
    return dict(_TM_BANDS)


def _no_red_edge(options: ProductOptions, where: str) -> None:
    """ValueError when the red edge band, which Landsat lacks, is asked for."""
    for band in options.bands:
        if band not in _OLI_BANDS:
            raise ValueError(f"{where}: no {band} band{needing(band, options.indices)}: "
                             "Landsat has no red edge")


def _mtl_sensor(mtl: Mapping[str, Any]) -> str:
    attributes = mtl.get("IMAGE_ATTRIBUTES", {})
    return f"{attributes.get('SENSOR_ID', '')} {attributes.get('SPACECRAFT_ID', '')}"


def _mtl_calibration(mtl: Mapping[str, Any], band: int, where: str) -> _Calibration | None:
    # Only the Level-2 surface reflectance factors: LEVEL1_RADIOMETRIC_RESCALING
    # holds top-of-atmosphere factors under the same key names.
    parameters = mtl.get("LEVEL2_SURFACE_REFLECTANCE_PARAMETERS")
    if not isinstance(parameters, Mapping):
        return None
    names = (f"REFLECTANCE_MULT_BAND_{band}", f"REFLECTANCE_ADD_BAND_{band}")
    values = [parameters.get(name) for name in names]
    if any(value is None for value in values):
        return None
    where = f"{where}: MTL"
    scale, offset = (_document_number(value, where, name) for value, name in zip(values, names))
    return _Calibration(scale, offset, "MTL LEVEL2_SURFACE_REFLECTANCE_PARAMETERS",
                        f"{names[0]} {values[0]} and {names[1]} {values[1]}")


def _qa_beside(location: str, options: ProductOptions) -> str | None:
    """The QA_PIXEL file beside a local MTL that does not name one; only
    looked for when the cloud mask is on."""
    if not options.cloud_mask or not is_local(location):
        return None
    try:
        names = sorted(os.listdir(os.path.dirname(location)))
    except OSError:
        return None
    found = [name for name in names if name.endswith("_QA_PIXEL.TIF")]
    return found[0] if found else None


def _resolve_mtl(document: _Document, options: ProductOptions) -> ProductScene:
    mtl = document.data
    where = document.source
    contents = mtl.get("PRODUCT_CONTENTS", {})
    if not isinstance(contents, Mapping):
        raise ValueError(f"{where}: PRODUCT_CONTENTS is not a group")
    _no_red_edge(options, where)
    numbers = _landsat_bands(_mtl_sensor(mtl))
    level = contents.get("PROCESSING_LEVEL")
    bands = {}
    for role in options.bands:
        number = numbers[role]
        name = contents.get(f"FILE_NAME_BAND_{number}")
        if not name:
            raise ValueError(f"{where}: no {role} band (FILE_NAME_BAND_{number}) in "
                             f"PRODUCT_CONTENTS{needing(role, options.indices)}")
        calibration = _checked(
            _explicit(options) or _mtl_calibration(mtl, number, where)
            or _landsat_rule(_level2(level, contents.get("LANDSAT_PRODUCT_ID"), name),
                             level, where), "uint16", where)
        bands[role] = _band(_href(document.location, name,
                                  f"{where}: FILE_NAME_BAND_{number}"),
                            f"FILE_NAME_BAND_{number}", calibration, 0.0, LANDSAT_PIXEL)
    qa = contents.get("FILE_NAME_QUALITY_L1_PIXEL") or _qa_beside(document.location, options)
    mask = _mask_for("landsat", _href(document.location, qa,
                                      f"{where}: FILE_NAME_QUALITY_L1_PIXEL") if qa else None,
                     options, where)
    identifier = contents.get("LANDSAT_PRODUCT_ID") or re.sub(
        r"_MTL\.\w+$", "", os.path.basename(document.location))
    documents = _local_documents(document.location)
    return ProductScene(source=document.source, kind="landsat-mtl", mission="landsat",
                        id=identifier, bands=bands,
                        processing_baseline=None, cloud_mask=mask, suspect_red_range=None,
                        strict_calibration=options.strict_calibration, documents=documents,
                        folder=os.path.dirname(documents[0]) if documents else None)
