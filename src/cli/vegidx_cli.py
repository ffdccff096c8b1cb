"""The vegidx command line, quick-look previews, and NDVI over many scenes
with Dask.

Command line::

    vegidx ndvi INPUT OUTPUT --red N --nir N [--chunk-size N] [--quiet]
                [--device auto|cpu|cuda] [--preview PNG]
    vegidx ndvi-batch INPUT... --out-dir DIR --red N --nir N
                [--chunk-size N] [--device auto|cpu|cuda]
                [--scheduler ADDRESS] [--workers N]

Python::

    from vegidx_cli import ndvi_batch, write_preview
    report = ndvi_batch(["a.tif", "b.tif"], "out/", red_band_index=3, nir_band_index=4)
    report.failed   # [(input, "ExceptionType: message"), ...]

Exit status: 0 on success, 1 when processing failed (for a batch: when any
scene failed), 2 on a usage error.
"""
import argparse
import contextlib
import importlib.metadata
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import warnings
from dataclasses import dataclass, field

import vegidx

PREVIEW_MAX_SIDE = 1024
# NDVI colour ramp for the quick look: brown at -1, yellow at 0, green at 1;
# NaN (nodata) transparent.
PREVIEW_RAMP = """\
-1 140 81 10 255
0 255 235 60 255
1 0 110 30 255
nv 0 0 0 0
"""


class UsageError(Exception):
    """A command line that cannot be carried out as given (exit status 2)."""


# ---------------------------------------------------------------- preview --

def _gdal_tool(name):
    path = shutil.which(name)
    if path is None:
        raise RuntimeError(f"the preview needs GDAL's command-line tool {name!r} "
                           "(Debian: gdal-bin)")
    return path


