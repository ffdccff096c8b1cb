"""The options shared by the command line, `ndvi_scene` and `ndvi_batch`:
one definition of their defaults, their command-line spelling and their
validation."""
from __future__ import annotations

import argparse
import math
import os
from collections.abc import Iterable
from dataclasses import dataclass, field, fields
from typing import Any, Literal, Union

from vegidx_cli.engine import EngineBand, EngineOutput, Pairs, Radiometry, RunSettings

AnyPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

Device = Literal["auto", "cpu", "cuda"]
Format = Literal["GTiff", "COG"]
DataType = Literal["Float32", "Int16"]

DEVICES: tuple[str, ...] = ("auto", "cpu", "cuda")
FORMATS: tuple[str, ...] = ("GTiff", "COG")
DATA_TYPES: tuple[str, ...] = ("Float32", "Int16")


@dataclass(frozen=True)
class Options:
    """How each scene is computed and written. `device` None and `threads`
    None defer to VEGIDX_DEVICE and VEGIDX_NUM_THREADS."""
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

    def __post_init__(self) -> None:
        # Normalise what callers commonly pass (a list of options, "cog",
        # "float32") before checking, so that the engine sees one spelling.
        if isinstance(self.creation_options, (str, bytes)):
            raise TypeError("creation_options is a sequence of \"KEY=VALUE\" strings, "
                            "not one string")
        object.__setattr__(self, "creation_options", tuple(self.creation_options))
        object.__setattr__(self, "format", _canonical(self.format, FORMATS, "format"))
        object.__setattr__(self, "data_type", _canonical(self.data_type, DATA_TYPES, "data_type"))
        self._check()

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


def from_arguments(args: argparse.Namespace) -> Options:
    """The options of a parsed command line; ValueError when they conflict."""
    for flag, value in (("--chunk-size", args.chunk_size), ("--threads", args.threads)):
        if value is not None and value < 1:
            raise ValueError(f"{flag} must be at least 1")
    if args.band_scale_offset and (args.scale is not None or args.offset is not None):
        raise ValueError("--band-scale-offset cannot be combined with --scale or --offset")
    return Options(chunk_size=args.chunk_size, device=args.device, threads=args.threads,
                   scale=args.scale, offset=args.offset,
                   band_scale_offset=args.band_scale_offset, mask=args.mask,
                   creation_options=tuple(args.creation_options), format=args.format,
                   data_type=args.data_type)


def one_line(text: str) -> str:
    """`text` on one line: its non-blank lines, stripped, joined by spaces."""
    return " ".join(line.strip() for line in str(text).splitlines() if line.strip())


def describe_error(error: BaseException) -> str:
    """One line for an error: an OSError that names a file reads
    "<what>: <reason>: '<file>'", without Python's "[Errno N]"."""
    if isinstance(error, OSError) and error.strerror and error.filename is not None:
        return one_line(f"{error.strerror}: {os.fsdecode(error.filename)!r}")
    return one_line(str(error))
