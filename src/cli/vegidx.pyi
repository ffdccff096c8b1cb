"""CUDA-accelerated Raster Algebra Calculator."""
import enum
from collections.abc import Callable
from typing import Literal, SupportsIndex

_Path = str | bytes | bytearray

def ndvi(input_file: _Path, output_file: _Path, red_band_index: SupportsIndex,
         nir_band_index: SupportsIndex, chunk_size: SupportsIndex = 256,
         verbose: bool = True) -> None:
    """Computes the Normalized Difference Vegetation Index (NDVI) from a raster file."""

class _Radiometry(enum.Enum):
    as_stored = 0
    explicit = 1
    band_metadata = 2

class _MaskKind(enum.Enum):
    none = 0
    classes = 1
    bits = 2

class _OutputFormat(enum.Enum):
    gtiff = 0
    cog = 1

class _OutputType(enum.Enum):
    float32 = 0
    int16 = 1

class _Band:
    """A band the engine reads, by its role ("red", "nir"); scale and offset
    apply with radiometry explicit, nodata (with mask) whatever the file
    declares."""
    name: str
    file: _Path
    band: int
    scale: float
    offset: float
    nodata: float | None
    def __init__(self) -> None: ...

class _CloudMask:
    """A cloud mask: pixels of `band` of `file` whose class is one of
    `values` (classes) or with one of the bits `values` set (bits) are NaN,
    grown by `dilate` (0 to 100) pixels but for the `undilated` ones."""
    kind: _MaskKind
    file: _Path
    band: int
    values: list[int]
    undilated: list[int]
    dilate: int
    description: str
    def __init__(self) -> None: ...

class _SuspectValues:
    low: float
    high: float
    share: float
    strict: bool
    def __init__(self) -> None: ...

class _Area:
    """A bounding box in `crs` (EPSG:4326 unless set) that the output covers,
    snapped outward to whole pixels of the first band's grid."""
    west: float
    south: float
    east: float
    north: float
    crs: str
    def __init__(self) -> None: ...

class _TargetGrid:
    """The grid the output is on instead of the scene's: crs ("" the scene's,
    "utm"), resolution_x/_y (0: the scene's), resampling ("": the default)."""
    crs: str
    resolution_x: float
    resolution_y: float
    resampling: str
    def __init__(self) -> None: ...

class _Output:
    file: _Path
    format: _OutputFormat
    type: _OutputType
    creation_options: list[str]
    metadata: list[tuple[str, str]]
    indices: list[str]
    def __init__(self) -> None: ...

class _RunSettings:
    """chunk_size 256, verbose, announce and warn_fallback True, device and
    threads None (VEGIDX_DEVICE, VEGIDX_NUM_THREADS), product_inputs and
    warn_all_nan False, temporary_token None (the process's own).

    product_inputs: the band and mask file names come from a product
        someone else wrote: GDAL opens them (and any re-open) only with the
        GTiff, COG, LIBERTIFF (where GDAL has it) and JP2OpenJPEG drivers,
        never through a driver's own name syntax ("GTIFF_DIR:", "MEM:::",
        "vrt://", inline VRT XML) and without side files (.aux.xml, .msk,
        .ovr); such a name fails as a file that will not open (OSError,
        FileNotFoundError where no such file exists).
    temporary_token: 1 to 16 ASCII letters and digits put in the names of the
        call's hidden temporary files (``_leftover_prefix(output, token)``),
        so that whoever shares the token (a batch and its workers) removes
        only its own leftovers; None: this process's own token
        (``_temporary_token()``).
    warn_all_nan: a RuntimeWarning naming why when every output pixel is NaN.
    """
    chunk_size: int
    verbose: bool
    announce: bool
    device: Literal["auto", "cpu", "cuda"] | None
    warn_fallback: bool
    threads: int | None
    config: list[tuple[str, str]]
    product_inputs: bool
    temporary_token: str | None
    warn_all_nan: bool
    def __init__(self) -> None: ...

class _Request:
    """One engine call: NDVI of the bands named "red" and "nir". `bands` and
    `suspect_red` read as copies: set them whole."""
    bands: list[_Band]
    radiometry: _Radiometry
    mask: bool
    cloud_mask: _CloudMask
    suspect_red: _SuspectValues | None
    area: _Area | None
    aoi: _Path | None
    target: _TargetGrid | None
    output: _Output
    settings: _RunSettings
    def __init__(self) -> None: ...

def _run(request: _Request, progress: Callable[[float], object] | None = None,
         cancel: Callable[[], object] | None = None) -> int:
    """The engine behind vegidx_cli (not public): checks `request`
    (ValueError), runs it with the GIL released and returns the output's
    pixel count. `progress(fraction)` and `cancel()` are called from this
    thread; an exception either raises stops the call, which leaves
    nothing."""
def _plan(request: _Request) -> dict[str, object]:
    """The output's grid ("crs", "geotransform", "width", "height") and the
    "bands" (name, file, band) a request would read, reading no pixel."""
def _plan_each(requests: list[_Request], headers_only: bool,
               threads: int) -> list[dict[str, object] | BaseException]:
    """_plan of each request in one call, on up to `threads` threads: each
    a plan, or the exception _plan would have raised."""
def _engine_threads_left() -> int: ...
def _quiet_gdal_elsewhere() -> None: ...
def _read_document(path: _Path, limit: SupportsIndex,
                   config: list[tuple[str, str]] = ...) -> bytes: ...
def _preview(ndvi_file: _Path, png_file: _Path,
             max_side: SupportsIndex = 1024) -> tuple[int, int]: ...
def _leftover_prefix(output_file: _Path, token: str | None = None) -> str: ...
def _temporary_token() -> str: ...
def _index_table() -> list[tuple[str, list[str]]]: ...
def _index_values(name: str, planes: list[bytes]) -> bytes: ...
