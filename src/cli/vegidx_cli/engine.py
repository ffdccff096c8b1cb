"""The extension module, imported on first use, the engine threads it leaves
running, and the one request each engine call carries."""
from __future__ import annotations

import atexit
import os
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field, fields
from typing import Any, Literal

# Set by the `vegidx` program, which owns its process: GDAL's messages from
# threads that are not vegidx's are not printed (see `engine`).
quiet_gdal_elsewhere = False


def engine() -> Any:
    """The extension module, imported on first use so that the pure-Python
    parts (the version, argument parsing) work without it."""
    import vegidx
    if quiet_gdal_elsewhere:
        vegidx._quiet_gdal_elsewhere()
    return vegidx


def wait_for_engine_threads(seconds: float) -> None:
    """Waits, at most `seconds`, until no engine thread of a stopped call is
    left in this process. A call stopped while it waited on a silent server
    returns before its engine thread has ended (that thread writes nothing
    and ends at GDAL's network timeout)."""
    vegidx = sys.modules.get("vegidx")
    left = getattr(vegidx, "_engine_threads_left", None)
    deadline = time.monotonic() + seconds
    while left is not None and left() and time.monotonic() < deadline:
        time.sleep(0.05)


# An interpreter that exits destroys GDAL's drivers and the datasets still
# open: the engine threads of stopped calls end first (they do within GDAL's
# network timeouts).
atexit.register(wait_for_engine_threads, 60.0)


# ----------------------------------------------------------- the request --
# What one engine call is asked to do, as frozen (and picklable) dataclasses
# that mirror the engine's request; `native_request` makes the extension's
# `_Request` of one, `run` runs it.

Radiometry = Literal["as_stored", "explicit", "band_metadata"]
MaskKind = Literal["classes", "bits"]
Pairs = tuple[tuple[str, str], ...]


@dataclass(frozen=True)
class EngineBand:
    """A band the engine reads, by its role ("red", "nir"): band `band`
    (from 1) of `file` (the name GDAL opens). `scale` and `offset` calibrate
    it with radiometry "explicit"; `nodata`, a product's nodata value,
    marks its invalid pixels (with `mask`) whatever the file declares."""
    name: str
    file: str | bytes
    band: int
    scale: float = 1.0
    offset: float = 0.0
    nodata: float | None = None


@dataclass(frozen=True)
class EngineMask:
    """A cloud and shadow mask read with the bands: pixels of band `band` of
    `file` whose class is one of `values` (kind "classes") or with one of the
    bits `values` set (kind "bits") come out NaN, grown by `dilate` pixels
    but for the `undilated` ones; `description` goes into the output's
    metadata."""
    kind: MaskKind
    file: str | bytes
    values: tuple[int, ...]
    band: int = 1
    undilated: tuple[int, ...] = ()
    dilate: int = 0
    description: str = ""


@dataclass(frozen=True)
class SuspectValues:
    """A guard on a calibration's offset: when more than `share` of the
    first valid red values (as stored) are within [low, high], a
    RuntimeWarning, or with `strict` a ValueError."""
    low: float
    high: float
    share: float = 0.05
    strict: bool = False


@dataclass(frozen=True)
class EngineOutput:
    """The file written: `format` "GTiff" or "COG", `data_type` "Float32" or
    "Int16", GDAL creation options ("KEY=VALUE") and metadata items. With
    `indices`, a band per index in that order, each described by its name;
    without, NDVI alone in an undescribed band."""
    file: str | bytes
    format: str = "GTiff"
    data_type: str = "Float32"
    creation_options: tuple[str, ...] = ()
    metadata: Pairs = ()
    indices: tuple[str, ...] = ()


