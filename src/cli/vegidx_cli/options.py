"""The options shared by the command line, `ndvi_scene` and `ndvi_batch`:
one definition of their defaults, their command-line spelling and their
validation, and the one place where they become the engine's request."""
from __future__ import annotations

import argparse
import math
import numbers
import os
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field, fields
from typing import Any, Literal, Union

from vegidx_cli.engine import (EngineArea, EngineBand, EngineGrid, EngineOutput, Pairs,
                               Radiometry, RunSettings)
from vegidx_cli.paths import expand_user, gdal_name

AnyPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

Device = Literal["auto", "cpu", "cuda"]
Format = Literal["GTiff", "COG"]
DataType = Literal["Float32", "Int16"]

DEVICES: tuple[str, ...] = ("auto", "cpu", "cuda")
FORMATS: tuple[str, ...] = ("GTiff", "COG")
DATA_TYPES: tuple[str, ...] = ("Float32", "Int16")

# GDAL's resampling methods, by the names its warper takes.
Resampling = Literal["near", "bilinear", "cubic", "cubicspline", "lanczos", "average", "rms",
                     "mode", "min", "max", "med", "q1", "q3", "sum"]
RESAMPLINGS: tuple[str, ...] = ("near", "bilinear", "cubic", "cubicspline", "lanczos", "average",
                                "rms", "mode", "min", "max", "med", "q1", "q3", "sum")

# A resolution as given: one number for both axes, or (x, y).
Resolution = Union[float, tuple[float, float]]

# The CRS of a bounding box unless told otherwise: longitude and latitude.
LONGITUDE_LATITUDE = "EPSG:4326"


