"""A STAC Item resolved from its assets, and the product metadata it links."""
from __future__ import annotations

import math
import os
import re
from collections.abc import Mapping, Sequence
from typing import Any

from vegidx_cli.products.calibration import (_band, _Calibration, _checked, _document_number,
                                             _explicit, _fitting_nodata, _landsat_rule, _level2,
                                             _mask_for, _s2_rule, _suspect)
from vegidx_cli.products.documents import (_Document, _href, _json_type, _local_documents,
                                           _parse, _read)
from vegidx_cli.products.bands import needing
from vegidx_cli.products.landsat import (LANDSAT_PIXEL, _landsat_bands, _mtl_calibration,
                                         _no_red_edge)
from vegidx_cli.products.model import Mission, ProductOptions, ProductScene
from vegidx_cli.products.sentinel2 import S2_SAFE_FILES, _Mtd, _mtd, _mtd_calibration


def _asset_bands(asset: Mapping[str, Any]) -> list[Mapping[str, Any]]:
    """The band objects of an asset: STAC 1.1 `bands`, else `eo:bands`."""
    for key in ("bands", "eo:bands"):
        value = asset.get(key)
        if isinstance(value, list) and value:
            return [band for band in value if isinstance(band, Mapping)]
    return []


def _common_names(asset: Mapping[str, Any]) -> list[str]:
    names = [str(band.get("eo:common_name", band.get("common_name", "")))
             for band in _asset_bands(asset)]
    if not names and asset.get("eo:common_name"):
        names = [str(asset["eo:common_name"])]
    return names


def _raster_band(asset: Mapping[str, Any]) -> dict[str, Any]:
    """Scale, offset and nodata of a single-band asset: raster:bands, or the
    STAC 1.1 band (or asset) fields raster:scale, raster:offset, nodata."""
    result: dict[str, Any] = {}
    raster = asset.get("raster:bands")
    if isinstance(raster, list) and raster and isinstance(raster[0], Mapping):
        result.update({key: raster[0].get(key)
                       for key in ("scale", "offset", "nodata", "data_type")})
    bands = asset.get("bands")
    places = [asset] + ([bands[0]] if isinstance(bands, list) and bands
                        and isinstance(bands[0], Mapping) else [])
    for place in places:
        for key, name in (("raster:scale", "scale"), ("raster:offset", "offset"),
                          ("nodata", "nodata"), ("data_type", "data_type")):
            if place.get(key) is not None:
                result[name] = place[key]
    return {key: value for key, value in result.items() if value is not None}


def _is_jp2(asset: Mapping[str, Any]) -> bool:
    return "jp2" in str(asset.get("type", "")).lower() or str(
        asset.get("href", "")).lower().endswith(".jp2")


def _key_resolution(key: str) -> int | None:
    """The pixel size an asset key names (B11_20m: 20), if it names one."""
    match = re.search(r"_(\d{1,6})m\Z", key, re.IGNORECASE)
    return None if match is None else int(match.group(1))


def _find_asset(assets: Mapping[str, Mapping[str, Any]], common_names: Sequence[str],
                keys: Sequence[str], compatible: Sequence[str] = ()
                ) -> tuple[str, Mapping[str, Any]] | None:
    """The asset of one band whose one common name is one of `common_names`,
    else one of the well-known `keys`, else one of them with a resolution
    (B11_20m, Copernicus' form), that declares no common name but those or
    the `compatible` ones (the generic "rededge" of B05). COGs before JPEG
    2000 copies; well-known keys first; the finest resolution first."""
    found = [(key, asset) for key, asset in assets.items()
             if len(names := _common_names(asset)) == 1 and names[0] in common_names]
    allowed = [[], *([name] for name in (*common_names, *compatible))]
    if not found:
        found = [(key, assets[key]) for key in keys if key in assets
                 and _common_names(assets[key]) in allowed]
    if not found:
        sized = re.compile(rf"(?:{'|'.join(map(re.escape, keys))})_\d{{1,6}}m", re.IGNORECASE)
        found = [(key, asset) for key, asset in assets.items()
                 if sized.fullmatch(key) and _common_names(asset) in allowed]
    if not found:
        return None

    def order(pair: tuple[str, Mapping[str, Any]]) -> tuple[bool, bool, float, str]:
        resolution = _key_resolution(pair[0])
        return (pair[0] not in keys, _is_jp2(pair[1]),
                math.inf if resolution is None else resolution, pair[0])
    found.sort(key=order)
    return found[0]


