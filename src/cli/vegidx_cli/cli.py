"""The `vegidx` command.

    vegidx ndvi INPUT OUTPUT --red N --nir N [options]
    vegidx ndvi RED_FILE NIR_FILE OUTPUT [--red N] [--nir N] [options]
    vegidx ndvi-batch INPUT... --out-dir DIR --red N --nir N [options]
    vegidx ndvi-batch --pairs LIST --out-dir DIR [--red N] [--nir N] [options]
    vegidx ndvi PRODUCT OUTPUT [options]
    vegidx ndvi-batch PRODUCT... --out-dir DIR [options]
    vegidx index INPUT OUTPUT --index LIST [--red N] [--nir N] [--band NAME=N]... [options]
    vegidx index RED_FILE NIR_FILE OUTPUT --index LIST [--band NAME=PATH[:N]]... [options]
    vegidx index PRODUCT OUTPUT --index LIST [options]
    vegidx info PRODUCT [--json] [options]

A PRODUCT is a STAC Item (file or URL), a Sentinel-2 L2A .SAFE folder or its
MTD_MSIL2A.xml, or a Landsat Collection 2 Level-2 MTL (or its folder); for
ndvi-batch also a STAC ItemCollection.

Exit status: 0 on success; 1 when processing failed (for a batch: when any
scene failed); 2 when the request cannot be carried out as given; 128 + the
signal number when stopped by SIGINT, SIGTERM or SIGHUP.
"""
from __future__ import annotations

import argparse
import os
import posixpath
import re
import signal
import sys
import threading
import warnings
from collections.abc import Sequence
from types import FrameType
from typing import Any, NoReturn

from vegidx_cli import options as shared
from vegidx_cli._version import __version__
from vegidx_cli.paths import expand_user, is_local
from vegidx_cli.preview import PREVIEW_MAX_SIDE
from vegidx_cli.text import shown


class UsageError(Exception):
    """A command line that cannot be carried out as given (exit status 2)."""


class Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised where the program is, so that it unwinds
    exactly as Ctrl-C does."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _encoded(text: str) -> bytes:
    """`text` as bytes, names that are not valid UTF-8 as the bytes they are;
    a lone surrogate that stands for no byte is written escaped."""
    try:
        return os.fsencode(text)
    except UnicodeEncodeError:
        return os.fsencode("".join(
            repr(c)[1:-1] if "\ud800" <= c <= "\udfff" and not "\udc80" <= c <= "\udcff" else c
            for c in text))


def _say(stream: Any, text: str) -> None:
    """Writes a line with file names as the bytes they are, so that names that
    are not valid UTF-8 print as given rather than failing."""
    buffer = getattr(stream, "buffer", None)
    if buffer is None:  # a text-only stream, as in a notebook
        stream.write(_encoded(text).decode("utf-8", "replace") + "\n")
        stream.flush()
        return
    stream.flush()
    buffer.write(_encoded(text + "\n"))
    buffer.flush()


def _shown(text: object) -> str:
    """Text that may come from a product's documents (ids, hrefs, values, and
    errors naming them), made safe for the terminal (see `text.shown`). The
    bytes A0 to FF of a local name that is not valid UTF-8 (which decode to
    lone surrogates) stay as the bytes they are; C1 controls do not."""
    value = text if isinstance(text, str) else str(text)
    if value.isprintable():
        return value
    return "".join(c if "\udca0" <= c <= "\udcff" else shown(c) for c in value)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{shared.one_line(message)} (see '{self.prog} --help')")


class _CommandParser(_Parser):
    """A command's parser: options and file names in any order, as in GDAL's
    tools (``vegidx ndvi IN --red 3 --nir 4 OUT``); after ``--`` every
    argument is a file name.

    Two passes, as `parse_known_intermixed_args` makes them: the options
    first, with the file names set aside, then the file names. Here ``--``
    is taken off before the first pass and given to the second, so that the
    names after it stay names whatever stands before it."""

    _parsing_options_or_names = False

    def parse_known_args(self, args: Sequence[str] | None = None,  # type: ignore[override]
                         namespace: argparse.Namespace | None = None,
                         ) -> tuple[argparse.Namespace, list[str]]:
        if self._parsing_options_or_names:   # one of the two passes
            return super().parse_known_args(args, namespace)
        args = _joined_numbers(list(sys.argv[1:] if args is None else args))
        after_dashes: list[str] = []
        if "--" in args:
            cut = args.index("--")
            args, after_dashes = args[:cut], args[cut:]
        positionals = self._get_positional_actions()
        optionals = self._get_optional_actions()
        saved = [(action, action.nargs, action.default, action.required)
                 for action in positionals + optionals]
        self._parsing_options_or_names = True
        try:
            for action in positionals:   # the options alone
                action.nargs = action.default = argparse.SUPPRESS
            namespace, names = super().parse_known_args(args, namespace)
            for action, nargs, default, _ in saved[:len(positionals)]:
                action.nargs, action.default = nargs, default
            for action in optionals:     # then the names (a required option is there)
                action.required = False
            return super().parse_known_args(names + after_dashes, namespace)
        finally:
            self._parsing_options_or_names = False
            for action, nargs, default, required in saved:
                action.nargs, action.default, action.required = nargs, default, required