@dataclass(frozen=True)
class RunSettings:
    """How a call runs. `verbose` and `announce` print GDAL's progress bar and
    the line before it on C stdout; `device` None and `threads` None defer to
    VEGIDX_DEVICE and VEGIDX_NUM_THREADS; `config` holds GDAL configuration
    options for this call; `product_inputs` opens the bands and mask as a
    product's files (GeoTIFF and JPEG 2000 only, no side files);
    `temporary_token` (None: the process's own) goes into the names of the
    call's hidden temporary files; `warn_all_nan` warns of an output that is
    all NaN."""
    chunk_size: int = 256
    verbose: bool = True
    announce: bool = True
    device: str | None = None
    warn_fallback: bool = True
    threads: int | None = None
    config: Pairs = ()
    product_inputs: bool = False
    temporary_token: str | None = None
    warn_all_nan: bool = True


@dataclass(frozen=True)
class EngineArea:
    """The area the output covers: the box `west`, `south`, `east`, `north`
    in `crs` (longitude and latitude for a geographic one), snapped outward to
    whole pixels of the first band's grid, nothing resampled."""
    west: float
    south: float
    east: float
    north: float
    crs: str = "EPSG:4326"


@dataclass(frozen=True)
class EngineGrid:
    """The grid the output is on instead of the scene's: `crs` (any CRS GDAL
    reads, "utm" for the UTM zone of the area's centre, "" the scene's),
    `resolution` (x, y; None: the scene's), pixel edges on whole multiples of
    it; `resampling` for reflectance (None: bilinear, or average where a
    target pixel spans two or more source pixels)."""
    crs: str = ""
    resolution: tuple[float, float] | None = None
    resampling: str | None = None
    # Pixel edges on this point plus whole multiples of the resolution.
    anchor: tuple[float, float] = (0.0, 0.0)


@dataclass(frozen=True)
class EngineRequest:
    """One engine call: NDVI of the "red" and "nir" `bands`, written to
    `output`. `mask` makes pixels that are nodata, masked or transparent in
    either band NaN."""
    bands: tuple[EngineBand, ...]
    output: EngineOutput
    radiometry: Radiometry = "as_stored"
    mask: bool = False
    cloud_mask: EngineMask | None = None
    suspect_red: SuspectValues | None = None
    settings: RunSettings = field(default_factory=RunSettings)
    area: EngineArea | None = None
    # A vector file of polygons (GeoJSON, GeoPackage, Shapefile, ...): the
    # output covers their bounding box; pixels outside every polygon are NaN.
    aoi: str | bytes | None = None
    grid: EngineGrid | None = None


# The one place where the strings of a request become the engine's enums:
# (each spelling taken -> the name of its member, the message for any other).
_FORMATS = ({"GTiff": "gtiff", "GTIFF": "gtiff", "gtiff": "gtiff", "COG": "cog", "cog": "cog"},
            "format must be 'GTiff' or 'COG'")
_DATA_TYPES = ({"Float32": "float32", "float32": "float32", "Int16": "int16", "int16": "int16"},
               "data_type must be 'Float32' or 'Int16'")
_RADIOMETRIES = ({name: name for name in ("as_stored", "explicit", "band_metadata")},
                 "radiometry must be 'as_stored', 'explicit' or 'band_metadata'")
_MASK_KINDS = ({"classes": "classes", "bits": "bits"}, "a cloud mask's kind must be "
               "'classes' or 'bits'")


def _member(enum: Any, spellings: tuple[dict[str, str], str], value: object) -> Any:
    names, message = spellings
    name = names.get(value) if isinstance(value, str) else None
    if name is None:
        raise ValueError(f"{message}, not {value!r}")
    return enum[name]


def _filled(native: Any, value: Any, **converted: Any) -> Any:
    """`native` (one of the extension's request classes) with each field of
    the dataclass `value` set by its name: as `converted` gives it, else as
    it is."""
    for item in fields(value):
        setattr(native, item.name,
                converted[item.name] if item.name in converted else getattr(value, item.name))
    return native


def _name(name: str | bytes) -> str | bytes:
    # A name as the file system holds it: one that is not UTF-8 (a str with
    # lone surrogates, from os.fsdecode) reaches GDAL as its own bytes.
    return os.fsencode(name) if isinstance(name, str) else name