# How Sentinel-2 items name each band: its common names (STAC's eo), the
# well-known asset keys (Earth Search's, then Planetary Computer's, which
# Copernicus' B02_10m extends), and the common names a well-known key may
# declare besides. Earth Search's nir08 and rededge keys are B8A and B05..B07:
# "nir" is B08 alone.
_Naming = tuple[tuple[str, ...], tuple[str, ...], tuple[str, ...]]
_S2_ITEM_BANDS: dict[str, _Naming] = {
    "blue": (("blue",), ("blue", "B02"), ()),
    "green": (("green",), ("green", "B03"), ()),
    "red": (("red",), ("red", "B04"), ()),
    "rededge1": (("rededge071",), ("rededge1", "B05"), ("rededge", "rededge1")),
    "nir": (("nir",), ("nir", "B08"), ()),
    "swir16": (("swir16",), ("swir16", "B11"), ()),
    "swir22": (("swir22",), ("swir22", "B12"), ()),
}


def _item_bands(mission: Mission, sensor: str) -> dict[str, _Naming]:
    """How an item of `mission` names each band (see _S2_ITEM_BANDS). A
    Landsat item's by their common names (NIR's is nir08) and their SR_Bn
    files, OLI's numbers or TM's and ETM+'s."""
    if mission == "sentinel-2":
        return _S2_ITEM_BANDS
    naming: dict[str, _Naming] = {}
    for role, number in _landsat_bands(sensor).items():
        name = "nir08" if role == "nir" else role
        naming[role] = ((name,), (name, f"SR_B{number}"), ())
    return naming


def _resolution(key: str, asset: Mapping[str, Any], mission: Mission, role: str) -> float:
    """A band's pixel size: as its key names it (B11_20m), else its gsd,
    else the band's native one."""
    named = _key_resolution(key)
    if named is not None and named > 0:
        return float(named)
    gsd = asset.get("gsd")
    if isinstance(gsd, (int, float)) and not isinstance(gsd, bool):
        try:
            size = float(gsd)
        except OverflowError:       # an integer beyond any float
            size = math.inf
        if math.isfinite(size) and size > 0:
            return size
    return S2_SAFE_FILES[role][1] if mission == "sentinel-2" else LANDSAT_PIXEL


def _mask_asset(assets: Mapping[str, Mapping[str, Any]], keys: Sequence[str]) -> str | None:
    """The key of the cloud mask's asset: one of the well-known `keys`, else
    one of them with a resolution (SCL_20m, the finest first), else the
    asset whose one band is named as the last key (SCL, QA_PIXEL)."""
    for key in keys:
        if key in assets:
            return key
    pattern = re.compile(rf"(?:{'|'.join(map(re.escape, keys))})_(\d{{1,4}})m", re.IGNORECASE)
    sized = sorted((int(match.group(1)), key) for key in assets
                   if (match := pattern.fullmatch(key)) is not None)
    if sized:
        return sized[0][1]
    name = keys[-1].upper()
    for key, asset in assets.items():
        if [str(band.get("name", "")).upper() for band in _asset_bands(asset)] == [name]:
            return key
    return None