def _joined_numbers(args: list[str]) -> list[str]:
    """`args` with the value of an option that takes numbers joined to it
    when it starts with "-" ("--bbox -10,40,-9,41" as "--bbox=-10,40,-9,41"),
    which argparse would otherwise take for an option; after "--" nothing
    is changed."""
    joined: list[str] = []
    index = 0
    while index < len(args):
        argument = args[index]
        if argument == "--":
            return joined + args[index:]
        if (argument in shared.NUMBER_FLAGS and index + 1 < len(args)
                and re.match(r"-[0-9.]", args[index + 1])):
            joined.append(f"{argument}={args[index + 1]}")
            index += 2
            continue
        joined.append(argument)
        index += 1
    return joined


def _band(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a band number: {text!r}") from None


def _list(text: str) -> tuple[int, ...]:
    try:
        values = tuple(int(part) for part in text.split(",") if part.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of whole numbers: "
                                         f"{text!r}") from None
    if not values or any(value < 0 for value in values):
        raise argparse.ArgumentTypeError(f"not a list of numbers from 0: {text!r}")
    return values


def _indices(text: str) -> tuple[str, ...]:
    """--index: index names, comma-separated, in any case."""
    from vegidx_cli.products.bands import INDEX_BANDS
    names = tuple(part.strip().lower() for part in text.split(",") if part.strip())
    if not names:
        raise argparse.ArgumentTypeError(f"no index named: {text!r}")
    for name in names:
        if name not in INDEX_BANDS:
            raise argparse.ArgumentTypeError(f"unknown index {name!r} (known: "
                                             f"{', '.join(INDEX_BANDS)})")
        if names.count(name) > 1:
            raise argparse.ArgumentTypeError(f"{name} is listed twice: {text!r}")
    return names


# A --band: its name, the file (None: the one INPUT) and the band number.
BandOption = tuple[str, str | None, int]

_WHOLE_NUMBER = re.compile(r"[+-]?[0-9]+")


def _band_option(text: str) -> BandOption:
    """--band NAME=N (band N of the one INPUT) or NAME=PATH[:N] (band N,
    default 1, of PATH)."""
    from vegidx_cli.products.bands import BAND_NAMES
    name, equals, value = text.partition("=")
    name = name.strip().lower()
    if not equals or not name or not value:
        raise argparse.ArgumentTypeError(f"not NAME=N or NAME=PATH[:N]: {text!r}")
    if name not in BAND_NAMES:
        raise argparse.ArgumentTypeError(f"unknown band {name!r} in {text!r} (the bands are "
                                         f"{', '.join(BAND_NAMES)})")
    path: str | None = None
    number = value
    if not _WHOLE_NUMBER.fullmatch(value):
        path, colon, number = value.rpartition(":")
        if not colon or not path or not _WHOLE_NUMBER.fullmatch(number):
            path, number = value, "1"      # a colon of a URL or of the name itself
    if int(number) < 1:
        raise argparse.ArgumentTypeError(f"band numbers start at 1: {text!r}")
    return name, path, int(number)


# Product options and their defaults: given with a non-product form, they
# are a usage error.
PRODUCT_FLAGS = {"mask_classes": ("--mask-classes", None), "qa_bits": ("--qa-bits", None),
                 "mask_dilate": ("--mask-dilate", 0), "cloud_mask": ("--no-cloud-mask", True),
                 "strict_calibration": ("--strict-calibration", False)}


def _add_product_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "products", "calibration, nodata and cloud masks of a STAC Item, SAFE or MTL")
    group.add_argument("--mask-classes", type=_list, metavar="LIST",
                       help="Sentinel-2 SCL classes masked (default: 0,1,3,8,9,10)")
    group.add_argument("--qa-bits", type=_list, metavar="LIST",
                       help="Landsat QA_PIXEL bits masked (default: 0,1,2,3,4)")
    group.add_argument("--mask-dilate", type=_count_arg, default=0, metavar="N",
                       help="grow clouds and shadows by N pixels (default: 0)")
    group.add_argument("--no-cloud-mask", dest="cloud_mask", action="store_false",
                       help="no cloud mask (nodata still comes out NaN)")
    group.add_argument("--strict-calibration", action="store_true",
                       help="an error, not a warning, when many red values would be "
                            "negative reflectance after the product's offset")


def _count_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"not 0 or more: {text!r}")
    return value


def _product_options(args: argparse.Namespace) -> Any:
    from vegidx_cli.products import ProductOptions
    return ProductOptions(scale=args.scale, offset=args.offset, cloud_mask=args.cloud_mask,
                          mask_classes=args.mask_classes, qa_bits=args.qa_bits,
                          mask_dilate=args.mask_dilate,
                          strict_calibration=args.strict_calibration,
                          config=tuple(args.config), indices=getattr(args, "indices", None))


