"""CUDA-accelerated Raster Algebra Calculator."""
from collections.abc import Callable
from typing import Literal, SupportsIndex

_Path = str | bytes | bytearray

def ndvi(input_file: _Path, output_file: _Path, red_band_index: SupportsIndex,
         nir_band_index: SupportsIndex, chunk_size: SupportsIndex = 256,
         verbose: bool = True) -> None:
    """Computes the Normalized Difference Vegetation Index (NDVI) from a raster file."""

def _run(red_file: _Path, nir_file: _Path, output_file: _Path, red_band_index: SupportsIndex,
         nir_band_index: SupportsIndex, *, chunk_size: SupportsIndex = 256,
         verbose: bool = True, announce: bool = True,
         device: Literal["auto", "cpu", "cuda"] | None = None,
         threads: SupportsIndex | None = None, warn_fallback: bool = True,
         scale: float | None = None, offset: float | None = None,
         band_scale_offset: bool = False, mask: bool = False,
         creation_options: list[str] = ..., format: Literal["GTiff", "COG"] = "GTiff",
         data_type: Literal["Float32", "Int16"] = "Float32", nir_scale: float | None = None,
         nir_offset: float | None = None, red_nodata: float | None = None,
         nir_nodata: float | None = None, mask_file: _Path | None = None,
         mask_band: SupportsIndex = 1, mask_classes: list[int] | None = None,
         mask_bits: list[int] | None = None, mask_undilated: list[int] = ...,
         mask_dilate: SupportsIndex = 0, mask_description: str = "",
         metadata: list[tuple[str, str]] = ..., config: list[tuple[str, str]] = ...,
         suspect_red_range: tuple[float, float] | None = None,
         suspect_red_share: float = 0.05, strict_calibration: bool = False,
         progress: Callable[[float], object] | None = None,
         cancel: Callable[[], object] | None = None, product_inputs: bool = False,
         temporary_token: str | None = None) -> int:
    """The engine behind vegidx_cli (not public); returns the output's pixel
    count. Issues a RuntimeWarning naming why when every output pixel is NaN.

    product_inputs: the red, NIR and mask file names come from a product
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
    """
def _engine_threads_left() -> int: ...
def _quiet_gdal_elsewhere() -> None: ...
def _read_document(path: _Path, limit: SupportsIndex,
                   config: list[tuple[str, str]] = ...) -> bytes: ...
def _preview(ndvi_file: _Path, png_file: _Path,
             max_side: SupportsIndex = 1024) -> tuple[int, int]: ...
def _leftover_prefix(output_file: _Path, token: str | None = None) -> str: ...
def _temporary_token() -> str: ...