def _checked_item(item: Mapping[str, Any], where: str
                  ) -> tuple[Mapping[str, Any], Mapping[str, Mapping[str, Any]]]:
    """An item's properties and assets, each of the form STAC gives it
    (objects, the assets objects too); ValueError naming what is not."""
    properties = item.get("properties")
    if properties is None and "properties" not in item:
        properties = {}
    if not isinstance(properties, Mapping):
        raise ValueError(f"{where}: \"properties\" is {_json_type(properties)}, not an object")
    assets = item.get("assets")
    if not isinstance(assets, Mapping):
        raise ValueError(f"{where}: no assets" if assets is None else
                         f"{where}: \"assets\" is {_json_type(assets)}, not an object")
    for key, asset in assets.items():
        if not isinstance(asset, Mapping):
            raise ValueError(f"{where}: asset {key!r} is {_json_type(asset)}, not an object")
    return properties, assets


def _item_mission(item: Mapping[str, Any], properties: Mapping[str, Any],
                  assets: Mapping[str, Any]) -> Mission:
    text = " ".join(str(value) for value in (
        properties.get("platform"), properties.get("constellation"), item.get("collection"),
        properties.get("mission"))).lower()
    if "sentinel-2" in text or "sentinel2" in text:
        return "sentinel-2"
    if "landsat" in text:
        return "landsat"
    if any(key in assets for key in ("B04", "SCL", "scl")):
        return "sentinel-2"
    if any(key in assets for key in ("qa_pixel", "QA_PIXEL", "SR_B4")):
        return "landsat"
    raise ValueError(f"item {item.get('id')!r}: neither Sentinel-2 nor Landsat (no platform, "
                     "constellation or collection names either)")


def _metadata_asset(assets: Mapping[str, Mapping[str, Any]], mission: Mission
                    ) -> tuple[str, str] | None:
    """(key, href) of the product metadata an item links: MTD_MSIL2A.xml or
    the MTL (JSON before XML before text)."""
    hrefs = {key: str(asset.get("href", "")) for key, asset in assets.items()}
    if mission == "sentinel-2":
        for key, href in hrefs.items():
            if key.lower().replace("-", "_") == "product_metadata" or \
                    href.split("?")[0].endswith("MTD_MSIL2A.xml"):
                return key, href
        return None
    for suffix in ("json", "xml", "txt"):
        for key, href in hrefs.items():
            if key.lower() == f"mtl.{suffix}" or href.split("?")[0].endswith(
                    f"_MTL.{suffix}"):
                return key, href
    return None


def _landsat_band_number(name: str, asset: Mapping[str, Any], role: str,
                         sensor: str) -> int:
    """The band number of a Landsat asset, for its factors in the MTL: as
    its band name, key or file says (SR_B4), else the sensor's."""
    texts = [str(band.get("name", "")) for band in _asset_bands(asset)]
    texts += [name, str(asset.get("href", ""))]
    for text in texts:
        match = re.search(r"SR_B(\d+)", text)
        if match:
            return int(match.group(1))
    return _landsat_bands(sensor)[role]


