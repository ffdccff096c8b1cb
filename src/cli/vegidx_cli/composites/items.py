"""The items of a composite: the products named and those a STAC API search
finds, each with its acquisition time, its footprint and its cloud cover as
its metadata tells them, kept or left out by dates, area and cloud cover.
Nothing reads a pixel.

Products are read by the products package's loader, with its size and time
limits: STAC Items and ItemCollections (files or http(s) URLs; each feature
of a collection is an item), Sentinel-2 L2A SAFE folders or their
MTD_MSIL2A.xml, Landsat Collection 2 Level-2 folders or MTLs. Items a STAC
API finds come back as `ItemReference`s located at the page that listed
them (or their own http(s) self link): resolved, they are remote items,
whose hrefs never name a local file.
"""
from __future__ import annotations

import datetime as dt
import math
import os
import re
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from vegidx_cli.composites.stac_api import search_items
from vegidx_cli.products.batches import _document_id, _stem
from vegidx_cli.products.documents import _absolute_location, _Document, _load, _local_name
from vegidx_cli.products.model import TIMEOUT, Config, ItemReference, Product
from vegidx_cli.text import shown

# West, south, east, north in degrees of longitude and latitude; west above
# east for a box across the antimeridian.
BBox = tuple[float, float, float, float]
# The first and last instants (UTC) of a time range, inclusive; None: open.
DatetimeRange = tuple["dt.datetime | None", "dt.datetime | None"]

UTC = dt.timezone.utc

# Segment pairs the exact test of a footprint against the area may take;
# beyond it the boxes' overlap decides.
_EXACT_BUDGET = 200_000


@dataclass(frozen=True)
class CompositeItem:
    """One item of a composite.

    id: the item's id (a STAC id, a SAFE's product name, a Landsat product
        id).
    datetime: when it was acquired, UTC.
    product: what `vegidx_cli.products.resolve_with` resolves: a path or
        URL as given, or an `ItemReference` (an item of an ItemCollection or
        of a STAC API's page).
    bbox: its footprint's bounds in lon/lat (west, south, east, north; west
        above east across the antimeridian), when its metadata tells them.
    cloud_cover: its cloud cover in percent (eo:cloud_cover, the SAFE's
        Cloud_Coverage_Assessment, the MTL's CLOUD_COVER), when known.
    geometry: its footprint as a GeoJSON geometry in lon/lat, when known.
    """
    id: str
    datetime: dt.datetime
    product: Product
    bbox: BBox | None = None
    cloud_cover: float | None = None
    geometry: dict[str, Any] | None = None


@dataclass(frozen=True)
class Dropped:
    """An item left out of a composite, and why."""
    id: str
    reason: str


# ------------------------------------------------------------------ dates --

_DATE = re.compile(r"\d{4}-\d{2}-\d{2}")
_DATETIME = re.compile(r"\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})")
_NAIVE = re.compile(r"\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?")


def parse_datetime_range(text: str) -> DatetimeRange:
    """The time range `text` names, as `collect_items` takes it: START/END,
    either a date (2024-06-01: a whole day, so that an END date takes in
    its last instant), an RFC 3339 date and time (2024-06-01T10:30:00Z,
    2024-06-01T12:30:00+02:00) or ``..`` (open). One date or date and time
    alone is that day or that instant.

    Raises:
        ValueError: anything else, or a START after the END.
    """
    if not isinstance(text, str):
        raise TypeError(f"dates are text (START/END), not {type(text).__name__}")
    value = text.strip()
    parts = value.split("/")
    if not value or len(parts) > 2:
        raise ValueError(f"dates {shown(text)!r}: not START/END (each a date, an RFC 3339 date "
                         "and time, or .. for open)")
    if len(parts) == 1:
        if parts[0] == "..":
            raise ValueError(f"dates {shown(text)!r}: a single .. names no dates (START/END "
                             "with .. for an open end)")
        start, end = _instant(parts[0], False, text), _instant(parts[0], True, text)
    else:
        start, end = _instant(parts[0], False, text), _instant(parts[1], True, text)
    if start is not None and end is not None and start > end:
        raise ValueError(f"dates {shown(text)!r}: the start {_utc_text(start)} is after the end "
                         f"{_utc_text(end)}")
    return start, end


