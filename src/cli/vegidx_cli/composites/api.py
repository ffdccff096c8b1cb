"""`composite`: a season's composite of any index, from items, product
folders or a STAC API search, in this process or on a Dask cluster."""
from __future__ import annotations

import dataclasses
import datetime as dt
import os
import threading
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any

from vegidx_cli.api import ProgressBar
from vegidx_cli.composites.items import (DatetimeRange, Dropped, collect_items,
                                        parse_datetime_range)
from vegidx_cli.composites.plan import (ItemFailed, composite_request, parse_memory,
                                       parse_reducers, resolve_items, _needed_indices)
from vegidx_cli.composites.run import run_composite
from vegidx_cli.engine import EngineComposite, composite_bands, engine
from vegidx_cli.options import (LONGITUDE_LATITUDE, DataType, Device, Format, Options,
                                Resampling, Resolution)
from vegidx_cli.paths import AnyPath, absolute, expand_user, is_local
from vegidx_cli.products import INDEX_BANDS, ProductOptions

_READ_FAILURE = "failed to read the item "


@dataclass
class CompositeReport:
    """What a composite did: the output, its bands, the items used (id and
    acquisition time, UTC) and those dropped with their reasons."""
    output: str
    bands: tuple[str, ...] = ()
    used: list[tuple[str, dt.datetime]] = field(default_factory=list)
    dropped: list[Dropped] = field(default_factory=list)
    pixels: int = 0
    seconds: float = 0.0


def _indices(indices: Sequence[str]) -> tuple[str, ...]:
    if isinstance(indices, str):
        indices = indices.split(",")
    names = tuple(name.strip().lower() for name in indices if name.strip())
    if not names:
        raise ValueError("no index named")
    for name in names:
        if name not in INDEX_BANDS:
            raise ValueError(f"unknown index {name!r} (known: {', '.join(INDEX_BANDS)})")
        if names.count(name) > 1:
            raise ValueError(f"the index {name} is listed twice")
    return names


def _source(source: Any) -> Any:
    # Local names made absolute here: workers resolve them elsewhere.
    if isinstance(source, (str, bytes, os.PathLike)):
        name = os.fsdecode(os.fspath(source))
        return absolute(name) if is_local(name) else name
    return source


def area_lonlat(options: Options) -> tuple[float, float, float, float] | None:
    """The area's bounds in longitude and latitude, for finding items."""
    if options.aoi is None and options.bbox is None:
        return None
    if options.aoi is None and options.bbox_crs == LONGITUDE_LATITUDE:
        west, south, east, north = options.bbox  # type: ignore[misc]
        return west, south, east, north
    vegidx = engine()
    area = None
    if options.bbox is not None:
        area = vegidx._Area()
        area.west, area.south, area.east, area.north = options.bbox
        area.crs = options.bbox_crs
    aoi = None if options.aoi is None else os.fsdecode(options.aoi)
    west, south, east, north = vegidx._lonlat_bounds(area, aoi)
    return west, south, east, north


def _failed_label(error: BaseException, request: EngineComposite) -> str | None:
    """The item a read failure names, when it is one of `request`'s."""
    text = str(error)
    best = None
    for observation in request.observations:
        if text.startswith(f"{_READ_FAILURE}'{observation.label}'"):
            if best is None or len(observation.label) > len(best):
                best = observation.label
    return best


