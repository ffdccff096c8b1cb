"""The vegidx command line and Python API: NDVI of one scene with every
option (`ndvi_scene`), of a product that names its own bands (a STAC
Item, a Sentinel-2 L2A SAFE, a Landsat MTL: `ndvi_product`,
`resolve_product`), several indices from one read (`index_scene`,
`index_product`), NDVI of many scenes on Dask (`ndvi_batch`), composites of
any index over a season, from items, folders or a STAC API search, here or on
Dask (`composite`), and the
quick-look preview (`write_preview`). Each writes the whole scene or an area
of it (`bbox`, `aoi`), on the scene's grid or another (`crs`, `resolution`,
`resampling`).

    from vegidx_cli import ndvi_scene, ndvi_batch, write_preview
    ndvi_scene("B04.tif", "ndvi.tif", nir_file="B08.tif", scale=1e-4, offset=-0.1)
"""
from typing import TYPE_CHECKING, Any

from vegidx_cli._version import __version__
from vegidx_cli.api import index_product, index_scene, ndvi_product, ndvi_scene
from vegidx_cli.cli import main
from vegidx_cli.preview import PREVIEW_MAX_SIDE, write_preview
from vegidx_cli.products import Band, CloudMask, ProductScene, resolve_product

if TYPE_CHECKING:
    from vegidx_cli.batch import BatchReport, ndvi_batch, output_name, read_pairs
    from vegidx_cli.composites.api import CompositeReport, composite


def __getattr__(name: str) -> Any:
    # Composites and batches (sockets, futures) are imported on their first
    # use, not with every command.
    if name in ("CompositeReport", "composite"):
        from vegidx_cli.composites import api
        return getattr(api, name)
    if name in ("BatchReport", "ndvi_batch", "output_name", "read_pairs"):
        from vegidx_cli import batch
        return getattr(batch, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["Band", "BatchReport", "CloudMask", "CompositeReport", "PREVIEW_MAX_SIDE",
           "ProductScene", "__version__", "composite", "index_product", "index_scene", "main",
           "ndvi_batch", "ndvi_product", "ndvi_scene", "output_name", "read_pairs",
           "resolve_product", "write_preview"]