def _instant(part: str, end: bool, text: str) -> dt.datetime | None:
    """The first (or, for an `end`, the last) instant `part` names."""
    part = part.strip()
    if part in ("..", ""):
        return None
    where = f"dates {shown(text)!r}: {shown(part)!r}"
    if _DATE.fullmatch(part):
        try:
            day = dt.date.fromisoformat(part)
        except ValueError as error:
            raise ValueError(f"{where} is not a date ({error})") from None
        return dt.datetime.combine(day, dt.time.max if end else dt.time.min, UTC)
    if _DATETIME.fullmatch(part):
        try:
            return dt.datetime.fromisoformat(part.upper()).astimezone(UTC)
        except (ValueError, OverflowError) as error:
            raise ValueError(f"{where} is not a date and time ({error})") from None
    if _NAIVE.fullmatch(part):
        raise ValueError(f"{where} has no UTC offset: end it with Z or +HH:MM "
                         "(2024-06-01T10:30:00Z)")
    raise ValueError(f"{where} is neither a date (2024-06-01), an RFC 3339 date and time "
                     "(2024-06-01T10:30:00Z) nor .. (open)")


def _utc_text(value: dt.datetime) -> str:
    text = value.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%S")
    return text + (f".{value.microsecond:06d}" if value.microsecond else "") + "Z"


def _range_text(start: dt.datetime | None, end: dt.datetime | None) -> str:
    return "/".join(".." if value is None else _utc_text(value) for value in (start, end))


def _document_time(value: Any) -> dt.datetime | None:
    """A time as a document writes it (RFC 3339, or ISO 8601 without an
    offset, taken as UTC), in UTC; None when it is not one."""
    if not isinstance(value, str) or not value.strip() or len(value) > 64:
        return None
    try:
        parsed = dt.datetime.fromisoformat(value.strip().upper())
    except ValueError:
        return None
    try:
        return parsed.replace(tzinfo=UTC) if parsed.tzinfo is None else parsed.astimezone(UTC)
    except OverflowError:
        return None


def _checked_range(value: DatetimeRange | None) -> DatetimeRange:
    if value is None:
        return None, None
    if isinstance(value, str):
        raise TypeError("datetime_range is a (start, end) pair: parse_datetime_range reads text")
    start, end = value
    for name, bound in (("start", start), ("end", end)):
        if bound is not None and (not isinstance(bound, dt.datetime) or bound.tzinfo is None
                                  or bound.utcoffset() is None):
            raise ValueError(f"datetime_range: the {name} {bound!r} is not a datetime with "
                             "a time zone")
    start = None if start is None else start.astimezone(UTC)
    end = None if end is None else end.astimezone(UTC)
    if start is not None and end is not None and start > end:
        raise ValueError(f"datetime_range: the start {_utc_text(start)} is after the end "
                         f"{_utc_text(end)}")
    return start, end


# ------------------------------------------------------------- footprints --

Point = tuple[float, float]