def _refuse_product_options(args: argparse.Namespace, form: str) -> None:
    for name, (flag, default) in PRODUCT_FLAGS.items():
        if getattr(args, name) != default:
            raise UsageError(f"{flag} applies to products only, not to {form}")


def _config_option(text: str) -> tuple[str, str]:
    key, equals, value = text.partition("=")
    if not equals or not key.strip():
        raise argparse.ArgumentTypeError(f"not of the form KEY=VALUE: {text!r}")
    return key.strip(), value


def _add_config_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--config", action="append", default=[], type=_config_option,
                        metavar="KEY=VALUE",
                        help="GDAL configuration option for this run (a product's metadata "
                             "on object storage included), repeatable "
                             "(e.g. AWS_NO_SIGN_REQUEST=YES)")


INDEX_DESCRIPTION = """\
Several indices of one scene from one read, written as one GeoTIFF with a band
per index (in the order of --index), each band described by its index's name.
The bands come from INPUT (--red, --nir, --band NAME=N), from RED_FILE and
NIR_FILE (--band NAME=PATH[:N] for the others), or from a PRODUCT, which names
its own bands, calibration, nodata and cloud mask. Only the bands the indices
read are read, on the grid of the first of them; a band on a grid a whole
number of times coarser with the same origin (Sentinel-2's 20 m bands) is
repeated exactly onto it. With --type Int16 each index is held x 10000, NaN
as -32768.

indices      bands                  formula
  ndvi       red, nir               (nir - red) / (nir + red + 1e-6)
  evi        blue, red, nir         2.5 (nir - red) / (nir + 6 red - 7.5 blue + 1)
  evi2       red, nir               2.5 (nir - red) / (nir + 2.4 red + 1)
  savi       red, nir               1.5 (nir - red) / (nir + red + 0.5)
  msavi      red, nir               (2 nir + 1 - sqrt((2 nir + 1)^2 - 8 (nir - red))) / 2
  ndwi       green, nir             (green - nir) / (green + nir)
  mndwi      green, swir16          (green - swir16) / (green + swir16)
  ndmi       nir, swir16            (nir - swir16) / (nir + swir16)
  nbr        nir, swir22            (nir - swir22) / (nir + swir22)
  nbr2       swir16, swir22         (swir16 - swir22) / (swir16 + swir22)
  ndre       nir, rededge1          (nir - rededge1) / (nir + rededge1)
A denominator that is zero or not finite gives NaN."""


def _add_scene_arguments(parser: argparse.ArgumentParser, preview_of: str) -> None:
    """The file names and options of one scene (`ndvi`, `index`)."""
    parser.add_argument("files", nargs="+", metavar="FILE",
                        help="INPUT OUTPUT, RED_FILE NIR_FILE OUTPUT, or PRODUCT OUTPUT")
    parser.add_argument("--red", type=_band, metavar="N", help="red band number (from 1)")
    parser.add_argument("--nir", type=_band, metavar="N",
                        help="near-infrared band number (from 1)")
    parser.add_argument("--quiet", action="store_true",
                        help="print nothing on success but warnings about the data")
    _add_config_argument(parser)
    parser.add_argument("--preview", metavar="PNG",
                        help=f"also write a colour quick look{preview_of} (at most "
                             f"{PREVIEW_MAX_SIDE} pixels on the long side)")


