"""Calibration and cloud-mask rules of the missions, and the checks every calibration passes."""
from __future__ import annotations

import math
import os
import re
import warnings
from dataclasses import dataclass
from typing import Any, Literal

from vegidx_cli.paths import gdal_name
from vegidx_cli.products.documents import _json_type
from vegidx_cli.products.model import Band, CloudMask, Mission, ProductOptions

# Sentinel-2 scene classification classes masked by default: no data,
# saturated or defective, cloud shadow, cloud medium and high probability,
# thin cirrus. Class 0 (no data) is never dilated.
SCL_CLASSES: tuple[int, ...] = (0, 1, 3, 8, 9, 10)
# Landsat QA_PIXEL bits masked by default: fill, dilated cloud, cirrus,
# cloud, cloud shadow. Bit 0 (fill) is never dilated.
QA_BITS: tuple[int, ...] = (0, 1, 2, 3, 4)

# Sentinel-2 L2A from processing baseline 04.00 on: DN x 0.0001 - 0.1.
S2_SCALE = 0.0001
S2_OFFSET = -0.1
S2_OFFSET_BASELINE = (4, 0)
# Landsat Collection 2 Level-2 surface reflectance: DN x 0.0000275 - 0.2.
LANDSAT_SCALE = 0.0000275
LANDSAT_OFFSET = -0.2


def _number(value: Any) -> float | None:
    if value is None or isinstance(value, bool):
        return None
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def _baseline_key(baseline: str) -> tuple[int, int] | None:
    """(major, minor) of a processing baseline as products write it:
    "05.10", "N0510" (the product name's field), "0510", 5.1 (a number: the
    minor version's two digits, 5.1 is 05.10), "4" or 4 (04.00). None when
    it reads as none of them."""
    text = baseline.strip()
    match = re.fullmatch(r"[Nn]?(\d{2})(\d{2})", text)
    if match:
        return int(match.group(1)), int(match.group(2))
    match = re.fullmatch(r"(\d{1,2})(?:\.(\d{1,2}))?", text)
    if match:
        return int(match.group(1)), int((match.group(2) or "0").ljust(2, "0"))
    return None


def _s2_rule(baseline: str | None, offset_applied: bool, where: str) -> tuple[float, float, str]:
    if baseline is None:
        raise ValueError(f"{where}: cannot tell the calibration: no raster:bands scale/offset, "
                         "no MTD_MSIL2A.xml and no processing baseline (give --scale and "
                         "--offset)")
    key = _baseline_key(baseline)
    if key is None:
        raise ValueError(f"{where}: cannot tell the calibration: processing baseline "
                         f"{baseline!r} is not a baseline (such as 05.10 or N0510), and no "
                         "raster:bands scale/offset or MTD_MSIL2A.xml says it (give --scale "
                         "and --offset)")
    source = f"processing baseline {baseline}"
    if key < S2_OFFSET_BASELINE:
        return S2_SCALE, 0.0, source
    if offset_applied:
        return S2_SCALE, 0.0, source + ", BOA offset already applied " \
                                       "(earthsearch:boa_offset_applied)"
    return S2_SCALE, S2_OFFSET, source


@dataclass
class _Calibration:
    scale: float
    offset: float
    source: str
    # The fields, as the document names them, with their values: what a
    # message about an absurd calibration quotes.
    fields: str = ""


def _explicit(options: ProductOptions) -> _Calibration | None:
    if options.scale is None and options.offset is None:
        return None
    scale = 1.0 if options.scale is None else float(options.scale)
    offset = 0.0 if options.offset is None else float(options.offset)
    return _Calibration(scale, offset, "explicit", f"--scale {scale!r} and --offset {offset!r}")


