"""From items to one composite: each item resolved to the bands its indices
read, the grid they all go onto, the observations in date order with the
solar day that fuses them, and the output's provenance."""
from __future__ import annotations

import concurrent.futures
import dataclasses
import functools
import datetime as dt
import json
import math
import os
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from vegidx_cli import engine as engine_module
from vegidx_cli.composites.items import CompositeItem, Dropped, solar_day
from vegidx_cli.engine import (CompositeGrid, EngineArea, EngineComposite, EngineGrid,
                               EngineObservation, EngineOutput, EngineRequest, RunSettings)
from vegidx_cli.options import Options
from vegidx_cli.products import ProductOptions, ProductScene, resolve_with

FIXED_REDUCERS = ("median", "mean", "min", "max", "std", "greenest")
_PERCENTILE = re.compile(r"p([1-9][0-9]?)")

# Items resolved at once (their documents read, their files' headers).
RESOLVING_THREADS = 8


_EPOCH = dt.date(1970, 1, 1)


def parse_reducers(text: str | Sequence[str]) -> tuple[str, ...]:
    """Reducer names, comma-separated or as a sequence: median, mean, min,
    max, std, greenest, or pNN (a percentile from 1 to 99). ValueError
    naming the known ones otherwise, or for a name given twice."""
    parts = text.split(",") if isinstance(text, str) else list(text)
    names = tuple(str(part).strip().lower() for part in parts if str(part).strip())
    if not names:
        raise ValueError("no reducer named")
    for name in names:
        if name not in FIXED_REDUCERS and not _PERCENTILE.fullmatch(name):
            raise ValueError(f"unknown reducer {name!r} (known: {', '.join(FIXED_REDUCERS)}, "
                             "and pNN for a percentile from p1 to p99)")
        if names.count(name) > 1:
            raise ValueError(f"the reducer {name} is listed twice")
    return names


def parse_memory(text: str) -> int:
    """A memory size: bytes, or with a unit K, M, G (powers of 1024, an
    optional "B" or "iB" after)."""
    match = re.fullmatch(r"\s*([0-9]+(?:\.[0-9]*)?)\s*([kmg]?)(?:i?b)?\s*", text.lower())
    if match is None:
        raise ValueError(f"not a memory size: {text!r} (such as 512M or 2G)")
    size = float(match.group(1)) * 1024 ** " kmg".index(match.group(2) or " ")
    if size < 1:
        raise ValueError(f"a memory size must be positive, not {text!r}")
    return int(size)


class ItemFailed(Exception):
    """An item that could not be resolved or read: its id, and the error."""

    def __init__(self, item_id: str, error: BaseException) -> None:
        super().__init__(f"item {item_id}: {error}")
        self.item_id = item_id
        self.error = error


@dataclass(frozen=True)
class Resolved:
    """An item resolved: its scene (bands, calibration, mask) and the grid
    of its finest band (the engine's plan of it, no pixel read)."""
    item: CompositeItem
    scene: ProductScene
    grid: dict[str, Any]


def _needed_indices(indices: Sequence[str], reducers: Sequence[str]) -> tuple[str, ...]:
    # The greenest observation is the one of highest NDVI.
    if "greenest" in reducers and "ndvi" not in indices:
        return (*indices, "ndvi")
    return tuple(indices)


def _settings(settings: RunSettings) -> RunSettings:
    # Items name their files in documents: opened as a product's files.
    return dataclasses.replace(settings, product_inputs=True)


def _scene_request(scene: ProductScene, output: str | bytes, settings: RunSettings,
                   **area_and_grid: Any) -> EngineRequest:
    return EngineRequest(bands=scene.engine_bands(), output=EngineOutput(output),
                         radiometry="explicit", cloud_mask=scene.engine_mask(),
                         settings=_settings(settings), **area_and_grid)


def resolve_items(items: Sequence[CompositeItem], output: str | bytes,
                  product_options: ProductOptions, indices: Sequence[str],
                  settings: RunSettings, skip_failed: bool,
                  dropped: list[Dropped]) -> list[Resolved]:
    """Each item resolved to the bands `indices` read, with its native grid.
    An item that cannot be: ItemFailed, or with `skip_failed` it is dropped
    (appended to `dropped` with the reason)."""
    options = dataclasses.replace(product_options, indices=tuple(indices))

    def resolve(item: CompositeItem) -> tuple[ProductScene, EngineRequest] | BaseException:
        try:
            scene = resolve_with(item.product, options)
            return scene, _scene_request(scene, output, settings)
        except (OSError, ValueError, RuntimeError) as error:
            return error

    # Several at a time: over the network each is a few round trips.
    with concurrent.futures.ThreadPoolExecutor(max_workers=RESOLVING_THREADS) as threads:
        scenes = list(threads.map(resolve, items))
    # Their grids from their files' headers, in one engine call (the engine
    # checks each scene when it reads it): on a few threads (more over the
    # network), each of which keeps what it learnt of coordinate systems from
    # one scene to the next.
    requests = [scene[1] for scene in scenes if not isinstance(scene, BaseException)]
    grids = iter(engine_module.plan_each(requests, headers_only=True,
                                         threads=settings.threads or os.cpu_count() or 1))
    resolved = []
    for item, scene in zip(items, scenes):
        if isinstance(scene, BaseException):
            error = scene
        else:
            grid = next(grids)  # in the order of the scenes found
            if not isinstance(grid, BaseException):
                resolved.append(Resolved(item, scene[0], grid))
                continue
            error = grid
        if not isinstance(error, (OSError, ValueError, RuntimeError)):
            raise error
        if not skip_failed:
            if isinstance(error, ValueError):   # the request as given
                raise ValueError(f"item {item.id}: {error}") from error
            raise ItemFailed(item.id, error) from error
        dropped.append(Dropped(item.id, f"cannot be read: {error}"))
    return resolved