def _run_tool(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        reason = (result.stderr or result.stdout).strip().splitlines()
        raise RuntimeError(f"{os.path.basename(command[0])} failed: "
                           f"{reason[-1] if reason else 'exit status ' + str(result.returncode)}")
    return result.stdout


def _operand(path):
    """A path as a command-line operand: one that begins with "-" would be
    read as an option, so it gets a "./" in front."""
    path = os.fspath(path)
    return "./" + path if path.startswith("-") else path


def tiff_size(path):
    """(width, height) of a TIFF or BigTIFF file, from its first directory:
    enough for the GeoTIFFs vegidx writes, without GDAL's Python bindings."""
    with open(path, "rb") as handle:
        header = handle.read(16)
        order = {b"II": "<", b"MM": ">"}.get(header[:2])
        if order is None:
            raise RuntimeError(f"{path} is not a TIFF file")
        (magic,) = struct.unpack(order + "H", header[2:4])
        big = magic == 43
        if magic not in (42, 43):
            raise RuntimeError(f"{path} is not a TIFF file")
        offset = struct.unpack(order + ("Q" if big else "I"), header[8:16] if big else header[4:8])[0]
        handle.seek(offset)
        count_format, entry_size = (order + "Q", 20) if big else (order + "H", 12)
        (count,) = struct.unpack(count_format, handle.read(struct.calcsize(count_format)))
        entries = handle.read(count * entry_size)
    size = {}
    for index in range(count):
        entry = entries[index * entry_size:(index + 1) * entry_size]
        tag, kind = struct.unpack(order + "HH", entry[:4])
        if tag in (256, 257):
            value = entry[12:] if big else entry[8:]
            size[tag] = struct.unpack(order + ("H" if kind == 3 else "I"),
                                      value[:2] if kind == 3 else value[:4])[0]
    if 256 not in size or 257 not in size:
        raise RuntimeError(f"{path} has no image size")
    return size[256], size[257]


def preview_size(width, height, max_side=PREVIEW_MAX_SIDE):
    """The quick look's size: the raster's, scaled down (never up) so that
    its longer side is at most `max_side` pixels."""
    scale = min(1.0, max_side / max(width, height))
    return max(1, round(width * scale)), max(1, round(height * scale))


def write_preview(ndvi_path, png_path, max_side=PREVIEW_MAX_SIDE):
    """Writes an RGBA PNG quick look of an NDVI raster: brown (-1) through
    yellow (0) to green (1), NaN transparent, at most `max_side` pixels on the
    long side. Uses GDAL's own tools: an averaged, downsampled read
    (gdal_translate) and gdaldem color-relief."""
    width, height = tiff_size(ndvi_path)
    out_width, out_height = preview_size(width, height, max_side)
    with tempfile.TemporaryDirectory(prefix="vegidx-preview-") as work:
        small = os.path.join(work, "small.tif")
        ramp = os.path.join(work, "ramp.txt")
        with open(ramp, "w") as handle:
            handle.write(PREVIEW_RAMP)
        _run_tool([_gdal_tool("gdal_translate"), "-q", "-r", "average",
                   "-outsize", str(out_width), str(out_height), "-a_nodata", "nan",
                   _operand(ndvi_path), small])
        _run_tool([_gdal_tool("gdaldem"), "color-relief", "-q", "-alpha", "-of", "PNG",
                   small, ramp, _operand(png_path)])
    with contextlib.suppress(FileNotFoundError):
        os.remove(png_path + ".aux.xml")
    return out_width, out_height


# ------------------------------------------------------------------ batch --

@dataclass
class BatchReport:
    """What a batch did: finished scenes as (input, output, pixels), failed
    ones as (input, "ExceptionType: message"), and the wall time."""
    done: list = field(default_factory=list)
    failed: list = field(default_factory=list)
    seconds: float = 0.0

    @property
    def pixels(self):
        return sum(pixels for _, _, pixels in self.done)

    def summary(self):
        rate = self.pixels / self.seconds / 1e6 if self.seconds > 0 else 0.0
        return (f"{len(self.done) + len(self.failed)} scenes: {len(self.done)} done, "
                f"{len(self.failed)} failed; {self.pixels:,} pixels in {self.seconds:.1f} s "
                f"({rate:.1f} Mpixel/s)")


def output_name(input_path):
    """The output file name for an input: its name without the extension,
    followed by "_ndvi.tif"."""
    stem = os.path.splitext(os.path.basename(os.fspath(input_path).rstrip("/")))[0]
    return f"{stem}_ndvi.tif"


def _outputs_for(inputs, out_dir):
    outputs = [os.path.join(out_dir, output_name(path)) for path in inputs]
    seen = {}
    for path, output in zip(inputs, outputs):
        if output in seen:
            raise UsageError(f"{seen[output]} and {path} would both write {output}")
        seen[output] = path
    return outputs


def _scene_task(input_path, output_path, red_band_index, nir_band_index, chunk_size, device):
    """One scene, on a Dask worker; returns its pixel count. `device`, when
    given, is the worker's VEGIDX_DEVICE for this call (workers of a remote
    cluster do not share the client's environment). The module's own line on
    stdout and the CPU-fallback warning stay out of the worker's output;
    errors propagate to the client."""
    sys.stdout.flush()
    saved = os.dup(1)
    previous_device = os.environ.get("VEGIDX_DEVICE")
    if device is not None:
        os.environ["VEGIDX_DEVICE"] = device
    try:
        with open(os.devnull, "w") as devnull:
            os.dup2(devnull.fileno(), 1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            vegidx.ndvi(input_path, output_path, red_band_index, nir_band_index, chunk_size,
                        False)
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        if device is not None:
            if previous_device is None:
                os.environ.pop("VEGIDX_DEVICE", None)
            else:
                os.environ["VEGIDX_DEVICE"] = previous_device
    width, height = tiff_size(output_path)
    return width * height


def _import_distributed():
    try:
        import dask.distributed
    except ImportError as error:
        raise RuntimeError("the batch mode needs Dask distributed: "
                           "pip install 'vegidx[dask]'") from error
    return dask.distributed


def ndvi_batch(inputs, out_dir, red_band_index, nir_band_index, *, chunk_size=256, device=None,
               client=None, workers=None, on_result=None):
    """Computes the NDVI of many scenes, one `vegidx.ndvi` call per scene as a
    Dask distributed task.

    Args:
        inputs: paths of the input rasters.
        out_dir: directory for the outputs, named after the inputs
            (``scene.tif`` gives ``scene_ndvi.tif``); created if missing.
        red_band_index, nir_band_index, chunk_size: as for `vegidx.ndvi`.
        device: "auto", "cpu" or "cuda": VEGIDX_DEVICE on the workers for
            these calls (default: the workers' own setting).
        client: a `dask.distributed.Client` of an existing cluster, whose
            workers have vegidx installed. Without one, a local cluster of
            `workers` single-threaded worker processes (default: one per
            core) runs the batch and is closed afterwards. Worker processes,
            not threads: `ndvi` holds the interpreter lock for a whole call.
        on_result: called as ``on_result(input, output, error)`` as each scene
            finishes; `error` is None or "ExceptionType: message".

    Returns a `BatchReport`. A scene that fails does not stop the others.
    """
    inputs = [os.fspath(path) for path in inputs]
    out_dir = os.fspath(out_dir)
    outputs = _outputs_for(inputs, out_dir)
    distributed = _import_distributed()
    os.makedirs(out_dir, exist_ok=True)
    report = BatchReport()
    start = time.perf_counter()
    with contextlib.ExitStack() as stack:
        if client is None:
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                dashboard_address=None))
            client = stack.enter_context(distributed.Client(cluster))
        futures = {}
        for index, (source, target) in enumerate(zip(inputs, outputs)):
            future = client.submit(_scene_task, source, target, red_band_index, nir_band_index,
                                   chunk_size, device,
                                   key=f"vegidx-ndvi-{index}-{output_name(source)}",
                                   pure=False, retries=0)
            futures[future] = (source, target)
        for future in distributed.as_completed(futures):
            source, target = futures[future]
            error = future.exception()
            if error is None:
                report.done.append((source, target, future.result()))
                message = None
            else:
                message = f"{type(error).__name__}: {error}"
                report.failed.append((source, message))
            if on_result is not None:
                on_result(source, target, message)
    report.seconds = time.perf_counter() - start
    return report