def _number(value: Any) -> float | None:
    """A finite number, as JSON or text writes it; else None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, str):
        if len(value) > 64:
            return None
        try:
            value = float(value)
        except ValueError:
            return None
    if not isinstance(value, (int, float)):
        return None
    try:
        number = float(value)
    except OverflowError:
        return None
    return number if math.isfinite(number) else None


def _position(value: Any) -> Point | None:
    """A GeoJSON position in lon/lat (longitude first)."""
    if not isinstance(value, (list, tuple)) or len(value) < 2:
        return None
    lon, lat = _number(value[0]), _number(value[1])
    if lon is None or lat is None or not (-180 <= lon <= 180 and -90 <= lat <= 90):
        return None
    return lon, lat


def _positions(value: Any) -> list[Point] | None:
    if not isinstance(value, (list, tuple)):
        return None
    points = [_position(item) for item in value]
    if any(point is None for point in points):
        return None
    return [point for point in points if point is not None]


# How deep each GeoJSON geometry's positions lie in its coordinates.
_DEPTHS = {"Point": 0, "MultiPoint": 1, "LineString": 1, "MultiLineString": 2, "Polygon": 2,
           "MultiPolygon": 3}


@dataclass(frozen=True)
class _Shape:
    """A footprint or an area: its bounds, and the outer rings of its
    polygons (None: not polygonal, or across the antimeridian)."""
    bounds: BBox
    rings: tuple[tuple[Point, ...], ...] | None


def _geometry_shape(geometry: Any) -> _Shape | None:
    """The shape of a GeoJSON geometry in lon/lat; None when it is not one
    (or not in lon/lat)."""
    if not isinstance(geometry, Mapping):
        return None
    kind = geometry.get("type")
    if not isinstance(kind, str) or kind not in _DEPTHS:
        return None
    depth = _DEPTHS[kind]
    groups: list[Any] = [geometry.get("coordinates")]
    for _ in range(depth - 1):
        flattened: list[Any] = []
        for group in groups:
            if not isinstance(group, (list, tuple)):
                return None
            flattened.extend(group)
        groups = flattened
    if depth == 0:
        point = _position(groups[0])
        return None if point is None else _Shape((*point, *point), None)
    parts = [_positions(group) for group in groups]
    if not parts or any(not part for part in parts):
        return None
    lines = [part for part in parts if part is not None]
    bounds = _bounds([point for line in lines for point in line])
    rings = None
    if kind in ("Polygon", "MultiPolygon") and bounds[0] <= bounds[2]:
        outer = lines[:1] if kind == "Polygon" else [
            _positions(polygon[0]) or [] for polygon in geometry["coordinates"]
            if isinstance(polygon, (list, tuple)) and polygon]
        rings = tuple(tuple(ring) for ring in outer if len(ring) >= 3)
    return _Shape(bounds, rings or None)


def _bounds(points: Sequence[Point]) -> BBox:
    """The bounds of a footprint's points. One whose longitudes span more
    than half the globe is taken to cross the antimeridian (west above
    east), as a scene's footprint does there."""
    lons = [lon for lon, _ in points]
    lats = [lat for _, lat in points]
    west, east = min(lons), max(lons)
    if east - west > 180:
        shifted = [lon + 360 if lon < 0 else lon for lon in lons]
        if max(shifted) - min(shifted) <= 180:
            west, east = min(shifted), max(shifted)
            west, east = (west - 360 if west > 180 else west), (east - 360 if east > 180 else east)
    return west, min(lats), east, max(lats)


def _bbox_field(value: Any) -> BBox | None:
    """A STAC bbox (2D, or 3D with its heights) in lon/lat."""
    if not isinstance(value, (list, tuple)) or len(value) not in (4, 6):
        return None
    numbers = [_number(item) for item in value]
    if any(number is None for number in numbers):
        return None
    west, south, east, north = (numbers[:2] + numbers[3:5]) if len(numbers) == 6 \
        else numbers
    assert west is not None and south is not None and east is not None and north is not None
    if not (-180 <= west <= 180 and -180 <= east <= 180 and -90 <= south <= north <= 90):
        return None
    return west, south, east, north


def _footprint(points: Sequence[Point]) -> tuple[BBox, dict[str, Any]] | None:
    """The bounds and the GeoJSON polygon of a footprint given as its
    outline (a SAFE's EXT_POS_LIST, a Landsat scene's corners)."""
    if len(set(points)) < 3:
        return None
    ring = [list(point) for point in points]
    if ring[0] != ring[-1]:
        ring.append(list(ring[0]))
    return _bounds(points), {"type": "Polygon", "coordinates": [ring]}