def _bounds(grid: dict[str, Any]) -> tuple[float, float, float, float]:
    g = grid["geotransform"]
    x0, x1 = g[0], g[0] + grid["width"] * g[1]
    y0, y1 = g[3] + grid["height"] * g[5], g[3]
    return min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1)


def _resolution(grid: dict[str, Any]) -> tuple[float, float]:
    g = grid["geotransform"]
    return abs(g[1]), abs(g[5])


@functools.lru_cache(maxsize=256)
def _same_crs(first: str, second: str) -> bool:
    return first == second or bool(engine_module.engine()._same_crs(first, second))


def choose_grid(resolved: Sequence[Resolved], output: str | bytes, options: Options,
                settings: RunSettings) -> CompositeGrid:
    """The composite's grid. Its CRS is `options.crs`, or the one most items
    are in (the earliest item's among equals); its resolution
    `options.resolution`, or the finest band's of the items in that CRS.
    Pixel edges lie where those items' do (or on whole multiples of the
    resolution); the grid covers the area asked for, or else every item."""
    first = resolved[0].scene
    area_and_aoi = options.engine_area_and_grid()
    area: EngineArea | None = area_and_aoi["area"]
    aoi: str | bytes | None = area_and_aoi["aoi"]
    if options.crs is None:
        # The CRSs in order of first appearance, with how many items are in each.
        kinds: list[tuple[str, int]] = []
        for entry in resolved:
            for k, (wkt, count) in enumerate(kinds):
                if _same_crs(wkt, entry.grid["crs"]):
                    kinds[k] = (wkt, count + 1)
                    break
            else:
                kinds.append((entry.grid["crs"], 1))
        crs = max(kinds, key=lambda kind: kind[1])[0]
    else:
        # As the engine reads it ("utm": the zone of the area's centre).
        crs = engine_module.plan(_scene_request(first, output, settings, area=area,
                                                aoi=aoi,
                                                grid=EngineGrid(crs=options.crs)))["crs"]
    sharing = [entry for entry in resolved if _same_crs(entry.grid["crs"], crs)]
    resolution: tuple[float, float]
    if options.resolution is not None:
        resolution = (options.resolution if isinstance(options.resolution, tuple)
                      else (options.resolution, options.resolution))
    elif sharing:
        finest = min(_resolution(entry.grid)[0] for entry in sharing)
        resolution = (finest, min(_resolution(entry.grid)[1] for entry in sharing))
    else:
        # GDAL's suggestion for the first item in that CRS.
        planned = engine_module.plan(_scene_request(
            resolved[0].scene, output, settings, grid=EngineGrid(crs=crs)))
        resolution = _resolution(planned)
    anchor = (0.0, 0.0)
    for entry in sharing:
        if _resolution(entry.grid) == resolution:
            g = entry.grid["geotransform"]
            anchor = (math.fmod(g[0], resolution[0]), math.fmod(g[3], resolution[1]))
            break
    target = EngineGrid(crs=crs, resolution=resolution, resampling=options.resampling,
                        anchor=anchor)
    if options.bbox is not None or options.aoi is not None:
        planned = engine_module.plan(_scene_request(first, output, settings, area=area,
                                                    aoi=aoi, grid=target))
        return _grid_of(planned)
    # Every item's extent on that grid.
    boxes = []
    wkt = ""
    def extent(entry: Resolved) -> dict[str, Any]:
        if _on_grid(entry.grid, crs, resolution, anchor):
            return entry.grid
        return engine_module.plan(_scene_request(entry.scene, output, settings, grid=target))

    with concurrent.futures.ThreadPoolExecutor(max_workers=RESOLVING_THREADS) as threads:
        extents = list(threads.map(extent, resolved))
    for planned in extents:
        wkt = wkt or planned["crs"]
        boxes.append(_bounds(planned))
    west = min(box[0] for box in boxes)
    south = min(box[1] for box in boxes)
    east = max(box[2] for box in boxes)
    north = max(box[3] for box in boxes)
    rx, ry = resolution
    width, height = round((east - west) / rx), round((north - south) / ry)
    if width >= 2**31 or height >= 2**31:
        raise ValueError(f"the grid would be {width} x {height} pixels, more than 2^31 - 1 "
                         "a side")
    return CompositeGrid(wkt, (west, rx, 0.0, north, 0.0, -ry), width, height)