def native_request(request: EngineRequest) -> Any:
    """The extension's `_Request` for `request`: ValueError for a format,
    data type, radiometry or mask kind the engine does not know (the engine
    checks the rest before it runs it)."""
    vegidx = engine()
    native = vegidx._Request()
    native.bands = [_filled(vegidx._Band(), band, file=_name(band.file))
                    for band in request.bands]
    native.radiometry = _member(vegidx._Radiometry, _RADIOMETRIES, request.radiometry)
    native.mask = request.mask
    if request.cloud_mask is not None:
        _filled(native.cloud_mask, request.cloud_mask, file=_name(request.cloud_mask.file),
                kind=_member(vegidx._MaskKind, _MASK_KINDS, request.cloud_mask.kind))
    if request.suspect_red is not None:
        native.suspect_red = _filled(vegidx._SuspectValues(), request.suspect_red)
    if request.area is not None:
        native.area = _filled(vegidx._Area(), request.area)
    if request.aoi is not None:
        native.aoi = _name(request.aoi)
    if request.grid is not None:
        target = vegidx._TargetGrid()
        target.crs = request.grid.crs
        if request.grid.resolution is not None:
            target.resolution_x, target.resolution_y = request.grid.resolution
        target.resampling = request.grid.resampling or ""
        target.anchor_x, target.anchor_y = request.grid.anchor
        native.target = target
    output = request.output
    native.output.file = _name(output.file)
    native.output.format = _member(vegidx._OutputFormat, _FORMATS, output.format)
    native.output.type = _member(vegidx._OutputType, _DATA_TYPES, output.data_type)
    native.output.creation_options = output.creation_options
    native.output.metadata = output.metadata
    native.output.indices = list(output.indices)
    _filled(native.settings, request.settings)
    return native


def run(request: EngineRequest, progress: Callable[[float], object] | None = None,
        cancel: Callable[[], object] | None = None) -> int:
    """Runs `request`; returns the output's pixel count. `progress(fraction)`
    is called from this thread as the rows are written, in order, ending at
    1.0; `cancel()` is called between chunks, and an exception either raises
    stops the call, which then leaves nothing, and propagates."""
    pixels: int = engine()._run(native_request(request), progress=progress, cancel=cancel)
    return pixels


def plan(request: EngineRequest) -> dict[str, Any]:
    """What `request` would read and write, reading no pixel: the output's
    grid ("crs" as WKT, "geotransform", "width", "height") and the "bands"
    ((name, file, band number) each) the source reads onto it."""
    result: dict[str, Any] = engine()._plan(native_request(request))
    return result


def plan_each(requests: Sequence[EngineRequest], headers_only: bool,
              threads: int) -> list[dict[str, Any] | BaseException]:
    """`plan` of each request in one engine call, on up to `threads`
    threads: each a plan, or the exception `plan` would have raised. With
    `headers_only` (requests without area or grid), the finest band's grid
    from the files' headers, the scene not checked: for a caller that reads
    it later, checks and all."""
    results: list[dict[str, Any] | BaseException] = engine()._plan_each(
        [native_request(request) for request in requests], headers_only, threads)
    return results


# --------------------------------------------------------- the composite --
# Many scenes through the same stream into per-pixel reducers: what one
# composite call is asked to do, as frozen (and picklable) dataclasses.

@dataclass(frozen=True)
class EngineObservation:
    """One scene of a composite: its `bands` (by role, as EngineBand),
    calibration (`radiometry`), validity masks (`mask`) and cloud mask, read
    onto the composite's grid. `day` is its date in days since 1970-01-01
    (UTC), which `greenest_date` reports; observations with the same `fuse`
    key (the same solar day) are fused first, pixel by pixel, the first
    clear value in the order given. `label` names it in messages."""
    bands: tuple[EngineBand, ...]
    day: int
    fuse: int
    label: str
    radiometry: Radiometry = "as_stored"
    mask: bool = False
    cloud_mask: EngineMask | None = None


@dataclass(frozen=True)
class CompositeGrid:
    """The composite's output grid: `crs` (WKT, or anything GDAL reads), the
    geotransform (north up) and the size in pixels."""
    crs: str
    geotransform: tuple[float, float, float, float, float, float]
    width: int
    height: int


