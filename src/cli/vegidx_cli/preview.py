"""The quick-look PNG of an NDVI raster."""
from __future__ import annotations

from vegidx_cli.engine import engine
from vegidx_cli.options import AnyPath
from vegidx_cli.paths import expand_user

PREVIEW_MAX_SIDE = 1024


def write_preview(ndvi_path: AnyPath, png_path: AnyPath,
                  max_side: int = PREVIEW_MAX_SIDE) -> tuple[int, int]:
    """Writes an RGBA PNG quick look of an NDVI raster: brown (-1) through
    yellow (0) to green (1), NaN transparent, scaled down (never up) by
    averaging so that its long side is at most `max_side` pixels. Drawn in
    this process through vegidx's own GDAL, so no GDAL command-line tools are
    needed; the PNG appears atomically. A leading ``~`` of either path is
    expanded. Returns its (width, height)."""
    width, height = engine()._preview(expand_user(ndvi_path), expand_user(png_path), max_side)
    return int(width), int(height)
