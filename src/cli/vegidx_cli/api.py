"""NDVI of one scene from Python, with every option of the command line."""
from __future__ import annotations

import dataclasses
import os
import sys
from collections.abc import Callable, Iterable
from typing import TextIO

from vegidx_cli.engine import EngineRequest, RunSettings, run
from vegidx_cli.engine import engine as engine, wait_for_engine_threads as wait_for_engine_threads
from vegidx_cli.options import AnyPath, DataType, Device, Format, Options
from vegidx_cli.paths import expand_user, gdal_name, is_local
from vegidx_cli.products import Product, ProductOptions, ProductScene, resolve_with


def _path(path: AnyPath, name: str) -> str | bytes:
    try:
        return os.fspath(path)
    except TypeError:
        raise TypeError(f"{name} must be a path (str, bytes or os.PathLike), "
                        f"not {type(path).__name__}") from None


def _bands(red_band_index: int | None, nir_band_index: int | None,
           two_files: bool) -> tuple[int, int]:
    if two_files:
        return (1 if red_band_index is None else red_band_index,
                1 if nir_band_index is None else nir_band_index)
    if red_band_index is None or nir_band_index is None:
        raise TypeError("with one input file, both red_band_index and nir_band_index "
                        "are required")
    return red_band_index, nir_band_index