@dataclass(frozen=True)
class EngineComposite:
    """One composite: every observation on `grid`, each index of `indices`
    reduced over time by each of `reducers` ("median", "mean", "min", "max",
    "std", "greenest" or "pNN", 1 <= NN <= 99). The output's bands are
    `<index>_<reducer>` in that order, then `greenest_date` (with
    "greenest"), then `clear_count`. `resampling` is for reflectance of
    observations not on the grid (None: bilinear, or average where a grid
    pixel spans two or more source pixels); `aoi` makes pixels outside its
    polygons NaN; `memory` bounds, in bytes, the values held for a chunk of
    rows (0: a default)."""
    observations: tuple[EngineObservation, ...]
    grid: CompositeGrid
    indices: tuple[str, ...]
    reducers: tuple[str, ...]
    output: EngineOutput
    resampling: str | None = None
    aoi: str | bytes | None = None
    memory: int = 0
    settings: RunSettings = field(default_factory=RunSettings)


def composite_bands(indices: tuple[str, ...], reducers: tuple[str, ...]) -> tuple[str, ...]:
    """The names of a composite's output bands, in order."""
    names = [f"{index}_{reducer}" for index in indices for reducer in reducers]
    if "greenest" in reducers:
        names.append("greenest_date")
    names.append("clear_count")
    return tuple(names)


def native_composite(request: EngineComposite) -> Any:
    """The extension's `_Composite` for `request`."""
    vegidx = engine()
    native = vegidx._Composite()
    observations = []
    for observation in request.observations:
        item = vegidx._Observation()
        scene = EngineRequest(bands=observation.bands, output=request.output,
                              radiometry=observation.radiometry, mask=observation.mask,
                              cloud_mask=observation.cloud_mask, settings=request.settings)
        item.scene = native_request(scene)
        item.day = observation.day
        item.fuse = observation.fuse
        item.label = observation.label
        observations.append(item)
    native.observations = observations
    grid = request.grid
    native.crs = grid.crs
    native.geotransform = list(grid.geotransform)
    native.width = grid.width
    native.height = grid.height
    native.indices = list(request.indices)
    native.reducers = list(request.reducers)
    native.resampling = request.resampling or ""
    if request.aoi is not None:
        native.aoi = _name(request.aoi)
    native.memory = request.memory
    native.output = native_request(EngineRequest(bands=(), output=request.output,
                                                 settings=request.settings))
    return native


def composite(request: EngineComposite, progress: Callable[[float], object] | None = None,
              cancel: Callable[[], object] | None = None) -> int:
    """Runs the composite `request` in this process and writes its output;
    returns the output's pixel count. `progress` and `cancel` as in `run`."""
    pixels: int = engine()._composite(native_composite(request), progress=progress,
                                      cancel=cancel)
    return pixels


def composite_block(request: EngineComposite, row: int, rows: int,
                    cancel: Callable[[], object] | None = None) -> bytes:
    """Rows [row, row + rows) of the composite `request`, computed and not
    written: every output band's values (float32, native byte order) one band
    after another, each `rows` x width. This is what a cluster's task runs."""
    values: bytes = engine()._composite_block(native_composite(request), row, rows,
                                              cancel=cancel)
    return values


def composite_write(request: EngineComposite, block_rows: int,
                    fetch: Callable[[int, int], bytes],
                    progress: Callable[[float], object] | None = None) -> int:
    """Writes the composite `request` from blocks computed elsewhere:
    `fetch(row, rows)` is called on this thread, in row order, for each block
    of `block_rows` rows (the last may have fewer), and returns what
    `composite_block` returned for it. An exception `fetch` or `progress`
    raises (Ctrl-C's among them) stops the call: nothing is left."""
    writer = engine()._CompositeWriter(native_composite(request))
    height = request.grid.height
    for row in range(0, height, block_rows):
        rows = min(block_rows, height - row)
        writer._write(row, rows, fetch(row, rows))
        if progress is not None:
            progress((row + rows) / height)
    writer._commit()
    return request.grid.width * height