def _add_index_argument(parser: argparse.ArgumentParser, what: str,
                        default: tuple[str, ...] | None = ("ndvi",)) -> None:
    parser.add_argument("--index", dest="indices", type=_indices, default=default,
                        metavar="LIST", help=f"indices, comma-separated, {what} (default: ndvi)")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="vegidx", description=(
        "NDVI of rasters GDAL can open, on an NVIDIA GPU or the CPU, written as one-band "
        "GeoTIFFs with the input's size, geotransform and projection."))
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                     parser_class=_CommandParser)

    common = _CommandParser(add_help=False)
    shared.add_arguments(common)
    _add_product_arguments(common)
    product_only = _CommandParser(add_help=False)
    calibration = product_only.add_argument_group("calibration")
    calibration.add_argument("--scale", type=shared._number, metavar="S",
                             help="explicit scale of both bands, before the product's own")
    calibration.add_argument("--offset", type=shared._number, metavar="O",
                             help="explicit offset of both bands, before the product's own")
    _add_product_arguments(product_only)

    single = commands.add_parser(
        "ndvi", parents=[common], help="NDVI of one scene",
        usage=("vegidx ndvi INPUT OUTPUT --red N --nir N [options]\n"
               "       vegidx ndvi RED_FILE NIR_FILE OUTPUT [--red N] [--nir N] [options]\n"
               "       vegidx ndvi PRODUCT OUTPUT [options]"),
        description="NDVI of one scene: red and NIR bands of one file, or red from RED_FILE "
                    "and NIR from NIR_FILE (same grid; both band numbers then default to 1), "
                    "or of a PRODUCT (a STAC Item file or URL, a Sentinel-2 L2A .SAFE or its "
                    "MTD_MSIL2A.xml, a Landsat C2 L2 MTL or its folder), which names its own "
                    "bands, calibration, nodata and cloud mask.")
    _add_scene_arguments(single, "")

    index = commands.add_parser(
        "index", parents=[common], help="several indices of one scene, a band each",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage=("vegidx index INPUT OUTPUT --index LIST [--red N] [--nir N] [--band NAME=N]... "
               "[options]\n"
               "       vegidx index RED_FILE NIR_FILE OUTPUT --index LIST "
               "[--band NAME=PATH[:N]]... [options]\n"
               "       vegidx index PRODUCT OUTPUT --index LIST [options]"),
        description=INDEX_DESCRIPTION)
    _add_index_argument(index, "a band each in this order")
    index.add_argument("--band", dest="bands", action="append", default=[], type=_band_option,
                       metavar="NAME=N|NAME=PATH[:N]",
                       help="band NAME (blue, green, red, rededge1, nir, swir16, swir22): band "
                            "N of INPUT, or band N (default 1) of PATH; repeatable")
    _add_scene_arguments(index, " of the first index")

    batch = commands.add_parser(
        "ndvi-batch", parents=[common], help="NDVI of many scenes on a Dask cluster",
        usage=("vegidx ndvi-batch INPUT... --out-dir DIR --red N --nir N [options]\n"
               "       vegidx ndvi-batch --pairs LIST --out-dir DIR [--red N] [--nir N] "
               "[options]"),
        description="NDVI of many scenes, one Dask task per scene. Outputs are named after "
                    "the (red) inputs: scene.tif gives OUT_DIR/scene_ndvi.tif.")
    batch.add_argument("inputs", nargs="*", metavar="INPUT",
                       help="input rasters, each holding both bands; or, without --red and "
                            "--nir, products and STAC ItemCollections (one scene per item, "
                            "OUT_DIR/<item id>_ndvi.tif)")
    batch.add_argument("--pairs", metavar="LIST",
                       help="text file of 'RED_FILE NIR_FILE' lines, one scene each")
    batch.add_argument("--out-dir", required=True, metavar="DIR", help="output directory")
    batch.add_argument("--red", type=_band, metavar="N", help="red band number (from 1)")
    batch.add_argument("--nir", type=_band, metavar="N",
                       help="near-infrared band number (from 1)")
    batch.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of a running Dask scheduler (default: a local cluster)")
    batch.add_argument("--workers", type=int, metavar="N",
                       help="worker processes of the local cluster (default: one per core)")
    batch.add_argument("--log", metavar="FILE",
                       help="append failed scenes' tracebacks and Dask's log lines to FILE "
                            "(default: dropped)")
    _add_config_argument(batch)

    from vegidx_cli.composites import command as composite_command
    composite_command.add_parser(commands, [common], _add_index_argument, _add_config_argument)

    info = commands.add_parser(
        "info", parents=[product_only], help="how a product resolves, without computing anything",
        usage="vegidx info PRODUCT [--json] [options]",
        description="Prints the files, calibration (and where it came from), nodata and "
                    "cloud mask that 'vegidx ndvi PRODUCT OUTPUT' (or 'vegidx index' with "
                    "--index) with the same options would use, then the grid it would write "
                    "(GRID_CRS, GRID_RESOLUTION, GRID_SIZE, GRID_BOUNDS) and the bands it "
                    "would read (BANDS), found by opening the band files without reading a "
                    "pixel; a GRID line says why when that fails.")
    info.add_argument("product", metavar="PRODUCT")
    info.add_argument("--json", action="store_true", help="print it as JSON")
    _add_index_argument(info, "whose bands are resolved and read", default=None)
    _add_config_argument(info)
    shared.add_area_arguments(info)
    return parser


def _show_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                  file: Any = None, line: str | None = None) -> None:
    _say(sys.stderr, f"vegidx: warning: {_shown(shared.one_line(str(message)))}")


def _same_file(first: str, second: str) -> bool:
    """Whether two names reach one file: by inode where both exist, else by
    their resolved names (a file that does not exist yet)."""
    from vegidx_cli.api import same_file
    return same_file(first, second)


def _expand_paths(args: argparse.Namespace) -> None:
    """A path argument that starts with ~ or ~user is expanded as a shell
    would, also where the shell does not (``--out-dir=~/x``, quoted names)."""
    for name in ("files", "inputs"):
        if getattr(args, name, None):
            setattr(args, name, [os.fsdecode(expand_user(path)) for path in getattr(args, name)])
    for name in ("preview", "pairs", "out_dir", "log", "aoi"):
        if getattr(args, name, None) is not None:
            setattr(args, name, os.fsdecode(expand_user(getattr(args, name))))
    if getattr(args, "bands", None):
        args.bands = [(name, None if path is None else os.fsdecode(expand_user(path)), number)
                      for name, path, number in args.bands]