@dataclass(frozen=True)
class Options:
    """How each scene is computed and written. `device` None and `threads`
    None defer to VEGIDX_DEVICE and VEGIDX_NUM_THREADS.

    The area written: `bbox` (west, south, east, north) in `bbox_crs`, or
    the bounding box of the polygons of the vector file `aoi`, pixels
    outside them NaN (not both); None: the whole scene. The grid: `crs`
    (any CRS GDAL reads, "EPSG:32633" or 32633, or "utm" for the UTM zone of
    the area's centre) and `resolution` (x and y, or one number for both),
    each None for the scene's own, `resampling` one of GDAL's (None:
    bilinear, or average where a target pixel spans two or more source
    pixels)."""
    chunk_size: int = 256
    device: str | None = None
    threads: int | None = None
    scale: float | None = None
    offset: float | None = None
    band_scale_offset: bool = False
    mask: bool = True
    creation_options: Iterable[str] = field(default_factory=tuple)
    format: str = "GTiff"
    data_type: str = "Float32"
    bbox: Sequence[float] | None = None
    bbox_crs: str = LONGITUDE_LATITUDE
    aoi: AnyPath | None = None
    crs: str | None = None
    resolution: Resolution | None = None
    resampling: str | None = None

    def __post_init__(self) -> None:
        # Normalise what callers commonly pass (a list of options, "cog",
        # "float32") before checking, so that the engine sees one spelling.
        if isinstance(self.creation_options, (str, bytes)):
            raise TypeError("creation_options is a sequence of \"KEY=VALUE\" strings, "
                            "not one string")
        object.__setattr__(self, "creation_options", tuple(self.creation_options))
        object.__setattr__(self, "format", _canonical(self.format, FORMATS, "format"))
        object.__setattr__(self, "data_type", _canonical(self.data_type, DATA_TYPES, "data_type"))
        object.__setattr__(self, "bbox", _bounds(self.bbox))
        object.__setattr__(self, "bbox_crs", _crs(self.bbox_crs, "bbox_crs"))
        object.__setattr__(self, "crs", None if self.crs is None else _crs(self.crs, "crs"))
        object.__setattr__(self, "resolution", _resolution(self.resolution))
        if self.resampling is not None:
            object.__setattr__(self, "resampling",
                               _canonical(self.resampling, RESAMPLINGS, "resampling"))
        if self.aoi is not None:
            try:
                aoi = expand_user(self.aoi)
            except TypeError:
                raise TypeError(f"aoi must be a path (str, bytes or os.PathLike), "
                                f"not {type(self.aoi).__name__}") from None
            object.__setattr__(self, "aoi", aoi)
        self._check()

    @classmethod
    def from_keywords(cls, keywords: Mapping[str, Any], skip: Iterable[str] = ()) -> Options:
        """The options among `keywords` (a call's arguments by name), but
        those named in `skip`."""
        left_out = set(skip)
        return cls(**{item.name: keywords[item.name] for item in fields(cls)
                      if item.name in keywords and item.name not in left_out})

    def _check(self) -> None:
        _check_count("chunk_size", self.chunk_size)
        if self.threads is not None:
            _check_count("threads", self.threads)
        if self.device is not None and self.device not in DEVICES:
            raise ValueError(f"device must be one of {', '.join(DEVICES)}, not {self.device!r}")
        for name in ("scale", "offset"):
            value = getattr(self, name)
            if value is None:
                continue
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise TypeError(f"{name} must be a number, not {type(value).__name__}")
            if not math.isfinite(value):
                raise ValueError(f"{name} must be finite, not {value!r}")
        if self.band_scale_offset and (self.scale is not None or self.offset is not None):
            raise ValueError("band_scale_offset takes scale and offset from the bands' "
                             "metadata; it cannot be combined with scale or offset")
        for option in self.creation_options:
            if not isinstance(option, str):
                raise TypeError(f"creation options are strings, not {type(option).__name__}")
            key, equals, _ = option.partition("=")
            if not equals or not key.strip():
                raise ValueError(f"creation option {option!r} is not of the form KEY=VALUE")
        if self.bbox is not None and self.aoi is not None:
            raise ValueError("give the area as bbox or as aoi (a file of polygons), not both")
        if self.bbox is None and self.bbox_crs != LONGITUDE_LATITUDE:
            raise ValueError("bbox_crs is the CRS of bbox, which is not given (an aoi file "
                             "names its own CRS)")

    def keywords(self) -> dict[str, Any]:
        """These options as keywords of `ndvi_scene` and `ndvi_batch`, which
        name them as these fields are named."""
        return {item.name: getattr(self, item.name) for item in fields(self)}

    # The engine's request (vegidx_cli.engine), the part these options give.

    @property
    def radiometry(self) -> Radiometry:
        """How the values of a scene's bands are calibrated."""
        if self.scale is not None or self.offset is not None:
            return "explicit"
        return "band_metadata" if self.band_scale_offset else "as_stored"

    def engine_band(self, name: str, file: str | bytes, band: int) -> EngineBand:
        """A band of a scene of files, calibrated by `scale` and `offset`
        (either alone leaves the other at 1 or 0)."""
        return EngineBand(name, file, band,
                          scale=1.0 if self.scale is None else float(self.scale),
                          offset=0.0 if self.offset is None else float(self.offset))

    def engine_output(self, file: str | bytes, metadata: Pairs = (),
                      indices: tuple[str, ...] = ()) -> EngineOutput:
        """The output `file`, written as these options say, with `metadata`:
        with `indices`, a band per index, described by its name; without,
        NDVI alone in an undescribed band."""
        return EngineOutput(file, self.format, self.data_type, tuple(self.creation_options),
                            metadata, indices)

    def engine_area_and_grid(self) -> dict[str, Any]:
        """The fields `area`, `aoi` and `grid` of the engine's request: the
        area written (`bbox` or `aoi`; None: the whole scene) and the grid
        (None: the scene's own)."""
        bounds = _bounds(self.bbox)
        area = None if bounds is None else EngineArea(*bounds, crs=self.bbox_crs)
        aoi = None if self.aoi is None else gdal_name(self.aoi)
        grid = None
        if self.crs is not None or self.resolution is not None or self.resampling is not None:
            grid = EngineGrid(self.crs or "", _resolution(self.resolution), self.resampling)
        return {"area": area, "aoi": aoi, "grid": grid}

    def engine_settings(self, *, verbose: bool = False, announce: bool = False,
                        warn_fallback: bool = True, config: Pairs = (),
                        temporary_token: str | None = None) -> RunSettings:
        """How a call runs with these options; by default it prints nothing
        (vegidx_cli draws its own progress bar)."""
        return RunSettings(chunk_size=self.chunk_size, device=self.device, threads=self.threads,
                           verbose=verbose, announce=announce, warn_fallback=warn_fallback,
                           config=config, temporary_token=temporary_token)


def _check_count(name: str, value: object) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, not {value}")


def number_text(value: float) -> str:
    """A number as a message shows it: whole numbers without a fraction."""
    return str(int(value)) if float(value).is_integer() else repr(float(value))