def _resolve_item(document: _Document, options: ProductOptions) -> ProductScene:
    item = document.data
    identifier = str(item.get("id", ""))
    where = f"item {identifier!r}" if identifier else document.source
    properties, assets = _checked_item(item, where)
    mission = _item_mission(item, properties, assets)
    instruments = properties.get("instruments") or []
    if isinstance(instruments, str) or not isinstance(instruments, (list, tuple)):
        instruments = [instruments]
    sensor = " ".join([str(properties.get("platform", ""))] +
                      [str(name) for name in instruments])
    if mission == "sentinel-2":
        mask_keys: tuple[str, ...] = ("scl", "SCL")
    else:
        _no_red_edge(options, where)
        mask_keys = ("qa_pixel", "QA_PIXEL")
    naming = _item_bands(mission, sensor)
    found = {role: _find_asset(assets, *naming[role]) for role in options.bands}
    missing = [role for role, hit in found.items() if hit is None]
    if missing:
        described = [f"{role} (common name {' / '.join(map(repr, naming[role][0]))} or asset "
                     f"{' / '.join(naming[role][1])})" for role in missing]
        raise ValueError(f"{where}: no {' and no '.join(described)} asset"
                         f"{needing(missing, options.indices)}")

    baseline = properties.get("s2:processing_baseline", properties.get("processing:version"))
    baseline = None if baseline is None else str(baseline)
    offset_applied = properties.get("earthsearch:boa_offset_applied") is True
    metadata_link = _metadata_asset(assets, mission)
    metadata: dict[str, Any] = {}   # the linked product metadata, read once if needed
    read: list[str] = []            # where it was read from

    def linked() -> _Mtd | Mapping[str, Any] | None:
        if metadata_link is None:
            return None
        if "document" not in metadata:
            href = _href(document.location, assets[metadata_link[0]].get("href"),
                         f"{where}: asset {metadata_link[0]!r}")
            data, location = _read(href, options.timeout, options.config)
            read.append(location)
            parsed = _parse(data, location, href)
            metadata["document"] = _mtd(parsed.data) if parsed.kind == "mtd" else (
                parsed.data if parsed.kind == "mtl" else None)
        value: _Mtd | Mapping[str, Any] | None = metadata["document"]
        return value

    bands = {}
    for role, hit in found.items():
        assert hit is not None
        key, asset = hit
        raster = _raster_band(asset)
        here = f"{where}: asset {key!r}"
        data_type = str(raster.get("data_type", "uint16")).lower()
        calibration = _explicit(options)
        if calibration is None and ("scale" in raster or "offset" in raster):
            scale = _document_number(raster.get("scale", 1.0), here, "raster:bands scale")
            offset = _document_number(raster.get("offset", 0.0), here, "raster:bands offset")
            calibration = _Calibration(scale, offset, "item raster:bands",
                                       f"raster:bands scale {raster.get('scale', 1.0)!r} and "
                                       f"offset {raster.get('offset', 0.0)!r}")
        if calibration is None:
            product = linked()
            if isinstance(product, _Mtd):
                calibration = _mtd_calibration(product, role, where)
                baseline = baseline or product.baseline
                if calibration is not None and offset_applied:
                    # The COGs already hold the MTD's BOA_ADD_OFFSET: only
                    # the quantification is left to apply.
                    calibration = _Calibration(
                        calibration.scale, 0.0, "MTD_MSIL2A.xml BOA_QUANTIFICATION_VALUE, "
                        "BOA offset already applied (earthsearch:boa_offset_applied)",
                        calibration.fields.split(" and ")[0])
            elif isinstance(product, Mapping):
                calibration = _mtl_calibration(
                    product, _landsat_band_number(key, asset, role, sensor), where)
        if calibration is None:
            if mission == "sentinel-2":
                calibration = _Calibration(*_s2_rule(baseline, offset_applied, where))
            else:
                level = properties.get("landsat:correction",
                                       properties.get("processing:level"))
                calibration = _landsat_rule(
                    _level2(level, item.get("collection"), identifier, key,
                            asset.get("href"), *(band.get("name")
                                                 for band in _asset_bands(asset))),
                    level, where)
        calibration = _checked(calibration, data_type, here)
        # Sentinel-2 NODATA and Landsat fill: 0, unless the item says otherwise.
        nodata = _fitting_nodata(raster.get("nodata"), data_type, here, 0.0)
        bands[role] = _band(_href(document.location, asset.get("href"),
                                  f"{where}: asset {key!r}"), key, calibration, nodata,
                            _resolution(key, asset, mission, role))
    mask_key = _mask_asset(assets, mask_keys)
    mask_href = None if mask_key is None else _href(
        document.location, assets[mask_key].get("href"), f"{where}: asset {mask_key!r}")
    mask = _mask_for(mission, mask_href, options, where)
    return ProductScene(source=document.source, kind="stac-item", mission=mission,
                        id=identifier or os.path.basename(document.location),
                        bands=bands, processing_baseline=baseline,
                        cloud_mask=mask, suspect_red_range=_suspect(mission, bands.get("red")),
                        strict_calibration=options.strict_calibration,
                        documents=_local_documents(document.location, *read))