def _run_single(args: argparse.Namespace, options: shared.Options) -> int:
    from vegidx_cli.api import run_scene

    if len(args.files) == 2 and args.red is None and args.nir is None:
        from vegidx_cli.products import is_product
        if is_product(args.files[0], config=tuple(args.config)):
            return _run_product(args, options)
    _refuse_product_options(args, "INPUT OUTPUT or RED_FILE NIR_FILE OUTPUT")
    if len(args.files) == 2:
        (red_file, output), nir_file = args.files, args.files[0]
        if args.red is None or args.nir is None:
            missing = ", ".join(flag for flag, value in (("--red", args.red),
                                                            ("--nir", args.nir))
                                   if value is None)
            raise UsageError(f"the following arguments are required: {missing} "
                             "(with INPUT OUTPUT; RED_FILE NIR_FILE OUTPUT defaults both to 1)")
        inputs = [red_file]
    elif len(args.files) == 3:
        red_file, nir_file, output = args.files
        inputs = [red_file, nir_file]
    else:
        raise UsageError(f"ndvi takes INPUT OUTPUT or RED_FILE NIR_FILE OUTPUT, not "
                         f"{len(args.files)} file name{'s' * (len(args.files) != 1)} "
                         f"(see 'vegidx ndvi --help')")
    red_band = 1 if args.red is None else args.red
    nir_band = 1 if args.nir is None else args.nir
    _refuse_preview_over(args, inputs, output)
    _writing.append(os.fsdecode(output))
    run_scene(os.fsencode(red_file), os.fsencode(nir_file), os.fsencode(output), red_band,
              nir_band, options, verbose=not args.quiet, warn_fallback=not args.quiet,
              config=args.config)
    _write_preview(args, output)
    return 0


def _refuse_preview_over(args: argparse.Namespace, inputs: Sequence[str], output: str) -> None:
    if args.preview is not None:
        for name, other in [*(("input", path) for path in inputs), ("output", output)]:
            if _same_file(args.preview, other):
                raise UsageError(f"--preview {args.preview} would overwrite the {name} "
                                 f"{other}")


def _write_preview(args: argparse.Namespace, output: str) -> None:
    """The quick look of the output's first band, when --preview asks for it."""
    from vegidx_cli.preview import write_preview

    if args.preview is not None:
        width, height = write_preview(os.fsencode(output), os.fsencode(args.preview))
        if not args.quiet:
            _say(sys.stdout, f"Preview written to {args.preview} ({width} x {height})")


def _run_index(args: argparse.Namespace, options: shared.Options) -> int:
    from vegidx_cli.api import MissingBands, run_bands, scene_bands

    given: dict[str, tuple[str | None, int]] = {}
    for name, path, number in args.bands:
        if name in given:
            raise UsageError(f"--band {name}=... is given twice")
        given[name] = (path, number)
    for flag, name in (("--red", "red"), ("--nir", "nir")):
        number = getattr(args, name)
        if number is not None:
            if name in given:
                raise UsageError(f"{flag} and --band {name}=... both give the {name} band: "
                                 "give one")
            given[name] = (None, number)
    if len(args.files) == 2 and args.red is None and args.nir is None:
        from vegidx_cli.products import is_product
        if is_product(args.files[0], config=tuple(args.config)):
            if args.bands:
                raise UsageError("--band applies to INPUT files, not to a product, which "
                                 "names its own bands")
            return _run_product(args, options, args.indices)
    _refuse_product_options(args, "INPUT OUTPUT or RED_FILE NIR_FILE OUTPUT")
    if len(args.files) == 2:
        source, output = args.files
    elif len(args.files) == 3:
        source, nir_file, output = args.files
        for name, file in (("red", source), ("nir", nir_file)):
            path, number = given.get(name, (None, 1))
            if path is not None:
                raise UsageError(f"--band {name}={path}:{number} names a file, but with "
                                 f"RED_FILE NIR_FILE OUTPUT {name} is read from "
                                 f"{name.upper()}_FILE (--{name} N or --band {name}=N "
                                 "gives its band)")
            given[name] = (file, number)
        for name, (path, number) in given.items():
            if path is None:
                raise UsageError(f"--band {name}={number}: with RED_FILE NIR_FILE OUTPUT there "
                                 f"is no one INPUT; give --band {name}=PATH[:N]")
    else:
        raise UsageError(f"index takes INPUT OUTPUT, RED_FILE NIR_FILE OUTPUT or PRODUCT "
                         f"OUTPUT, not {len(args.files)} file "
                         f"name{'s' * (len(args.files) != 1)} (see 'vegidx index --help')")
    try:
        bands = scene_bands(source, args.indices, given)
    except MissingBands as error:
        raise UsageError("; ".join(
            f"no {band} band for {', '.join(users)}: give "
            + (f"--{band} N or " if band in ("red", "nir") else "")
            + f"--band {band}=N (band N of INPUT) or --band {band}=PATH[:N]"
            for band, users in error.missing)) from None
    inputs = list(dict.fromkeys(os.fsdecode(file) for _, file, _ in bands))
    _refuse_preview_over(args, inputs, output)
    _writing.append(os.fsdecode(output))
    run_bands([(name, os.fsencode(file), number) for name, file, number in bands],
              os.fsencode(output), options, indices=args.indices, verbose=not args.quiet,
              warn_fallback=not args.quiet, config=args.config)
    _write_preview(args, output)
    return 0


