"""NDVI and the other indices of one scene from Python, with every option of
the command line."""
from __future__ import annotations

import dataclasses
import os
import sys
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, TextIO, Union

from vegidx_cli.engine import EngineRequest, RunSettings, run
from vegidx_cli.engine import engine as engine, wait_for_engine_threads as wait_for_engine_threads
from vegidx_cli.options import (AnyPath, DataType, Device, Format, Options, Resampling,
                                Resolution)
from vegidx_cli.paths import expand_user, gdal_name, is_local
from vegidx_cli.products import Product, ProductOptions, ProductScene, resolve_with
from vegidx_cli.products.bands import BAND_NAMES, INDEX_BANDS, checked_indices, index_bands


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
    after the line `header` ("Writing NDVI to disk..."), on a Python text
    stream (by default `sys.stdout` at the time of each write, so that a
    notebook or `contextlib.redirect_stdout` shows it)."""

    HEADER = "Writing NDVI to disk..."

    def __init__(self, stream: TextIO | None = None, header: str = HEADER) -> None:
        self._stream = stream
        self._header = header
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
            self._write(self._header + "\n")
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


# A band of a scene of files: (its name, the file, its number from 1).
SceneBand = tuple[str, Union[str, bytes], int]


def bands_request(bands: Iterable[SceneBand], output_file: str | bytes, options: Options,
                  settings: RunSettings, indices: tuple[str, ...] = ()) -> EngineRequest:
    """The engine's request for named bands of files: URLs read through
    GDAL's network file systems (`gdal_name`). With `indices`, a band per
    index; without, NDVI of "red" and "nir" in an undescribed band; over the
    area and grid `options` give."""
    return EngineRequest(
        bands=tuple(options.engine_band(name, gdal_name(file), number)
                    for name, file, number in bands),
        output=options.engine_output(output_file, indices=indices),
        radiometry=options.radiometry, mask=options.mask, settings=settings,
        **options.engine_area_and_grid())


def scene_request(red_file: str | bytes, nir_file: str | bytes, output_file: str | bytes,
                  red_band_index: int, nir_band_index: int, options: Options,
                  settings: RunSettings) -> EngineRequest:
    """The engine's request for the NDVI of a scene of files."""
    return bands_request((("red", red_file, red_band_index), ("nir", nir_file, nir_band_index)),
                         output_file, options, settings)


def product_request(scene: ProductScene, output_file: str | bytes, options: Options,
                    settings: RunSettings, indices: tuple[str, ...] = ()) -> EngineRequest:
    """The engine's request for a resolved product: its own bands,
    calibration, nodata, cloud mask and provenance, written as `options`
    say (with `indices`, a band per index), over their area and grid."""
    return EngineRequest(
        bands=scene.engine_bands(),
        output=options.engine_output(output_file, scene.engine_metadata(), indices),
        radiometry="explicit", mask=options.mask, cloud_mask=scene.engine_mask(),
        suspect_red=scene.engine_suspect_red(),
        # The files come from a document: GDAL opens them as GeoTIFF or
        # JPEG 2000 only, whatever their names say.
        settings=dataclasses.replace(settings, product_inputs=True),
        **options.engine_area_and_grid())


def run_request(request: EngineRequest, *, verbose: bool, progress: Progress | None = None,
                cancel: Callable[[], None] | None = None) -> int:
    """One engine call; returns the output's pixel count. `verbose` prints
    "Writing NDVI to disk..." (or the request's indices: "Writing NDVI, EVI
    to disk...") and the progress bar on `sys.stdout`; False prints nothing
    at all. `progress(fraction)` is called from this thread as the rows are
    written, in order, ending at 1.0."""
    indices = request.output.indices
    header = (f"Writing {', '.join(index.upper() for index in indices)} to disk..."
              if indices else ProgressBar.HEADER)
    bar = ProgressBar(header=header) if verbose else None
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
    return run_bands((("red", red_file, red_band_index), ("nir", nir_file, nir_band_index)),
                     output_file, options, verbose=verbose, warn_fallback=warn_fallback,
                     progress=progress, cancel=cancel, config=config)


