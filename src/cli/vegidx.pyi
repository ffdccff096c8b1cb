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
         cancel: Callable[[], object] | None = None) -> int: ...
def _engine_threads_left() -> int: ...
def _quiet_gdal_elsewhere() -> None: ...
def _read_document(path: _Path, limit: SupportsIndex,
                   config: list[tuple[str, str]] = ...) -> bytes: ...
def _preview(ndvi_file: _Path, png_file: _Path,
             max_side: SupportsIndex = 1024) -> tuple[int, int]: ...
def _leftover_prefix(output_file: _Path) -> str: ...