def _resolve(product: str, args: argparse.Namespace) -> Any:
    """The product resolved; a value of its documents that is of the wrong
    kind (a TypeError of the resolution) is an error of the request as given,
    as a ValueError is."""
    from vegidx_cli.products import resolve_with
    options = _product_options(args)
    try:
        return resolve_with(product, options)
    except TypeError as error:
        raise ValueError(str(error)) from error


def _run_product(args: argparse.Namespace, options: shared.Options,
                 indices: tuple[str, ...] = ()) -> int:
    """`ndvi PRODUCT OUTPUT`, and `index PRODUCT OUTPUT` with its `indices`
    (the product resolves the bands they read)."""
    from vegidx_cli.api import refuse_replacing, refuse_replacing_product_files, run_product

    product, output = args.files
    if args.band_scale_offset:
        raise UsageError("--band-scale-offset does not apply to a product, which brings its "
                         "own calibration (--scale and --offset override it)")
    if args.preview is not None:
        for name, other in (("product", product), ("output", output)):
            if _same_file(args.preview, other):
                raise UsageError(f"--preview {args.preview} would overwrite the {name} "
                                 f"{other}")
    # The product named itself, before anything is read; then every document
    # it was resolved from, its folder and (for the preview) its bands.
    writes = [("output_file", output)]
    if args.preview is not None:
        writes.append(("--preview", args.preview))
    if os.path.isdir(product):
        for label, path in writes:
            refuse_replacing(path, (), product, label)
    elif is_local(product):
        for label, path in writes:
            refuse_replacing(path, (product,), None, label)
    scene = _resolve(product, args)
    for label, path in writes:
        refuse_replacing_product_files(scene, path, label)
    if args.preview is not None:   # (the engine guards the output)
        mask = [] if scene.cloud_mask is None else [scene.cloud_mask.file]
        refuse_replacing(args.preview, [band.file for band in scene.bands.values()] + mask,
                         None, "--preview", "band or mask file")
    _writing.append(os.fsdecode(output))
    run_product(scene, os.fsencode(output), options, verbose=not args.quiet,
                warn_fallback=not args.quiet, config=args.config, indices=indices)
    _write_preview(args, output)
    return 0


def _run_info(args: argparse.Namespace) -> int:
    import json

    try:
        options = shared.Options(**shared.area_keywords(args))
    except ValueError as error:
        raise UsageError(str(error)) from None
    scene = _resolve(args.product, args)
    grid = _planned_grid(scene, options, args)
    if args.json:   # ASCII, every other character (a lone surrogate too) escaped
        _say(sys.stdout, json.dumps({**scene.to_dict(), "grid": grid}, indent=2,
                                    ensure_ascii=True))
    else:
        lines = _shown_fields(scene).describe().splitlines() + _grid_lines(grid)
        for line in lines:
            _say(sys.stdout, _shown(line))
    return 0


def _planned_grid(scene: Any, options: shared.Options, args: argparse.Namespace
                  ) -> dict[str, Any]:
    """The grid `vegidx ndvi` (or `index`, with `--index`) would write for the
    resolved product with these options, and the bands it would read, as
    the engine plans them: its band files are opened, no pixel is read.
    When the plan fails, its reason under "error", and the bands asked."""
    from vegidx_cli.api import product_request
    from vegidx_cli.engine import plan

    settings = options.engine_settings(config=tuple(args.config))
    request = product_request(scene, "", options, settings, tuple(args.indices or ()))
    try:
        planned = plan(request)
    except Exception as error:   # a file that cannot be opened, an area that misses, ...
        return {"error": shared.describe_error(error),
                "bands": [_band_fact(band.name, band.file, band.band)
                          for band in request.bands]}
    x0, dx, _, y0, _, dy = planned["geotransform"]
    width, height = planned["width"], planned["height"]
    return {"crs": _crs_label(planned["crs"]), "resolution": [dx, -dy],
            "width": width, "height": height,
            "bounds": [x0, y0 + height * dy, x0 + width * dx, y0],
            "bands": [_band_fact(*band) for band in planned["bands"]]}


def _band_fact(name: str, file: str | bytes, number: int) -> dict[str, Any]:
    return {"name": name, "file": os.fsdecode(file), "band": number}