def composite(sources: Iterable[Any], output: AnyPath, *,
              indices: Sequence[str] = ("ndvi",), reducers: Sequence[str] | str = ("median",),
              stac_api: str | None = None, collections: Iterable[str] = (),
              max_cloud: float | None = None, datetime: str | DatetimeRange | None = None,
              bbox: Sequence[float] | None = None, bbox_crs: str = LONGITUDE_LATITUDE,
              aoi: AnyPath | None = None, crs: str | None = None,
              resolution: Resolution | None = None, resampling: Resampling | None = None,
              scale: float | None = None, offset: float | None = None,
              cloud_mask: bool = True, mask_classes: Iterable[int] | None = None,
              qa_bits: Iterable[int] | None = None, mask_dilate: int = 0,
              mask: bool = True, format: Format = "GTiff", data_type: DataType = "Float32",
              creation_options: Iterable[str] = (), chunk_size: int | None = None,
              threads: int | None = None, device: Device | None = None,
              memory: int | str | None = None, skip_failed: bool = False,
              client: Any = None, scheduler: str | None = None, workers: int | None = None,
              verbose: bool = True, progress: Callable[[float], object] | None = None,
              cancel: threading.Event | None = None,
              config: Iterable[tuple[str, str]] = (), timeout: float = 30.0
              ) -> CompositeReport:
    """Reduces each of `indices` over time, per pixel, by each of `reducers`,
    over the items of `sources` (STAC Item or ItemCollection files or URLs,
    Sentinel-2 L2A SAFE folders, Landsat C2 L2 folders or MTLs) and of a
    `stac_api` search (`collections`, `max_cloud`), within `datetime`
    ("START/END") and the area (`bbox` in `bbox_crs`, or the polygons of
    `aoi`, outside which pixels are NaN).

    The output's bands are ``<index>_<reducer>`` for each index and each
    reducer in order, then ``greenest_date`` (days since 1970-01-01, UTC)
    with "greenest", then ``clear_count``; each band is described by its
    name. Reducers: "median", "mean", "min", "max", "std" (population),
    "pNN" (a percentile, 1-99, numpy's linear method) and "greenest" (every
    index's value of the observation of highest NDVI, the earliest among
    equals). Each is computed from the clear observations in float64 and
    rounded once to float32, as numpy's nan-functions do.

    The grid: `crs` (default: the CRS most items share) and `resolution`
    (default: the finest band's), pixel edges where the items' lie; items
    on other grids are warped onto it (`resampling` for reflectance, the
    nearest class for masks). Items of one solar day are fused first, pixel
    by pixel, the first clear value in item-id order. `memory` bounds the
    values held for a chunk of rows (bytes, or "512M"; default 256 MiB;
    over the network half of it holds the items' compressed blocks, each
    file's fetched in one request);
    `chunk_size` caps the rows per chunk (default: whole rows of the
    scenes' blocks, as the budget allows).

    With `client`, `scheduler` (an address) or `workers`, the grid is split
    into blocks of rows, one Dask task each, written here in row order.
    Local paths are made absolute here.

    Raises ValueError (no item on the area and dates, an unknown index or
    reducer, a band an index needs that an item lacks), OSError or
    RuntimeError for an item that cannot be read (naming it; with
    `skip_failed` it is dropped and listed in the output's provenance),
    `StacApiError` for a search that fails. Stopping (`cancel`, Ctrl-C)
    leaves no output.
    """
    if isinstance(sources, (str, bytes, os.PathLike)):
        sources = [sources]   # one source, not its characters
    index_names = _indices(indices)
    reducer_names = parse_reducers(reducers)
    memory_bytes = (parse_memory(memory) if isinstance(memory, str) else int(memory or 0))
    config_pairs = tuple((str(key), str(value)) for key, value in config)
    options = Options(chunk_size=256 if chunk_size is None else chunk_size, device=device, threads=threads, mask=mask,
                      creation_options=creation_options, format=format, data_type=data_type,
                      bbox=bbox, bbox_crs=bbox_crs, aoi=aoi, crs=crs, resolution=resolution,
                      resampling=resampling)
    if options.aoi is not None:
        options = dataclasses.replace(options, aoi=absolute(os.fsdecode(options.aoi)))
    output_name = absolute(os.fsdecode(expand_user(os.fsdecode(os.fspath(output)))))
    product_options = ProductOptions(
        scale=scale, offset=offset, cloud_mask=cloud_mask,
        mask_classes=None if mask_classes is None else tuple(mask_classes),
        qa_bits=None if qa_bits is None else tuple(qa_bits), mask_dilate=mask_dilate,
        timeout=timeout, config=config_pairs)
    dates = parse_datetime_range(datetime) if isinstance(datetime, str) else datetime
    items, dropped = collect_items([_source(source) for source in sources],
                                   stac_api=stac_api, collections=tuple(collections),
                                   max_cloud=max_cloud, bbox=area_lonlat(options),
                                   datetime_range=dates, timeout=timeout, config=config_pairs)
    if not items:
        raise ValueError("no item on the area and dates")
    settings = options.engine_settings(verbose=False, announce=False, config=config_pairs)
    resolved = resolve_items(items, output_name, product_options,
                             _needed_indices(index_names, reducer_names), settings,
                             skip_failed, dropped)
    report = CompositeReport(output=output_name,
                             bands=composite_bands(index_names, reducer_names),
                             dropped=dropped)
    bar = ProgressBar(header="Writing the composite to disk...") if verbose else None

    def report_progress(fraction: float) -> None:
        if bar is not None:
            bar(fraction)
        if progress is not None:
            progress(fraction)

    while True:
        request = composite_request(resolved, dropped, output_name, options, index_names,
                                    reducer_names, memory_bytes, settings,
                                    chunk_rows=chunk_size or 0)
        try:
            pixels, seconds = run_composite(request, client=client, address=scheduler,
                                            workers=workers, progress=report_progress,
                                            cancel=cancel)
            break
        except (OSError, RuntimeError, ValueError) as error:
            label = _failed_label(error, request) if skip_failed else None
            if label is None:
                raise
            dropped.append(Dropped(label, f"cannot be read: {error}"))
            resolved = [entry for entry in resolved if entry.item.id != label]
        finally:
            if bar is not None:
                bar.end_line()
    report.used = [(observation.label, _moment(resolved, observation.label))
                   for observation in request.observations]
    report.pixels = pixels
    report.seconds = seconds
    return report


def _moment(resolved: Sequence[Any], label: str) -> dt.datetime:
    for entry in resolved:
        if entry.item.id == label:
            moment: dt.datetime = entry.item.datetime
            return moment
    raise LookupError(label)


__all__ = ["CompositeReport", "ItemFailed", "composite"]