class ProgressBar:
    """GDAL's terminal progress bar, "0...10...20..." up to "100 - done.",
    after the line "Writing NDVI to disk...", on a Python text stream (by
    default `sys.stdout` at the time of each write, so that a notebook or
    `contextlib.redirect_stdout` shows it)."""

    HEADER = "Writing NDVI to disk..."

    def __init__(self, stream: TextIO | None = None) -> None:
        self._stream = stream
        self._ticks = -1   # of 40
        self._open = False   # a line of the bar is started and not ended

    def _write(self, text: str) -> None:
        stream = self._stream if self._stream is not None else sys.stdout
        if stream is None:
            return
        stream.write(text)
        stream.flush()

    def __call__(self, fraction: float) -> None:
        if self._ticks < 0:
            self._write(self.HEADER + "\n")
        tick = 40 if fraction >= 1.0 else 0 if fraction <= 0.0 else int(fraction * 40.0)
        if tick <= self._ticks:
            return
        text = []
        while self._ticks < tick:
            self._ticks += 1
            text.append(str(self._ticks // 4 * 10) if self._ticks % 4 == 0 else ".")
        if tick == 40:
            text.append(" - done.\n")
        self._open = tick < 40
        self._write("".join(text))

    def end_line(self) -> None:
        """Ends a bar that stopped midway, so that what follows (an error
        message, say) starts on a line of its own."""
        if self._open:
            self._open = False
            self._write("\n")


Progress = Callable[[float], None]


def scene_request(red_file: str | bytes, nir_file: str | bytes, output_file: str | bytes,
                  red_band_index: int, nir_band_index: int, options: Options,
                  settings: RunSettings) -> EngineRequest:
    """The engine's request for a scene of files: URLs read through GDAL's
    network file systems (`gdal_name`)."""
    return EngineRequest(
        bands=(options.engine_band("red", gdal_name(red_file), red_band_index),
               options.engine_band("nir", gdal_name(nir_file), nir_band_index)),
        output=options.engine_output(output_file), radiometry=options.radiometry,
        mask=options.mask, settings=settings)


def product_request(scene: ProductScene, output_file: str | bytes, options: Options,
                    settings: RunSettings) -> EngineRequest:
    """The engine's request for a resolved product: its own bands,
    calibration, nodata, cloud mask and provenance, written as `options`
    say."""
    return EngineRequest(
        bands=scene.engine_bands(),
        output=options.engine_output(output_file, scene.engine_metadata()),
        radiometry="explicit", mask=options.mask, cloud_mask=scene.engine_mask(),
        suspect_red=scene.engine_suspect_red(),
        # The files come from a document: GDAL opens them as GeoTIFF or
        # JPEG 2000 only, whatever their names say.
        settings=dataclasses.replace(settings, product_inputs=True))


def run_request(request: EngineRequest, *, verbose: bool, progress: Progress | None = None,
                cancel: Callable[[], None] | None = None) -> int:
    """One engine call; returns the output's pixel count. `verbose` prints
    "Writing NDVI to disk..." and the progress bar on `sys.stdout`; False
    prints nothing at all. `progress(fraction)` is called from this thread
    as the rows are written, in order, ending at 1.0."""
    bar = ProgressBar() if verbose else None
    report: Progress | None
    if bar is not None and progress is not None:
        def report(fraction: float) -> None:
            bar(fraction)
            progress(fraction)
    else:
        report = bar if bar is not None else progress
    try:
        return run(request, report, cancel)
    finally:
        if bar is not None:
            bar.end_line()


def run_scene(red_file: str | bytes, nir_file: str | bytes, output_file: str | bytes,
              red_band_index: int, nir_band_index: int, options: Options, *,
              verbose: bool, warn_fallback: bool = True, progress: Progress | None = None,
              cancel: Callable[[], None] | None = None,
              config: Iterable[tuple[str, str]] = ()) -> int:
    """One engine call for a scene of files; returns the output's pixel
    count. `verbose` and `progress` as for `run_request`. Input URLs
    (http(s)://, s3://, gs://, az://) are read ranged through GDAL's network
    file systems. `config`: GDAL configuration options for this call only."""
    settings = options.engine_settings(warn_fallback=warn_fallback, config=_pairs(config))
    return run_request(scene_request(red_file, nir_file, output_file, red_band_index,
                                     nir_band_index, options, settings),
                       verbose=verbose, progress=progress, cancel=cancel)


def _pairs(config: Iterable[tuple[str, str]]) -> tuple[tuple[str, str], ...]:
    return tuple((key, value) for key, value in config)


def same_file(first: AnyPath, second: AnyPath) -> bool:
    """Whether two local names reach one file: by inode where both exist
    (links included), else by their resolved names (a file that does not
    exist yet)."""
    first, second = os.fsdecode(os.fspath(first)), os.fsdecode(os.fspath(second))
    try:
        if os.path.samefile(first, second):
            return True
    except (OSError, ValueError):
        pass
    return os.path.realpath(os.path.normpath(first)) == os.path.realpath(os.path.normpath(second))


def _within(path: str, folder: str) -> bool:
    return os.path.commonpath([path, folder]) == folder


def refuse_replacing(path: AnyPath, documents: Iterable[AnyPath], folder: AnyPath | None,
                     label: str = "output_file", what: str = "metadata document") -> None:
    """Raises ValueError when writing the local file `path` would replace one
    of a product's `documents` (the same file by name, link or inode) or a
    file that exists in the product's `folder` (a link written through: the
    file it reaches). `label` names `path` in the message, `what` the
    documents. URLs and GDAL /vsi names, on either side, are not local files
    and are not compared."""
    name = os.fsdecode(expand_user(_path(path, label)))
    if not is_local(name):
        return
    for document in documents:
        document = os.fsdecode(os.fspath(document))
        if is_local(document) and same_file(name, document):
            raise ValueError(f"{label} {name!r} is the product's {what} {document!r}; "
                             f"writing it would destroy the {what}")
    if folder is None or not is_local(os.fsdecode(os.fspath(folder))):
        return
    top = os.path.realpath(os.fsdecode(os.fspath(folder)))
    target = os.path.realpath(name)
    if os.path.exists(target) and _within(target, top):
        raise ValueError(f"{label} {name!r} would replace {target!r}, a file of the "
                         f"product's folder {os.fsdecode(os.fspath(folder))!r}")


def refuse_replacing_product_files(scene: ProductScene, path: AnyPath,
                                   label: str = "output_file") -> None:
    """Raises ValueError when writing `path` would replace a metadata document
    `scene` was resolved from or a file of its product's folder (the engine
    itself refuses to write over the bands and the mask it reads)."""
    refuse_replacing(path, scene.documents, scene.folder, label)


def run_product(scene: ProductScene, output_file: str | bytes, options: Options, *,
                verbose: bool, progress: Progress | None = None,
                cancel: Callable[[], None] | None = None,
                config: Iterable[tuple[str, str]] = (), warn_fallback: bool = True) -> int:
    """One engine call for a resolved product; returns the output's pixel
    count. `warn_fallback`: a warning when `auto` runs on the CPU."""
    if options.band_scale_offset:
        raise ValueError("a product brings its own calibration; band_scale_offset does not "
                         "apply (give scale and offset to override it)")
    refuse_replacing_product_files(scene, output_file)
    settings = options.engine_settings(warn_fallback=warn_fallback, config=_pairs(config))
    return run_request(product_request(scene, output_file, options, settings),
                       verbose=verbose, progress=progress, cancel=cancel)


def ndvi_scene(input_file: AnyPath, output_file: AnyPath,
               red_band_index: int | None = None, nir_band_index: int | None = None, *,
               nir_file: AnyPath | None = None, chunk_size: int = 256, verbose: bool = True,
               device: Device | None = None, threads: int | None = None,
               scale: float | None = None, offset: float | None = None,
               band_scale_offset: bool = False, mask: bool = True,
               creation_options: Iterable[str] = (), format: Format = "GTiff",
               data_type: DataType = "Float32", progress: Progress | None = None) -> None:
    """Computes the NDVI of one scene and writes it as a one-band GeoTIFF.

    Red is band `red_band_index` of `input_file`. NIR is band
    `nir_band_index` of `nir_file` when given (the two files must share
    width, height, geotransform and CRS; both band numbers then default to
    1), else of `input_file` (both band numbers required).

    Args:
        input_file, output_file, nir_file: paths (str, bytes or os.PathLike;
            bytes pass names that are not valid UTF-8 through unchanged).
        chunk_size: rows per chunk.
        verbose: print "Writing NDVI to disk..." and a progress bar on
            `sys.stdout` (so that notebooks and `contextlib.redirect_stdout`
            see them); False prints nothing at all.
        device: "auto", "cpu" or "cuda" (default: VEGIDX_DEVICE, or auto).
        threads: CPU threads for this call (default: VEGIDX_NUM_THREADS, or
            all the process may use).
        scale, offset: each band value v is used as v * scale + offset
            (computed in double precision, rounded once to float32); either
            alone leaves the other at 1 or 0.
        band_scale_offset: take scale and offset from each band's own GDAL
            metadata instead (not together with scale or offset).
        mask: pixels that are nodata, masked or alpha-transparent in either
            band come out NaN, and the output declares nodata NaN. False
            computes every pixel, as `vegidx.ndvi` does.
        creation_options: GeoTIFF creation options as "KEY=VALUE" strings,
            e.g. ("COMPRESS=DEFLATE", "PREDICTOR=3", "TILED=YES"). Whenever
            compression is asked for, BIGTIFF=IF_SAFER and
            NUM_THREADS=ALL_CPUS apply unless given.
        format: "GTiff", or "COG" for a Cloud Optimized GeoTIFF with
            overviews (DEFLATE, PREDICTOR=3 and 512-pixel tiles unless
            overridden).
        data_type: "Float32", or "Int16" for round-half-even(NDVI * 10000)
            with nodata -32768 and band scale 0.0001.
        progress: called as ``progress(fraction)`` from the calling thread,
            in row order: 0.0 once the output is open, rising, 1.0 at the
            end (to drive a tqdm bar or a notebook widget, say). An
            exception it raises stops the call, which then leaves nothing,
            and propagates.

    Raises:
        FileNotFoundError, PermissionError, OSError: an input cannot be
            opened, or the output cannot be created.
        IndexError: a band number outside the file's bands.
        ValueError: the request cannot be carried out as given (grids that
            differ, conflicting options, bad creation options, ...).
        OverflowError: `chunk_size` x width too large.
        RuntimeError: a read, write or device failure.
        KeyboardInterrupt: Ctrl-C; the output is left as it was.

    The output appears atomically: a failed or interrupted call leaves
    whatever stood at `output_file` untouched.
    """
    red_path = _path(input_file, "input_file")
    nir_path = red_path if nir_file is None else _path(nir_file, "nir_file")
    output_path = expand_user(_path(output_file, "output_file"))
    red_band, nir_band = _bands(red_band_index, nir_band_index, nir_file is not None)
    options = Options(chunk_size=chunk_size, device=device, threads=threads, scale=scale,
                      offset=offset, band_scale_offset=band_scale_offset, mask=mask,
                      creation_options=creation_options, format=format,
                      data_type=data_type)
    run_scene(red_path, nir_path, output_path, red_band, nir_band, options, verbose=verbose,
              progress=progress)


def ndvi_product(product: Product, output_file: AnyPath, *, scale: float | None = None,
                 offset: float | None = None, cloud_mask: bool = True,
                 mask_classes: Iterable[int] | None = None,
                 qa_bits: Iterable[int] | None = None, mask_dilate: int = 0,
                 strict_calibration: bool = False, chunk_size: int = 256,
                 verbose: bool = True, device: Device | None = None,
                 threads: int | None = None, mask: bool = True,
                 creation_options: Iterable[str] = (), format: Format = "GTiff",
                 data_type: DataType = "Float32", timeout: float = 30.0,
                 progress: Progress | None = None,
                 config: Iterable[tuple[str, str]] = ()) -> ProductScene:
    """Computes the NDVI of a product, which names its own bands,
    calibration, nodata and cloud mask; returns how it was resolved.

    Args:
        product: a STAC Item (JSON file, http(s):// URL, or the item as a
            dict), a Sentinel-2 L2A ``.SAFE`` folder or its
            ``MTD_MSIL2A.xml``, a Landsat Collection 2 Level-2
            ``*_MTL.json``/``.txt``/``.xml`` or the folder holding it.
        output_file: path of the GeoTIFF written.
        scale, offset: explicit calibration of both bands, before the item's
            raster:bands, the product's metadata and its published rule.
        cloud_mask: mask clouds and shadows with the product's SCL
            (Sentinel-2) or QA_PIXEL (Landsat) file; masked pixels come out
            NaN (Int16: -32768).
        mask_classes: SCL classes masked (default 0,1,3,8,9,10).
        qa_bits: QA_PIXEL bits masked (default 0,1,2,3,4).
        mask_dilate: grow clouds and shadows by this many pixels.
        strict_calibration: an error rather than a warning when many red
            values would be negative reflectance after a Sentinel-2 offset.
        chunk_size, verbose, device, threads, mask, creation_options, format,
        data_type: as for `ndvi_scene`.
        timeout: seconds for each document fetched by URL.
        progress: called as ``progress(fraction)`` from this thread as the
            rows are written, in order, ending at 1.0.
        config: GDAL configuration options, as (KEY, VALUE) pairs, for this
            call: the product's documents read through GDAL and its bands
            (e.g. ``[("AWS_NO_SIGN_REQUEST", "YES")]``).

    The output's metadata records the source, files, calibration and its
    source, the processing baseline, the cloud mask rule and the masked
    fraction.

    Raises:
        ValueError: not a product, or it lacks a band, its mask or what tells
            its calibration; or options that conflict.
        OSError: the product or one of its files cannot be read.
        The errors of `ndvi_scene` otherwise.
    """
    options = Options(chunk_size=chunk_size, device=device, threads=threads, mask=mask,
                      creation_options=creation_options, format=format,
                      data_type=data_type)
    pairs = tuple((str(key), str(value)) for key, value in config)
    scene = resolve_with(product, ProductOptions(
        scale=scale, offset=offset, cloud_mask=cloud_mask,
        mask_classes=None if mask_classes is None else tuple(mask_classes),
        qa_bits=None if qa_bits is None else tuple(qa_bits), mask_dilate=mask_dilate,
        strict_calibration=strict_calibration, timeout=timeout, config=pairs))
    run_product(scene, expand_user(_path(output_file, "output_file")), options,
                verbose=verbose, progress=progress, config=pairs)
    return scene