# The last element of a WKT's top-level node, when it is the CRS's own
# identifier: AUTHORITY["EPSG","32633"] (WKT 1) or ID["EPSG",32633] (WKT 2).
_WKT_AUTHORITY = re.compile(r'\b(?:AUTHORITY|ID)\["([^"]+)",\s*"?([^",\]]+)"?\]\]\s*$')
_WKT_NAME = re.compile(r'^\s*[A-Za-z0-9_]+\["([^"]*)"')


def _crs_label(wkt: str) -> str:
    """A CRS by its authority and code ("EPSG:32633"), else by its name; "none"
    for a grid without one."""
    found = _WKT_AUTHORITY.search(wkt)
    if found:
        return f"{found.group(1)}:{found.group(2)}"
    named = _WKT_NAME.match(wkt)
    return named.group(1) if named and named.group(1) else ("unnamed" if wkt else "none")


def _grid_number(value: float) -> str:
    # Bounds computed from the origin and the resolution, shown without the
    # rounding noise of that sum.
    return format(value, ".12g")


def _grid_lines(grid: dict[str, Any]) -> list[str]:
    """The lines of `vegidx info` for its planned grid and bands."""
    bands = ", ".join(
        f"{band['name']} ({posixpath.basename(band['file'])}"
        f"{'' if band['band'] == 1 else ' band ' + str(band['band'])})"
        for band in grid["bands"])
    if "error" in grid:
        facts = [("GRID", f"unknown: {grid['error']}")]
    else:
        facts = [("GRID_CRS", grid["crs"]),
                 ("GRID_RESOLUTION", ", ".join(map(_grid_number, grid["resolution"]))),
                 ("GRID_SIZE", f"{grid['width']} x {grid['height']}"),
                 ("GRID_BOUNDS", ", ".join(map(_grid_number, grid["bounds"])))]
    return [f"{key:<20} {value}" for key, value in facts + [("BANDS", bands)]]


def _shown_fields(value: Any) -> Any:
    """A resolved product (or a part of it) whose every text is `_shown`, so
    that a value holding a line break or an escape sequence shows as one
    line of text."""
    import dataclasses
    if isinstance(value, str):
        return _shown(value)
    if isinstance(value, tuple):
        return tuple(_shown_fields(part) for part in value)
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return dataclasses.replace(value, **{
            item.name: _shown_fields(getattr(value, item.name))
            for item in dataclasses.fields(value) if item.init})
    return value


def _run_batch(args: argparse.Namespace, options: shared.Options) -> int:
    import logging

    from vegidx_cli.batch import _import_distributed, _route_dask_logs, ndvi_batch, read_pairs

    if args.workers is not None and args.workers < 1:
        raise UsageError("--workers must be at least 1")
    if args.scheduler and args.workers:
        raise UsageError("--workers applies to the local cluster only, not with --scheduler")
    if args.pairs is not None and args.inputs:
        raise UsageError("give INPUT files or --pairs LIST, not both")
    if args.pairs is None and not args.inputs:
        raise UsageError("no scenes: give INPUT files or --pairs LIST")
    if args.aoi is not None and args.scheduler is None:
        _check_area_file(args.aoi)
    products = None
    if args.pairs is None and args.red is None and args.nir is None:
        from vegidx_cli.products import is_product
        not_products = [path for path in args.inputs
                        if not is_product(path, config=tuple(args.config))]
        if not not_products:
            products = args.inputs
        else:
            raise UsageError(f"INPUT files need --red and --nir (or use --pairs); "
                             f"{not_products[0]} is not a product")
    if products is None:
        _refuse_product_options(args, "INPUT files or --pairs")
    if products is not None and args.band_scale_offset:
        raise UsageError("--band-scale-offset does not apply to products")
    if args.pairs is None and (args.red is None or args.nir is None):
        if products is None:
            raise UsageError("INPUT files need --red and --nir (or use --pairs)")
    pairs = None
    if args.pairs is not None:
        try:
            pairs = read_pairs(args.pairs)
        except OSError as error:
            raise UsageError(f"cannot read --pairs {args.pairs}: "
                             f"{error.strerror or error}") from None
        if not pairs:
            raise UsageError(f"--pairs {args.pairs} lists no scenes")

    def progress(source: str, target: str, error: str | None) -> None:
        # Labels and errors name items by their ids.
        if error is None:
            _say(sys.stdout, f"done   {_shown(source)} -> {_shown(target)}")
        else:
            _say(sys.stdout, f"FAILED {_shown(source)}: {_shown(error)}")

    distributed = _import_distributed()
    # After the import, which sets Dask's logging up: Dask's log lines of this
    # process go nowhere but the --log file (which the batch adds while it
    # runs).
    _route_dask_logs(logging.NullHandler(), keep_files=True)
    client = None
    if args.scheduler:
        client = distributed.Client(args.scheduler)
    try:
        report = ndvi_batch(None if products else args.inputs or None, args.out_dir, args.red,
                            args.nir, pairs=pairs, client=client, workers=args.workers,
                            on_result=progress, log=args.log, products=products,
                            product_options=_product_options(args) if products else None,
                            config=args.config, **options.keywords())
    finally:
        if client is not None:
            client.close()
    _say(sys.stdout, report.summary())
    return 1 if report.failed else 0