def _lon_spans(west: float, east: float) -> list[tuple[float, float]]:
    return [(west, east)] if west <= east else [(west, 180.0), (-180.0, east)]


def _boxes_meet(a: BBox, b: BBox) -> bool:
    if a[1] > b[3] or b[1] > a[3]:
        return False
    return any(low_a <= high_b and low_b <= high_a
               for low_a, high_a in _lon_spans(a[0], a[2])
               for low_b, high_b in _lon_spans(b[0], b[2]))


def _orientation(a: Point, b: Point, c: Point) -> float:
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])


def _on_segment(a: Point, b: Point, c: Point) -> bool:
    return min(a[0], b[0]) <= c[0] <= max(a[0], b[0]) and \
        min(a[1], b[1]) <= c[1] <= max(a[1], b[1])


def _segments_meet(a: Point, b: Point, c: Point, d: Point) -> bool:
    o1, o2 = _orientation(a, b, c), _orientation(a, b, d)
    o3, o4 = _orientation(c, d, a), _orientation(c, d, b)
    if ((o1 > 0 > o2) or (o1 < 0 < o2)) and ((o3 > 0 > o4) or (o3 < 0 < o4)):
        return True
    return (o1 == 0 and _on_segment(a, b, c)) or (o2 == 0 and _on_segment(a, b, d)) or \
        (o3 == 0 and _on_segment(c, d, a)) or (o4 == 0 and _on_segment(c, d, b))