# ------------------------------------------------------------ command line --

class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(f"{self.prog}: {message} (see {self.prog} --help)")


def _band(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a band number: {text!r}") from None
    return value


def build_parser():
    parser = _Parser(prog="vegidx", description=(
        "NDVI of rasters GDAL can open, on an NVIDIA GPU or the CPU, written as one-band "
        "Float32 GeoTIFFs with the input's size, geotransform and projection."))
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s {importlib.metadata.version('vegidx')}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                     parser_class=_Parser)

    device = argparse.ArgumentParser(add_help=False)
    device.add_argument("--chunk-size", type=int, default=256, metavar="N",
                        help="rows per chunk (default: 256)")
    device.add_argument("--device", choices=["auto", "cpu", "cuda"],
                        help="compute path; sets VEGIDX_DEVICE (default: its value, or auto)")

    single = commands.add_parser("ndvi", parents=[device], help="NDVI of one raster",
                                 description="NDVI of one raster.")
    single.add_argument("input", metavar="INPUT", help="input raster")
    single.add_argument("output", metavar="OUTPUT", help="output GeoTIFF")
    single.add_argument("--red", type=_band, required=True, metavar="N",
                        help="red band number (from 1)")
    single.add_argument("--nir", type=_band, required=True, metavar="N",
                        help="near-infrared band number (from 1)")
    single.add_argument("--quiet", action="store_true", help="no progress bar")
    single.add_argument("--preview", metavar="PNG",
                        help=f"also write a colour quick look (at most {PREVIEW_MAX_SIDE} "
                             "pixels on the long side)")

    batch = commands.add_parser(
        "ndvi-batch", parents=[device], help="NDVI of many rasters on a Dask cluster",
        description="NDVI of many rasters, one Dask task per scene. Outputs are named after "
                    "the inputs: scene.tif gives OUT_DIR/scene_ndvi.tif.")
    batch.add_argument("inputs", nargs="+", metavar="INPUT", help="input rasters")
    batch.add_argument("--out-dir", required=True, metavar="DIR", help="output directory")
    batch.add_argument("--red", type=_band, required=True, metavar="N",
                       help="red band number (from 1)")
    batch.add_argument("--nir", type=_band, required=True, metavar="N",
                       help="near-infrared band number (from 1)")
    batch.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of a running Dask scheduler (default: a local cluster)")
    batch.add_argument("--workers", type=int, metavar="N",
                       help="worker processes of the local cluster (default: one per core)")
    return parser


def _show_warning(message, category, filename, lineno, file=None, line=None):
    print(f"vegidx: warning: {message}", file=sys.stderr)


def _run_single(args):
    vegidx.ndvi(args.input, args.output, args.red, args.nir, args.chunk_size, not args.quiet)
    if args.preview:
        width, height = write_preview(args.output, args.preview)
        if not args.quiet:
            print(f"Preview written to {args.preview} ({width} x {height})")
    return 0


def _run_batch(args):
    if args.workers is not None and args.workers < 1:
        raise UsageError("vegidx ndvi-batch: --workers must be at least 1")
    if args.scheduler and args.workers:
        raise UsageError("vegidx ndvi-batch: --workers applies to the local cluster only, "
                         "not with --scheduler")

    def progress(source, target, error):
        if error is None:
            print(f"done   {source} -> {target}", flush=True)
        else:
            print(f"FAILED {source}: {error}", flush=True)

    client = None
    if args.scheduler:
        distributed = _import_distributed()
        client = distributed.Client(args.scheduler)
    try:
        report = ndvi_batch(args.inputs, args.out_dir, args.red, args.nir,
                            chunk_size=args.chunk_size, device=args.device, client=client,
                            workers=args.workers, on_result=progress)
    finally:
        if client is not None:
            client.close()
    print(report.summary(), flush=True)
    return 1 if report.failed else 0


def describe_error(error):
    """One line for an error: an OSError that names a file reads
    "<what>: <reason>: '<file>'", without Python's "[Errno N]"."""
    if isinstance(error, OSError) and error.strerror and error.filename is not None:
        return f"{error.strerror}: {os.fsdecode(error.filename)!r}"
    return str(error)


def main(argv=None):
    """The `vegidx` command; returns its exit status."""
    warnings.showwarning = _show_warning
    try:
        args = build_parser().parse_args(argv)
        if args.chunk_size < 1:
            raise UsageError(f"vegidx {args.command}: --chunk-size must be at least 1")
        if args.device:
            os.environ["VEGIDX_DEVICE"] = args.device
        return _run_single(args) if args.command == "ndvi" else _run_batch(args)
    except UsageError as error:
        print(error, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("vegidx: interrupted", file=sys.stderr)
        return 130
    except Exception as error:  # one line, no traceback
        sys.stdout.flush()
        print(f"vegidx: error: {describe_error(error)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