def _check_area_file(path: str) -> None:
    """A local --aoi file of a batch on this machine's cluster, checked here
    rather than failing every scene: it must exist, be readable and not be
    empty (a folder, of Shapefiles, is for OGR to read)."""
    if not is_local(path) or os.path.isdir(path):
        return
    try:
        with open(path, "rb") as handle:
            empty = not handle.read(1)
    except OSError as error:
        raise UsageError(f"cannot read --aoi {path}: {error.strerror or error}") from None
    if empty:
        raise UsageError(f"cannot read --aoi {path}: the file is empty")


def _warning_to_log(log: str | None) -> Any:
    """In a batch, Python warnings (Dask's included) are log lines too."""
    from vegidx_cli.batch import _write_log

    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: Any = None, line: str | None = None) -> None:
        _write_log(log, f"warning: {category.__name__}: {shared.one_line(str(message))}")
    return show


# The signals that stop the program; see _stop.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _stop(signum: int, frame: FrameType | None) -> None:
    # After the first of them, all of them are ignored until main returns
    # (it then puts the previous handlers back; in the `vegidx` program they
    # stay ignored until the process exits), so that the clean-up the
    # program unwinds through (a batch stopping its scenes, removing their
    # temporary files, closing its cluster) runs to its end.
    global _stopped
    _stopped = True
    for number in STOP_SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise Stopped(signum)


# Whether a stop signal arrived during main.
_stopped = False


def main(argv: Sequence[str] | None = None, *, owns_process: bool = False) -> int:
    """The `vegidx` command; returns its exit status. With `owns_process`
    (the `vegidx` program), the stop signals stay ignored after a stop, until
    the process has exited."""
    global _stopped
    _stopped = False
    warnings.showwarning = _show_warning
    handlers = {}
    if threading.current_thread() is threading.main_thread():
        # A signal ignored from the start (nohup's SIGHUP, a background
        # job's SIGINT) stays ignored.
        handlers = {number: signal.signal(number, _stop) for number in STOP_SIGNALS
                    if signal.getsignal(number) is not signal.SIG_IGN}
    try:
        args = build_parser().parse_args(argv)
        _expand_paths(args)
        if args.command == "info":
            return _run_info(args)
        try:
            options = shared.from_arguments(args)
        except ValueError as error:
            raise UsageError(str(error)) from None
        if args.command == "ndvi":
            return _run_single(args, options)
        if args.command == "index":
            return _run_index(args, options)
        if args.command == "composite":
            from vegidx_cli.composites import command as composite_command
            return composite_command.run(args, options, UsageError,
                                         lambda text: _say(sys.stdout, _shown(text)))
        warnings.showwarning = _warning_to_log(args.log)
        return _run_batch(args, options)
    except UsageError as error:
        _say(sys.stderr, f"vegidx: {_shown(shared.one_line(str(error)))}")
        return 2
    except Stopped as stop:
        _say(sys.stderr, f"vegidx: stopped by {signal.Signals(stop.signum).name}")
        return 128 + stop.signum
    except KeyboardInterrupt:
        _say(sys.stderr, "vegidx: interrupted")
        return 128 + signal.SIGINT
    except (ValueError, IndexError) as error:  # the engine's "cannot be carried out as
        # given", a band number outside the file included
        _say(sys.stderr, f"vegidx: error: {_shown(shared.describe_error(error))}")
        return 2
    except Exception as error:  # one line, no traceback
        _say(sys.stderr, f"vegidx: error: {_shown(shared.describe_error(error))}")
        return 2 if _unreadable_area(error) else 1
    finally:
        if not (owns_process and _stopped):
            for number, previous in handlers.items():
                signal.signal(number, previous)


def _unreadable_area(error: Exception) -> bool:
    """Whether `error` is the engine's for an --aoi file it cannot read (as
    a vector file: missing, empty, not one OGR reads), which is the request
    as given."""
    return isinstance(error, OSError) and str(error).startswith(
        "cannot read the area of interest ")


# The outputs `ndvi` was asked to write in this process.
_writing: list[str] = []


def command() -> NoReturn:
    """The `vegidx` program: `main`, then exit with its status. A call stopped
    while it waited on a silent server leaves its engine thread to end at
    GDAL's network timeout; the process then ends at once rather than
    finalising the interpreter and GDAL beside that thread."""
    from vegidx_cli import engine as engine_state
    engine_state.quiet_gdal_elsewhere = True
    status = main(owns_process=True)
    engine = sys.modules.get("vegidx")
    if engine is not None and engine._engine_threads_left():
        # What that thread would remove once it ends: a hidden temporary
        # file beside the output, where the file system has no unnamed ones;
        # this process's own, not those of others writing the same name.
        from vegidx_cli.batch import remove_leftovers
        remove_leftovers(_writing, engine._temporary_token())
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    sys.exit(status)