def _document_number(value: Any, where: str, field: str) -> float:
    """A number a document gives for `field`: a JSON number, or a string
    that reads as one; ValueError naming `where` and the field otherwise."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    if isinstance(value, str):
        try:
            return float(value)
        except ValueError:
            pass
        raise ValueError(f"{where}: {field} {value!r} is not a number")
    raise ValueError(f"{where}: {field} is {_json_type(value)}, not a number")


# Where each data type's values lie; None for the floating-point types, whose
# range says nothing of a calibration.
_TYPE_RANGES: dict[str, tuple[int, int] | None] = {
    "uint8": (0, 255), "int8": (-128, 127), "uint16": (0, 65535), "int16": (-32768, 32767),
    "uint32": (0, 2**32 - 1), "int32": (-2**31, 2**31 - 1), "float16": None,
    "float32": None, "float64": None}
# The reflectance a calibrated band must reach somewhere in its type's range.
PLAUSIBLE_REFLECTANCE = (-1.0, 2.0)
_FLOAT32_MAX = 3.4028234663852886e38


def _checked(calibration: _Calibration, data_type: str, where: str) -> _Calibration:
    """`calibration` if it can calibrate a band of `data_type`: scale and
    offset finite, the scale above 0 (or, given explicitly, not 0), and the
    type's range calibrated reaching plausible reflectance (-1..2) without
    overflowing float32. ValueError naming `where`, the fields and their
    values otherwise."""
    scale, offset = calibration.scale, calibration.offset
    what = f"{where}: calibration {calibration.fields or calibration.source}"
    if not (math.isfinite(scale) and math.isfinite(offset)):
        raise ValueError(f"{what}: scale {scale!r} and offset {offset!r} must be finite")
    if scale == 0:
        raise ValueError(f"{what}: a scale of 0 leaves no reflectance")
    if scale < 0 and calibration.source != "explicit":
        raise ValueError(f"{what}: a negative scale ({scale!r}) turns bright into dark")
    limits = _TYPE_RANGES.get(data_type, _TYPE_RANGES["uint16"])
    if limits is None:
        return calibration
    low, high = sorted(value * scale + offset for value in limits)
    plausible_low, plausible_high = PLAUSIBLE_REFLECTANCE
    if high < plausible_low or low > plausible_high or max(-low, high) > _FLOAT32_MAX:
        raise ValueError(f"{what}: {data_type} values {limits[0]}..{limits[1]} become "
                         f"{low:g}..{high:g}, not reflectance (which lies within "
                         f"{plausible_low:g}..{plausible_high:g})")
    return calibration


def _fitting_nodata(value: Any, data_type: str, where: str, default: float) -> float:
    """The nodata a document gives a band of `data_type`, or `default` when
    it gives none. One the type cannot hold (NaN or a fraction for an
    integer band, a value outside its range, text that is no number) would
    leave the band's real nodata unmasked: it is ignored, with a warning,
    and `default` stays."""
    if value is None:
        return default
    number = _number(value)
    limits = _TYPE_RANGES.get(data_type, _TYPE_RANGES["uint16"])
    fits = number is not None and (limits is None and not isinstance(value, bool) or (
        limits is not None and math.isfinite(number) and number == int(number)
        and limits[0] <= number <= limits[1]))
    if fits:
        assert number is not None
        return number
    warnings.warn(f"{where}: nodata {value!r} does not fit a {data_type} band: ignored, "
                  f"nodata stays {default:g}", stacklevel=2)
    return default


def _suspect(mission: Mission, red: Band | None) -> tuple[int, int] | None:
    """Stored red values that mean negative reflectance when a Sentinel-2
    offset is applied (1..999 for -0.1 at 0.0001): many of them mean the
    offset is wrong for these data. None also when red is not read."""
    if red is None or mission != "sentinel-2" or red.offset >= 0 or red.scale <= 0:
        return None
    high = round(-red.offset / red.scale) - 1
    return (1, high) if high >= 1 else None


@dataclass(frozen=True)
class _MaskRule:
    """How a mission's cloud mask is read: by class or by bit, the option
    that chooses them and its default, and the words for messages."""
    kind: Literal["classes", "bits"]
    option: str
    default: tuple[int, ...]
    mission: str
    by: str       # "SCL class"
    asset: str    # "SCL asset (scl/SCL)"


_MASK_RULES: dict[Mission, _MaskRule] = {
    "sentinel-2": _MaskRule("classes", "mask_classes", SCL_CLASSES, "Sentinel-2", "SCL class",
                            "SCL asset (scl/SCL)"),
    "landsat": _MaskRule("bits", "qa_bits", QA_BITS, "Landsat", "QA_PIXEL bit",
                         "QA_PIXEL asset (qa_pixel)"),
}


def _mask_for(mission: Mission, href: str | None, options: ProductOptions,
              where: str) -> CloudMask | None:
    if not options.cloud_mask:
        return None
    rule = _MASK_RULES[mission]
    other = _MASK_RULES["landsat" if mission == "sentinel-2" else "sentinel-2"]
    if getattr(options, other.option) is not None:
        raise ValueError(f"{other.option} applies to {other.mission}; {rule.mission} masks by "
                         f"{rule.by} ({rule.option})")
    if href is None:
        raise ValueError(f"{where}: no {rule.asset} for the cloud mask "
                         "(--no-cloud-mask computes without one)")
    values = getattr(options, rule.option) or rule.default
    return CloudMask(href=href, file=os.fsdecode(gdal_name(href)), kind=rule.kind,
                     values=tuple(values), undilated=tuple(v for v in values if v == 0),
                     dilate=options.mask_dilate)


def _band(href: str, source: str, calibration: _Calibration, nodata: float | None,
          resolution: float | None = None) -> Band:
    return Band(href=href, file=os.fsdecode(gdal_name(href)), source=source, number=1,
                scale=calibration.scale, offset=calibration.offset, nodata=nodata,
                calibration_source=calibration.source, resolution_m=resolution)


LANDSAT_RULE = "Landsat Collection 2 Level-2 rule"

# Names of Level-2 surface reflectance: the processing level (L2SP, L2SR),
# the collection (landsat-c2l2-sr, landsat-c2-l2) and the band files (SR_B4).
_LEVEL2_TEXT = re.compile(r"L2S[PR]|SR_B\d|C2-?L2", re.IGNORECASE)


def _level2(level: Any, *texts: Any) -> bool:
    """Whether Landsat data are Collection 2 Level-2 surface reflectance, the
    only data the Level-2 rule calibrates: as their processing level says,
    or, without one, as their names say."""
    if level:
        return re.fullmatch(r"L2(S[PR])?", str(level).strip(), re.IGNORECASE) is not None
    return any(_LEVEL2_TEXT.search(str(text)) for text in texts if text)


def _landsat_rule(level2: bool, level: Any, where: str) -> _Calibration:
    if not level2:
        what = f"processing level {level}" if level else "no Level-2 names"
        raise ValueError(f"{where}: cannot tell the calibration: not Landsat Collection 2 "
                         f"Level-2 surface reflectance ({what}) and no scale/offset of its "
                         "own (give --scale and --offset)")
    return _Calibration(LANDSAT_SCALE, LANDSAT_OFFSET, LANDSAT_RULE)