def _finite(value: object, what: str) -> float:
    """A number (of any kind: numpy's too), finite, as a float."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    if not math.isfinite(value):
        raise ValueError(f"{what} must be finite, not {value!r}")
    return float(value)


def _bounds(bbox: Sequence[float] | None) -> tuple[float, float, float, float] | None:
    """`bbox` as (west, south, east, north), checked."""
    if bbox is None:
        return None
    if isinstance(bbox, (str, bytes)) or not isinstance(bbox, Iterable):
        raise TypeError(f"bbox is (west, south, east, north), not {type(bbox).__name__}")
    values = tuple(bbox)
    if len(values) != 4:
        raise ValueError(f"bbox is (west, south, east, north): 4 numbers, not {len(values)}")
    west, south, east, north = (_finite(value, "each bound of bbox") for value in values)
    for low, high, low_name, high_name in ((west, east, "west", "east"),
                                           (south, north, "south", "north")):
        if low > high:
            raise ValueError(f"the area's {low_name} bound {number_text(low)} lies "
                             f"{high_name} of its {high_name} bound {number_text(high)}")
    return west, south, east, north


def _crs(value: object, name: str) -> str:
    """A CRS as GDAL reads it: a bare EPSG code ("32633") as "EPSG:32633",
    "utm" in any case as "utm" (for `crs`), anything else as given (GDAL
    tells whether it reads it)."""
    if not isinstance(value, (str, int)) or isinstance(value, bool):
        raise TypeError(f"{name} must be a string (an EPSG code, WKT, a PROJ string), "
                        f"not {type(value).__name__}")
    text = str(value).strip()
    if not text:
        raise ValueError(f"{name} is empty")
    if text.isdigit():
        return f"EPSG:{int(text)}"
    if name == "crs" and text.lower() == "utm":
        return "utm"
    return text


def _resolution(value: Resolution | None) -> tuple[float, float] | None:
    """A resolution as (x, y), each above 0; one number is both."""
    if value is None:
        return None
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        values: tuple[object, ...] = (value, value)
    elif isinstance(value, Iterable) and not isinstance(value, (str, bytes)):
        values = tuple(value)
        if len(values) != 2:
            raise ValueError(f"resolution is one number or (x, y), not {len(values)} numbers")
    else:
        raise TypeError(f"resolution is one number or (x, y), not {type(value).__name__}")
    x, y = (_finite(part, "resolution") for part in values)
    for part in (x, y):
        if part <= 0:
            raise ValueError(f"resolution must be above 0, not {number_text(part)}")
    return x, y


def _canonical(value: object, choices: Iterable[str], name: str) -> str:
    if isinstance(value, str):
        for choice in choices:
            if value.lower() == choice.lower():
                return choice
    raise ValueError(f"{name} must be one of {', '.join(choices)}, not {value!r}")


# ------------------------------------------------------------ command line --

def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    return value


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def _choice(choices: tuple[str, ...]) -> Any:
    def convert(text: str) -> str:
        try:
            return _canonical(text, choices, "")
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"invalid choice: {text!r} (choose from {', '.join(choices)})") from None
    convert.__name__ = "choice"
    return convert


def _creation_option(text: str) -> str:
    key, equals, _ = text.partition("=")
    if not equals or not key.strip():
        raise argparse.ArgumentTypeError(f"not of the form KEY=VALUE: {text!r}")
    return text


def _bbox(text: str) -> tuple[float, float, float, float]:
    parts = text.split(",")
    try:
        if len(parts) != 4:
            raise argparse.ArgumentTypeError
        west, south, east, north = (_number(part.strip()) for part in parts)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"not W,S,E,N (four comma-separated numbers): "
                                         f"{text!r}") from None
    return west, south, east, north


def _resolution_argument(text: str) -> tuple[float, float]:
    parts = text.split(",")
    try:
        if len(parts) not in (1, 2):
            raise argparse.ArgumentTypeError
        values = [_number(part.strip()) for part in parts]
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"not R or RX,RY (numbers): {text!r}") from None
    if any(value <= 0 for value in values):
        raise argparse.ArgumentTypeError(f"a resolution must be above 0: {text!r}")
    return values[0], values[-1]


# Options whose value may start with "-" (a negative number): "--bbox -10,..."
# is read as "--bbox=-10,...".
NUMBER_FLAGS = ("--bbox", "--resolution")


def add_area_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds the options of the area written and of its grid."""
    group = parser.add_argument_group(
        "area and grid", "the part of the scene written, and the grid it is written on")
    group.add_argument("--bbox", type=_bbox, metavar="W,S,E,N",
                       help="write this box only, snapped outward to whole pixels of the "
                            "grid: longitude and latitude unless --bbox-crs")
    group.add_argument("--bbox-crs", metavar="CRS",
                       help="the CRS of --bbox (default: EPSG:4326, longitude/latitude)")
    group.add_argument("--aoi", metavar="FILE",
                       help="write the bounding box of the polygons of FILE (GeoJSON, "
                            "GeoPackage, Shapefile, ... in its own CRS), pixels whose centre "
                            "is outside every polygon NaN; not with --bbox")
    group.add_argument("--crs", metavar="CRS",
                       help="write on this CRS: EPSG:32633 (or 32633), WKT, a PROJ string, or "
                            "utm (the UTM zone of the area's centre) (default: the scene's)")
    group.add_argument("--resolution", type=_resolution_argument, metavar="R|RX,RY",
                       help="pixel size in the CRS's units, pixel edges on whole multiples of "
                            "it (default: the scene's)")
    group.add_argument("--resampling", type=_choice(RESAMPLINGS), metavar="NAME",
                       help=f"GDAL resampling of the bands onto another grid: "
                            f"{', '.join(RESAMPLINGS)} (default: bilinear, or average where "
                            f"a pixel spans two or more of the scene's; masks: nearest)")