def _on_grid(grid: dict[str, Any], crs: str, resolution: tuple[float, float],
             anchor: tuple[float, float]) -> bool:
    """Whether a native grid's pixels are on the composite's: the same CRS
    and resolution, edges on the anchor's."""
    g = grid["geotransform"]
    if g[2] != 0.0 or g[4] != 0.0 or _resolution(grid) != resolution or g[5] >= 0:
        return False
    columns = (g[0] - anchor[0]) / resolution[0]
    rows = (g[3] - anchor[1]) / resolution[1]
    return (abs(columns - round(columns)) < 1e-6 and abs(rows - round(rows)) < 1e-6
            and _same_crs(grid["crs"], crs))


def _grid_of(planned: dict[str, Any]) -> CompositeGrid:
    g = planned["geotransform"]
    return CompositeGrid(planned["crs"], (g[0], g[1], g[2], g[3], g[4], g[5]),
                         planned["width"], planned["height"])


def _overlaps(grid: CompositeGrid, entry: Resolved) -> bool:
    """Whether an item in the grid's CRS reaches the grid (items in other
    CRSs are taken to: their footprint was checked against the area)."""
    if not _same_crs(entry.grid["crs"], grid.crs):
        return True
    west, south, east, north = _bounds(entry.grid)
    g = grid.geotransform
    gx1 = g[0] + grid.width * g[1]
    gy0 = g[3] + grid.height * g[5]
    return west < gx1 and east > g[0] and south < g[3] and north > gy0


def day_number(item: CompositeItem) -> int:
    """The item's date (UTC) in days since 1970-01-01."""
    moment = item.datetime.astimezone(dt.timezone.utc)
    return (moment.date() - _EPOCH).days


def observations(resolved: Sequence[Resolved], mask: bool) -> tuple[EngineObservation, ...]:
    """The items as the engine's observations: by solar day, then by id,
    each solar day one fusion key."""
    ordered = sorted(resolved, key=lambda entry: (solar_day(entry.item), entry.item.id))
    return tuple(EngineObservation(bands=entry.scene.engine_bands(), day=day_number(entry.item),
                                   fuse=solar_day(entry.item).toordinal(), label=entry.item.id,
                                   radiometry="explicit", mask=mask,
                                   cloud_mask=entry.scene.engine_mask())
                 for entry in ordered)


def provenance(resolved: Sequence[Resolved], dropped: Sequence[Dropped],
               indices: Sequence[str], reducers: Sequence[str],
               grid: CompositeGrid) -> tuple[tuple[str, str], ...]:
    """The output's metadata: the items used (ids and dates), those dropped
    with their reasons, the indices and reducers, the grid, each item's
    cloud-mask rule and calibration source. Lists are JSON."""
    ordered = sorted(resolved, key=lambda entry: (solar_day(entry.item), entry.item.id))
    used = [{"id": entry.item.id,
             "datetime": entry.item.datetime.astimezone(dt.timezone.utc).isoformat(),
             "solar_day": solar_day(entry.item).isoformat(),
             "calibration": entry.scene.calibration_source,
             "cloud_mask": (entry.scene.cloud_mask.rule
                            if entry.scene.cloud_mask is not None else "none")}
            for entry in ordered]
    masks = sorted({str(item["cloud_mask"]) for item in used})
    g = grid.geotransform
    return (("COMPOSITE_ITEMS", json.dumps(used)),
            ("COMPOSITE_DROPPED", json.dumps([{"id": item.id, "reason": item.reason}
                                              for item in dropped])),
            ("COMPOSITE_INDICES", ",".join(indices)),
            ("COMPOSITE_REDUCERS", ",".join(reducers)),
            ("COMPOSITE_GRID", json.dumps({"geotransform": list(g), "width": grid.width,
                                           "height": grid.height})),
            ("CLOUD_MASK", "; ".join(masks)))


def composite_request(resolved: Sequence[Resolved], dropped: list[Dropped],
                      output: str | bytes, options: Options, indices: Sequence[str],
                      reducers: Sequence[str], memory: int,
                      settings: RunSettings, chunk_rows: int = 0) -> EngineComposite:
    """The engine's composite of the resolved items on the grid `options`
    ask for, `chunk_rows` rows per chunk at most (0: as the memory budget
    and the scenes' blocks suggest). Items in the grid's CRS that miss it
    are dropped. ValueError when no item is left."""
    if not resolved:
        raise ValueError("no item on the area and dates")
    grid = choose_grid(resolved, output, options, settings)
    kept = []
    for entry in resolved:
        if _overlaps(grid, entry):
            kept.append(entry)
        else:
            dropped.append(Dropped(entry.item.id, "misses the area"))
    if not kept:
        raise ValueError("no item on the area and dates")
    metadata = provenance(kept, dropped, indices, reducers, grid)
    return EngineComposite(
        observations=observations(kept, options.mask), grid=grid, indices=tuple(indices),
        reducers=tuple(reducers),
        output=options.engine_output(output, metadata),
        resampling=options.resampling, aoi=options.engine_area_and_grid()["aoi"],
        memory=memory,
        settings=_settings(dataclasses.replace(settings, chunk_size=chunk_rows)))