def _inside(point: Point, ring: Sequence[Point]) -> bool:
    x, y = point
    inside = False
    for (x1, y1), (x2, y2) in zip(ring, [*ring[1:], ring[0]]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def _rings_meet(first: Sequence[Sequence[Point]], second: Sequence[Sequence[Point]]
                ) -> bool | None:
    """Whether two sets of polygons (their outer rings) meet; None when
    telling would take more than the budget."""
    if sum(len(a) * len(b) for a in first for b in second) > _EXACT_BUDGET:
        return None
    for a in first:
        for b in second:
            if not _boxes_meet(_bounds(a), _bounds(b)):
                continue
            edges_b = list(zip(b, [*b[1:], b[0]]))
            if any(_segments_meet(p, q, r, s) for p, q in zip(a, [*a[1:], a[0]])
                   for r, s in edges_b):
                return True
            if _inside(a[0], b) or _inside(b[0], a):
                return True
    return False


def _area(bbox: Sequence[float] | None, intersects: Mapping[str, Any] | None) -> list[_Shape]:
    """The shapes every kept item's footprint meets."""
    shapes = []
    if bbox is not None:
        box = _bbox_field(list(bbox)) if len(bbox) == 4 else None
        if box is None:
            raise ValueError(f"bbox {tuple(bbox)!r} is not west, south, east, north in degrees "
                             "of longitude and latitude")
        west, south, east, north = box
        ring = ((west, south), (east, south), (east, north), (west, north))
        shapes.append(_Shape(box, (ring,) if west <= east else None))
    if intersects is not None:
        geometry = intersects.get("geometry") if isinstance(intersects, Mapping) and \
            intersects.get("type") == "Feature" else intersects
        shape = _geometry_shape(geometry)
        if shape is None:
            raise ValueError("intersects is not a GeoJSON geometry in longitude and latitude")
        shapes.append(shape)
    return shapes


def _misses(item: CompositeItem, shape: _Shape) -> bool:
    if item.bbox is None:
        return False
    if not _boxes_meet(item.bbox, shape.bounds):
        return True
    footprint = _geometry_shape(item.geometry) if item.bbox[0] <= item.bbox[2] else None
    if footprint is None or footprint.rings is None or shape.rings is None:
        return False
    return _rings_meet(footprint.rings, shape.rings) is False


def solar_day(item: CompositeItem) -> dt.date:
    """The local solar date `item` was acquired on: its time plus the
    longitude of its footprint's centre / 15 hours; without a footprint,
    its UTC date."""
    when = item.datetime.astimezone(UTC)
    if item.bbox is None:
        return when.date()
    west, _, east, _ = item.bbox
    if west > east:
        east += 360
    centre = (west + east) / 2
    if centre > 180:
        centre -= 360
    try:
        return (when + dt.timedelta(hours=centre / 15)).date()
    except OverflowError:
        return when.date()


# ------------------------------------------------------------------ items --

@dataclass(frozen=True)
class _Entry:
    """An item found, or why it cannot be one; `origin` names where it was
    found, for the duplicates of it."""
    id: str
    origin: str
    item: CompositeItem | None
    reason: str | None = None


def _stac_entry(item: Mapping[str, Any], product: Product, fallback_id: str,
                origin: str) -> _Entry:
    identifier = item.get("id")
    identifier = identifier if isinstance(identifier, str) and identifier else fallback_id
    properties = item.get("properties")
    properties = properties if isinstance(properties, Mapping) else {}
    written = properties.get("datetime")
    if written is None:
        written = properties.get("start_datetime")
    if written is None:
        return _Entry(identifier, origin, None, "no acquisition time (properties.datetime and "
                      "start_datetime are missing or null)")
    when = _document_time(written)
    if when is None:
        return _Entry(identifier, origin, None, f"acquisition time {shown(repr(written))[:80]} "
                      "is not an RFC 3339 date and time")
    geometry = item.get("geometry")
    shape = _geometry_shape(geometry)
    bbox = _bbox_field(item.get("bbox")) or (None if shape is None else shape.bounds)
    return _Entry(identifier, origin, CompositeItem(
        identifier, when, product, bbox, _number(properties.get("eo:cloud_cover")),
        dict(geometry) if shape is not None and isinstance(geometry, Mapping) else None))


def _mtd_entry(document: _Document, source: str) -> _Entry:
    fields: dict[str, str] = {}
    for element in document.data.iter():
        name = _local_name(element.tag)
        if name in ("PRODUCT_START_TIME", "DATATAKE_SENSING_START", "PRODUCT_URI",
                    "EXT_POS_LIST", "Cloud_Coverage_Assessment") and name not in fields \
                and element.text and element.text.strip():
            fields[name] = element.text.strip()
    identifier = _document_id(document) or _stem(source)
    when = _document_time(fields.get("PRODUCT_START_TIME")) or _document_time(
        fields.get("DATATAKE_SENSING_START"))
    if when is None:
        # The product's name: S2B_MSIL2A_20240612T100601_N0510_...
        match = re.search(r"_MSIL2A_(\d{8}T\d{6})_", fields.get("PRODUCT_URI", ""))
        if match:
            when = _document_time(match.group(1) + "Z")
    if when is None:
        return _Entry(identifier, source, None, "no acquisition time (MTD_MSIL2A.xml has no "
                      "PRODUCT_START_TIME)")
    values = fields.get("EXT_POS_LIST", "").split()
    points: list[Point] = []            # EXT_POS_LIST: latitude, longitude, ...
    for index in range(0, len(values) - 1, 2):
        point = _position([values[index + 1], values[index]])
        if point is None:
            points = []
            break
        points.append(point)
    footprint = _footprint(points)
    return _Entry(identifier, source, CompositeItem(
        identifier, when, source, None if footprint is None else footprint[0],
        _number(fields.get("Cloud_Coverage_Assessment")),
        None if footprint is None else footprint[1]))


def _mtl_entry(document: _Document, source: str) -> _Entry:
    mtl = document.data
    identifier = _document_id(document) or _stem(source)
    attributes = mtl.get("IMAGE_ATTRIBUTES")
    attributes = attributes if isinstance(attributes, Mapping) else {}
    date, time = attributes.get("DATE_ACQUIRED"), attributes.get("SCENE_CENTER_TIME")
    when = None
    if isinstance(date, str) and _DATE.fullmatch(date.strip()):
        when = _document_time(f"{date.strip()}T{time.strip()}" if isinstance(time, str)
                              and time.strip() else date)
    if when is None:
        return _Entry(identifier, source, None, "no acquisition time (the MTL's "
                      "IMAGE_ATTRIBUTES has no DATE_ACQUIRED and SCENE_CENTER_TIME)")
    projection = mtl.get("PROJECTION_ATTRIBUTES")
    projection = projection if isinstance(projection, Mapping) else {}
    corners = [_position([projection.get(f"CORNER_{corner}_LON_PRODUCT"),
                          projection.get(f"CORNER_{corner}_LAT_PRODUCT")])
               for corner in ("UL", "UR", "LR", "LL")]
    footprint = None if any(point is None for point in corners) else _footprint(
        [point for point in corners if point is not None])
    return _Entry(identifier, source, CompositeItem(
        identifier, when, source, None if footprint is None else footprint[0],
        _number(attributes.get("CLOUD_COVER")), None if footprint is None else footprint[1]))


def _source_entries(product: Product, timeout: float, config: Config) -> list[_Entry]:
    """The items of one product as the user names it (an ItemCollection's
    features each an item)."""
    if isinstance(product, ItemReference):
        reference = ItemReference(product.item, _absolute_location(product.location),
                                  product.label)
        return [_stac_entry(product.item, reference, product.label, product.label)]
    if isinstance(product, Mapping):
        document = _load(product, timeout, config)      # a STAC Item, or ValueError
        label = str(product.get("id", "<item>"))
        return [_stac_entry(document.data, ItemReference(document.data, document.location,
                                                         label), label, label)]
    source = os.fsdecode(os.fspath(product))
    document = _load(source, timeout, config)
    if document.kind == "stac-item":
        return [_stac_entry(document.data, source, _stem(source), source)]
    if document.kind == "mtd":
        return [_mtd_entry(document, source)]
    if document.kind == "mtl":
        return [_mtl_entry(document, source)]
    features = document.data.get("features")
    if not isinstance(features, list):
        raise ValueError(f"{shown(source)} is not a product: an ItemCollection without a "
                         "\"features\" array")
    entries = []
    for index, feature in enumerate(features):
        if not isinstance(feature, Mapping) or feature.get("type") != "Feature":
            name = f"{source}#item{index}"
            entries.append(_Entry(name, name, None, "not a STAC Item (no type Feature)"))
            continue
        written = feature.get("id")
        name = written if isinstance(written, str) and written else f"item{index}"
        label = f"{source}#{name}"
        entries.append(_stac_entry(feature, ItemReference(dict(feature), document.location,
                                                          label), name, label))
    return entries


def collect_items(sources: Iterable[Product], *, stac_api: str | None = None,
                  collections: Iterable[str] = (), max_cloud: float | None = None,
                  bbox: Sequence[float] | None = None,
                  intersects: Mapping[str, Any] | None = None,
                  datetime_range: DatetimeRange | None = None, timeout: float = TIMEOUT,
                  config: Iterable[tuple[str, str]] = ()
                  ) -> tuple[list[CompositeItem], list[Dropped]]:
    """The items of a composite, ordered by acquisition time (then id), and
    those left out, each with its reason, in the order they were found.

    Args:
        sources: products as `vegidx_cli.products.resolve_with` takes them:
            STAC Item or ItemCollection files or http(s) URLs (each feature
            of a collection an item), Sentinel-2 L2A SAFE folders or their
            MTD_MSIL2A.xml, Landsat Collection 2 Level-2 folders or MTLs;
            also items as dicts or `ItemReference`s.
        stac_api: the URL of a STAC API whose item search adds the items it
            finds (pystac-client, the "stac" extra).
        collections: the collections searched.
        max_cloud: leave out items whose cloud cover (when known) is above
            this percentage.
        bbox: west, south, east, north in degrees: leave out items whose
            footprint (when known) misses it.
        intersects: a GeoJSON geometry in lon/lat: the same.
        datetime_range: (start, end), UTC-aware, either None for open, as
            `parse_datetime_range` returns them: leave out items acquired
            outside it (both ends included).
        timeout: seconds for each read of a document or a page by URL.
        config: GDAL configuration options (KEY, VALUE) for the documents
            read through GDAL, and the documents' deadline
            (VEGIDX_DOCUMENT_DEADLINE).

    Every item, given or found, is filtered alike. The same id seen twice
    is kept once: the later one is left out as a duplicate.

    Raises:
        OSError, ValueError: a source cannot be read, or is not a product
            (the products package's errors).
        StacApiError: the STAC API answered with an HTTP error or a page
            that is not an item search's.
        ImportError: `stac_api` without pystac-client installed.
    """
    if isinstance(sources, (str, bytes, os.PathLike)):
        raise TypeError("sources is a sequence of products, not one")
    if isinstance(collections, (str, bytes)):
        raise TypeError("collections is a sequence of names, not a string")
    config = tuple((str(key), str(value)) for key, value in config)
    collections = tuple(str(name) for name in collections)
    start, end = _checked_range(datetime_range)
    area = _area(bbox, intersects)
    cloud_limit = None if max_cloud is None else _number(max_cloud)
    if max_cloud is not None and cloud_limit is None:
        raise ValueError(f"max_cloud {max_cloud!r} is not a number")
    entries: list[_Entry] = []
    for product in sources:
        entries.extend(_source_entries(product, timeout, config))
    if stac_api is not None:
        origin = f"the item found by {shown(stac_api)}"
        for item, location in search_items(
                stac_api, collections=collections,
                bbox=None if bbox is None else tuple(float(value) for value in bbox),
                intersects=intersects, datetime_range=(start, end), max_cloud=cloud_limit,
                timeout=timeout, config=config):
            identifier = str(item["id"])
            entries.append(_stac_entry(item, ItemReference(item, location, identifier),
                                       identifier, origin))

    kept: list[CompositeItem] = []
    dropped: list[Dropped] = []
    first: dict[str, str] = {}
    for entry in entries:
        if entry.id in first:
            dropped.append(Dropped(entry.id, f"a duplicate of {shown(first[entry.id])}"))
            continue
        first[entry.id] = entry.origin
        if entry.item is None:
            dropped.append(Dropped(entry.id, entry.reason or "not an item"))
            continue
        reason = _left_out(entry.item, start, end, area, cloud_limit)
        if reason is None:
            kept.append(entry.item)
        else:
            dropped.append(Dropped(entry.id, reason))
    kept.sort(key=lambda item: (item.datetime, item.id))
    return kept, dropped


def _left_out(item: CompositeItem, start: dt.datetime | None, end: dt.datetime | None,
              area: Sequence[_Shape], max_cloud: float | None) -> str | None:
    """Why `item` is left out, or None."""
    if (start is not None and item.datetime < start) or (end is not None and item.datetime > end):
        return f"outside the dates {_range_text(start, end)} (acquired {_utc_text(item.datetime)})"
    if any(_misses(item, shape) for shape in area):
        return "misses the area"
    if max_cloud is not None and item.cloud_cover is not None and item.cloud_cover > max_cloud:
        return f"cloud cover {item.cloud_cover:g}% above {max_cloud:g}%"
    return None


__all__ = ["BBox", "CompositeItem", "DatetimeRange", "Dropped", "collect_items",
           "parse_datetime_range", "solar_day"]