def run_bands(bands: Iterable[SceneBand], output_file: str | bytes, options: Options, *,
              indices: tuple[str, ...] = (), verbose: bool, warn_fallback: bool = True,
              progress: Progress | None = None, cancel: Callable[[], None] | None = None,
              config: Iterable[tuple[str, str]] = ()) -> int:
    """`run_scene` for named bands of files (see `bands_request`)."""
    settings = options.engine_settings(warn_fallback=warn_fallback, config=_pairs(config))
    return run_request(bands_request(bands, output_file, options, settings, indices),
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
                config: Iterable[tuple[str, str]] = (), warn_fallback: bool = True,
                indices: tuple[str, ...] = ()) -> int:
    """One engine call for a resolved product; returns the output's pixel
    count. `warn_fallback`: a warning when `auto` runs on the CPU; with
    `indices`, a band per index (the scene must hold their bands)."""
    if options.band_scale_offset:
        raise ValueError("a product brings its own calibration; band_scale_offset does not "
                         "apply (give scale and offset to override it)")
    refuse_replacing_product_files(scene, output_file)
    settings = options.engine_settings(warn_fallback=warn_fallback, config=_pairs(config))
    return run_request(product_request(scene, output_file, options, settings, indices),
                       verbose=verbose, progress=progress, cancel=cancel)