def area_keywords(args: argparse.Namespace) -> dict[str, Any]:
    """The area and grid options of a parsed command line, as the fields of
    `Options`; ValueError when they conflict."""
    if args.bbox is not None and args.aoi is not None:
        raise ValueError("--bbox and --aoi cannot be combined: give the area as a box or as "
                         "a file of polygons")
    if args.bbox_crs is not None and args.bbox is None:
        raise ValueError("--bbox-crs is the CRS of --bbox, which is not given (an --aoi file "
                         "names its own CRS)")
    return {"bbox": args.bbox, "bbox_crs": args.bbox_crs or LONGITUDE_LATITUDE,
            "aoi": args.aoi, "crs": args.crs, "resolution": args.resolution,
            "resampling": args.resampling}


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds the shared options to a command's parser."""
    parser.add_argument("--chunk-size", type=_count, default=256, metavar="N",
                        help="rows per chunk (default: 256)")
    parser.add_argument("--device", type=_choice(DEVICES), metavar="{auto,cpu,cuda}",
                        help="compute path (default: VEGIDX_DEVICE, or auto)")
    parser.add_argument("--threads", type=_count, metavar="N",
                        help="CPU threads per scene (default: VEGIDX_NUM_THREADS, or all)")
    radiometry = parser.add_argument_group("radiometry")
    radiometry.add_argument("--scale", type=_number, metavar="S",
                            help="use v * S + O for each band value v (default S: 1)")
    radiometry.add_argument("--offset", type=_number, metavar="O",
                            help="see --scale (default O: 0)")
    radiometry.add_argument("--band-scale-offset", action="store_true",
                            help="take S and O from each band's own scale/offset metadata")
    radiometry.add_argument("--no-mask", dest="mask", action="store_false",
                            help="compute every pixel; by default nodata, masked and "
                                 "alpha-transparent pixels of either band come out NaN")
    output = parser.add_argument_group("output")
    output.add_argument("--co", dest="creation_options", action="append", default=[],
                        type=_creation_option, metavar="KEY=VALUE",
                        help="GeoTIFF creation option, repeatable (e.g. COMPRESS=DEFLATE)")
    output.add_argument("--format", type=_choice(FORMATS), default="GTiff",
                        metavar="{GTiff,COG}", help="output format (default: GTiff)")
    output.add_argument("--type", dest="data_type", type=_choice(DATA_TYPES),
                        default="Float32", metavar="{Float32,Int16}",
                        help="output data type; Int16 holds NDVI x 10000 with nodata -32768 "
                             "(default: Float32)")
    add_area_arguments(parser)


def from_arguments(args: argparse.Namespace) -> Options:
    """The options of a parsed command line; ValueError when they conflict."""
    for flag, value in (("--chunk-size", args.chunk_size), ("--threads", args.threads)):
        if value is not None and value < 1:
            raise ValueError(f"{flag} must be at least 1")
    if args.band_scale_offset and (args.scale is not None or args.offset is not None):
        raise ValueError("--band-scale-offset cannot be combined with --scale or --offset")
    chunk_size = 256 if args.chunk_size is None else args.chunk_size
    return Options(chunk_size=chunk_size, device=args.device, threads=args.threads,
                   scale=args.scale, offset=args.offset,
                   band_scale_offset=args.band_scale_offset, mask=args.mask,
                   creation_options=tuple(args.creation_options), format=args.format,
                   data_type=args.data_type, **area_keywords(args))


def one_line(text: str) -> str:
    """`text` on one line: its non-blank lines, stripped, joined by spaces."""
    return " ".join(line.strip() for line in str(text).splitlines() if line.strip())


def describe_error(error: BaseException) -> str:
    """One line for an error: an OSError that names a file reads
    "<what>: <reason>: '<file>'", without Python's "[Errno N]"."""
    if isinstance(error, OSError) and error.strerror and error.filename is not None:
        return one_line(f"{error.strerror}: {os.fsdecode(error.filename)!r}")
    return one_line(str(error))