def ndvi_scene(input_file: AnyPath, output_file: AnyPath,
               red_band_index: int | None = None, nir_band_index: int | None = None, *,
               nir_file: AnyPath | None = None, chunk_size: int = 256, verbose: bool = True,
               device: Device | None = None, threads: int | None = None,
               scale: float | None = None, offset: float | None = None,
               band_scale_offset: bool = False, mask: bool = True,
               creation_options: Iterable[str] = (), format: Format = "GTiff",
               data_type: DataType = "Float32", progress: Progress | None = None,
               bbox: Sequence[float] | None = None, bbox_crs: str = "EPSG:4326",
               aoi: AnyPath | None = None, crs: str | None = None,
               resolution: Resolution | None = None,
               resampling: Resampling | None = None) -> None:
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
        bbox: write this box only, (west, south, east, north) in
            `bbox_crs` (default longitude and latitude, in that order),
            snapped outward to whole pixels of the grid (a bound on a pixel
            edge adds no pixel); on the scene's grid nothing is resampled and
            the pixels are bit for bit those of the whole scene's output.
        aoi: instead of `bbox`, a vector file of polygons OGR reads
            (GeoJSON, GeoPackage, Shapefile, ... in its own CRS): the output
            covers their bounding box, and pixels whose centre lies outside
            every polygon are NaN.
        crs: the output's CRS instead of the scene's: "EPSG:32633" (or
            "32633"), WKT, a PROJ string, or "utm" for the UTM zone of the
            area's centre.
        resolution: the output's pixel size in the CRS's units, one number
            or (x, y), above 0; pixel edges lie on whole multiples of it.
        resampling: how the bands are brought onto that grid, by GDAL's
            name (near, bilinear, cubic, cubicspline, lanczos, average, rms,
            mode, min, max, med, q1, q3, sum); default bilinear, or average
            where an output pixel spans two or more of the scene's. Masks
            (nodata, a product's cloud mask) are taken by the nearest pixel.

    Raises:
        FileNotFoundError, PermissionError, OSError: an input cannot be
            opened, or the output cannot be created.
        IndexError: a band number outside the file's bands.
        ValueError: the request cannot be carried out as given (grids that
            differ, conflicting options, bad creation options, an area that
            misses the scene, a CRS GDAL does not read, ...).
        OverflowError: `chunk_size` x width too large.
        RuntimeError: a read, write or device failure.
        KeyboardInterrupt: Ctrl-C; the output is left as it was.

    The output appears atomically: a failed or interrupted call leaves
    whatever stood at `output_file` untouched.
    """
    _scene(locals(), None)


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
                 config: Iterable[tuple[str, str]] = (),
                 bbox: Sequence[float] | None = None, bbox_crs: str = "EPSG:4326",
                 aoi: AnyPath | None = None, crs: str | None = None,
                 resolution: Resolution | None = None,
                 resampling: Resampling | None = None) -> ProductScene:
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
        data_type, bbox, bbox_crs, aoi, crs, resolution, resampling: as for
            `ndvi_scene` (the cloud mask goes with the area and the grid).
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
    return _product(locals(), None)


def index_scene(input_file: AnyPath, output_file: AnyPath,
                indices: Sequence[str] = ("ndvi",), *,
                bands: Mapping[str, GivenBand] | None = None,
                red_band_index: int | None = None, nir_band_index: int | None = None,
                nir_file: AnyPath | None = None, chunk_size: int = 256, verbose: bool = True,
                device: Device | None = None, threads: int | None = None,
                scale: float | None = None, offset: float | None = None,
                band_scale_offset: bool = False, mask: bool = True,
                creation_options: Iterable[str] = (), format: Format = "GTiff",
                data_type: DataType = "Float32", progress: Progress | None = None,
                bbox: Sequence[float] | None = None, bbox_crs: str = "EPSG:4326",
                aoi: AnyPath | None = None, crs: str | None = None,
                resolution: Resolution | None = None,
                resampling: Resampling | None = None) -> None:
    """Computes several indices of one scene from one read and writes them as
    a GeoTIFF with a band per index, in the order of `indices`, each band
    described by its index's name.

    Args:
        indices: names from ndvi, evi, evi2, savi, msavi, ndwi, mndwi, ndmi,
            nbr, nbr2, ndre (``vegidx index --help`` gives their formulas).
        bands: the scene's bands by their STAC common names (blue, green,
            red, rededge1, nir, swir16, swir22): a band number of
            `input_file`, or a (file, band number) pair for a band of another
            file, on the same grid or on one a whole number of times coarser
            with the same origin (repeated exactly). Only the bands the
            indices read are read.
        red_band_index, nir_band_index, nir_file: red and NIR as `ndvi_scene`
            takes them, the same as ``bands={"red": N}``, ``{"nir": N}`` and
            ``{"nir": (nir_file, N)}`` (with `nir_file`, both band numbers
            default to 1); a band given both ways is a TypeError.
        The other arguments: as for `ndvi_scene`; the calibration applies to
        every band, `data_type` "Int16" to every index (round-half-even of
        index x 10000, NaN as -32768).

    Each index other than NDVI is evaluated in double precision from the
    calibrated float32 band values and rounded once to float32; a
    denominator that is zero or not finite gives NaN.

    Raises:
        ValueError: an unknown index or band, or a band an index reads that
            is not given (`MissingBands`); and the errors of `ndvi_scene`.
        TypeError: a band given twice, or not as a number or a pair.
    """
    _scene(locals(), indices)


def index_product(product: Product, output_file: AnyPath, indices: Sequence[str] = ("ndvi",),
                  *, scale: float | None = None, offset: float | None = None,
                  cloud_mask: bool = True, mask_classes: Iterable[int] | None = None,
                  qa_bits: Iterable[int] | None = None, mask_dilate: int = 0,
                  strict_calibration: bool = False, chunk_size: int = 256,
                  verbose: bool = True, device: Device | None = None,
                  threads: int | None = None, mask: bool = True,
                  creation_options: Iterable[str] = (), format: Format = "GTiff",
                  data_type: DataType = "Float32", timeout: float = 30.0,
                  progress: Progress | None = None,
                  config: Iterable[tuple[str, str]] = (),
                  bbox: Sequence[float] | None = None, bbox_crs: str = "EPSG:4326",
                  aoi: AnyPath | None = None, crs: str | None = None,
                  resolution: Resolution | None = None,
                  resampling: Resampling | None = None) -> ProductScene:
    """Computes several indices of a product from one read, a band per index
    in the order of `indices` (each described by its name); the product
    resolves the bands they read, with their own calibration, nodata and
    the cloud mask. Returns how it was resolved.

    The arguments and errors are those of `ndvi_product` and `index_scene`;
    a band the product lacks (rededge1, for ndre, on Landsat) is a
    ValueError naming the band and the index.
    """
    return _product(locals(), indices)


# A band of a scene as the caller gives it: a band number of the scene's
# input file, or (another file, its band number).
GivenBand = Union[int, tuple[AnyPath, int]]

# The same, resolved: (the file, None for the input file; the band number).
Located = tuple[Union[str, bytes, None], int]


class MissingBands(ValueError):
    """Bands the indices read that were not given; `missing` holds each with
    the indices that read it, in the order the indices were asked."""

    def __init__(self, missing: tuple[tuple[str, tuple[str, ...]], ...]) -> None:
        self.missing = missing
        needs = "; ".join(f"no {band} band for {', '.join(users)}" for band, users in missing)
        super().__init__(f"{needs}: give it in bands, as a band number of input_file or a "
                         "(file, band number) pair")


def scene_bands(input_file: str | bytes, indices: Sequence[str],
                given: Mapping[str, Located]) -> tuple[SceneBand, ...]:
    """The bands `indices` read, each once, in the index table's order, as
    `given` locates them (a file of None: `input_file`); MissingBands for
    those not given. Bands given that no index reads are left out."""
    needed = index_bands(indices)
    missing = tuple((band, tuple(index for index in indices if band in INDEX_BANDS[index]))
                    for band in needed if band not in given)
    if missing:
        raise MissingBands(missing)
    located: list[SceneBand] = []
    for band in needed:
        file, number = given[band]
        located.append((band, input_file if file is None else file, number))
    return tuple(located)


def _given_bands(bands: Mapping[str, GivenBand] | None, red_band_index: int | None,
                 nir_band_index: int | None, nir_file: str | bytes | None
                 ) -> dict[str, Located]:
    """`index_scene`'s bands located, red and NIR given by their own
    keywords among them."""
    if bands is not None and not isinstance(bands, Mapping):
        raise TypeError(f"bands maps band names to band numbers or (file, band number) "
                        f"pairs, not {type(bands).__name__}")
    given: dict[str, Located] = {}
    for name, value in (bands or {}).items():
        if name not in BAND_NAMES:
            raise ValueError(f"unknown band {name!r}: the bands are {', '.join(BAND_NAMES)}")
        file, number = (value if isinstance(value, tuple) and len(value) == 2
                        else (None, value))
        if isinstance(number, bool) or not isinstance(number, int):
            raise TypeError(f"bands[{name!r}] is a band number or a (file, band number) pair, "
                            f"not {value!r}")
        given[name] = (None if file is None else _path(file, f"the file of bands[{name!r}]"),
                       number)
    red: Located | None = None if red_band_index is None else (None, red_band_index)
    nir: Located | None = None if nir_band_index is None else (None, nir_band_index)
    if nir_file is not None:    # two files: both band numbers default to 1
        red = red or ((None, 1) if "red" not in given else None)
        nir = (nir_file, 1 if nir_band_index is None else nir_band_index)
    for name, keyword, band in (("red", "red_band_index", red),
                                ("nir", "nir_band_index or nir_file", nir)):
        if band is None:
            continue
        if name in given:
            raise TypeError(f"the {name} band is given twice: by bands[{name!r}] and by "
                            f"{keyword}")
        given[name] = band
    return given


def _fields(kind: Any, arguments: Mapping[str, Any], skip: tuple[str, ...] = ()
            ) -> dict[str, Any]:
    """The `arguments` that are fields of the dataclass `kind`, by name."""
    return {item.name: arguments[item.name] for item in dataclasses.fields(kind)
            if item.name in arguments and item.name not in skip}


def _scene(arguments: Mapping[str, Any], indices: Sequence[str] | None) -> None:
    """`ndvi_scene` (`indices` None: NDVI alone, in an undescribed band) and
    `index_scene`, from their arguments by name."""
    input_path = _path(arguments["input_file"], "input_file")
    nir_file = arguments["nir_file"]
    nir_path = None if nir_file is None else _path(nir_file, "nir_file")
    output_path = expand_user(_path(arguments["output_file"], "output_file"))
    if indices is None:
        red_band, nir_band = _bands(arguments["red_band_index"], arguments["nir_band_index"],
                                    nir_path is not None)
        given: dict[str, Located] = {"red": (None, red_band), "nir": (nir_path, nir_band)}
    else:
        indices = checked_indices(indices)
        given = _given_bands(arguments["bands"], arguments["red_band_index"],
                             arguments["nir_band_index"], nir_path)
    options = Options.from_keywords(arguments)
    run_bands(scene_bands(input_path, indices or ("ndvi",), given), output_path, options,
              indices=tuple(indices or ()), verbose=arguments["verbose"],
              progress=arguments["progress"])


def _product(arguments: Mapping[str, Any], indices: Sequence[str] | None) -> ProductScene:
    """`ndvi_product` (`indices` None) and `index_product`, from their
    arguments by name."""
    # A product's explicit calibration is part of its resolution.
    options = Options.from_keywords(arguments, skip=("scale", "offset"))
    pairs = tuple((str(key), str(value)) for key, value in arguments["config"])
    product_options = ProductOptions(**{**_fields(ProductOptions, arguments),
                                        "config": pairs, "indices": indices})
    scene = resolve_with(arguments["product"], product_options)
    run_product(scene, expand_user(_path(arguments["output_file"], "output_file")), options,
                verbose=arguments["verbose"], progress=arguments["progress"], config=pairs,
                indices=product_options.indices or ())
    return scene
