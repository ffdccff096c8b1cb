"""Products in: a STAC Item, a Sentinel-2 L2A SAFE product or a Landsat
Collection 2 Level-2 MTL, resolved to what one engine call needs.

A product names its own band files, their calibration, their nodata and a
cloud mask. `resolve_product` finds the bands asked for (red and NIR unless
told otherwise; any of blue, green, red, rededge1, nir, swir16 and swir22,
or those of a list of indices) and returns a `ProductScene`; `vegidx ndvi
PRODUCT OUTPUT` and `vegidx info PRODUCT` are built on it.

What is a product is decided by content: a JSON document that is a STAC Item
(or an ItemCollection, for batches) or a Landsat MTL, an XML document that is
a Sentinel-2 L2A MTD_MSIL2A.xml or a Landsat MTL, an MTL text file, or a
folder holding one of those. A name that looks like one (.json, .xml, .SAFE,
*_MTL.*) is taken as one even when it cannot be read, so that its own error
is reported (see `is_product`).

Calibration (reflectance = DN x scale + offset), first source that has it:
explicit scale/offset; the item's raster:bands (or STAC 1.1 raster:scale and
raster:offset); the product's metadata (MTD_MSIL2A.xml, the MTL's
LEVEL2_SURFACE_REFLECTANCE_PARAMETERS), also when an item only links it as an
asset; the product's published rule.
"""
from __future__ import annotations

from collections.abc import Callable, Iterable

from vegidx_cli.products.bands import BAND_NAMES, DEFAULT_BANDS, INDEX_BANDS, index_bands
from vegidx_cli.products.batches import batch_entries
from vegidx_cli.products.calibration import (LANDSAT_OFFSET, LANDSAT_RULE, LANDSAT_SCALE,
                                             PLAUSIBLE_REFLECTANCE, QA_BITS, S2_OFFSET,
                                             S2_OFFSET_BASELINE, S2_SCALE, SCL_CLASSES)
from vegidx_cli.products.documents import (DEADLINE, DEADLINE_KEY, MAX_DOCUMENT, PARSE_BUDGET,
                                           SNIFF_BYTES, _Document, _load, is_product)
from vegidx_cli.products.landsat import _resolve_mtl
from vegidx_cli.products.model import (TIMEOUT, Band, Bands, CloudMask, Config, ItemReference,
                                       Kind, Mission, Product, ProductOptions, ProductScene)
from vegidx_cli.products.sentinel2 import S2_BAND_IDS, _resolve_safe
from vegidx_cli.products.stac import _resolve_item

# Internals the tests reach through this package.
from vegidx_cli.products.batches import _safe_stem  # noqa: F401
from vegidx_cli.products.documents import _join  # noqa: F401

__all__ = ["BAND_NAMES", "Band", "Bands", "CloudMask", "Config", "DEADLINE", "DEADLINE_KEY",
           "DEFAULT_BANDS", "INDEX_BANDS", "ItemReference", "Kind", "LANDSAT_OFFSET",
           "LANDSAT_RULE", "LANDSAT_SCALE", "MAX_DOCUMENT", "Mission", "PARSE_BUDGET",
           "PLAUSIBLE_REFLECTANCE", "Product", "ProductOptions", "ProductScene", "QA_BITS",
           "S2_BAND_IDS", "S2_OFFSET", "S2_OFFSET_BASELINE", "S2_SCALE", "SCL_CLASSES",
           "SNIFF_BYTES", "TIMEOUT", "batch_entries", "index_bands", "is_product",
           "resolve_product", "resolve_with"]


_RESOLVERS: dict[str, Callable[[_Document, ProductOptions], ProductScene]] = {
    "stac-item": _resolve_item, "mtd": _resolve_safe, "mtl": _resolve_mtl}


def resolve_product(product: Product, *, scale: float | None = None,
                    offset: float | None = None, cloud_mask: bool = True,
                    mask_classes: Iterable[int] | None = None,
                    qa_bits: Iterable[int] | None = None, mask_dilate: int = 0,
                    strict_calibration: bool = False,
                    timeout: float = TIMEOUT,
                    config: Iterable[tuple[str, str]] = (),
                    bands: Iterable[str] = DEFAULT_BANDS,
                    indices: Iterable[str] | None = None) -> ProductScene:
    """Resolves a product to its band files, calibration, nodata and cloud
    mask, reading nothing but its metadata.

    Args:
        product: a STAC Item (a JSON file, an http(s):// URL to one, or the
            item as a dict; relative hrefs of a dict resolve against the
            current folder), a Sentinel-2 L2A ``.SAFE`` folder or its
            ``MTD_MSIL2A.xml``, a Landsat Collection 2 Level-2
            ``*_MTL.json``/``.txt``/``.xml`` or the folder holding it.
        scale, offset: explicit calibration for every band, before anything
            the product says (either alone leaves the other at 1 or 0).
        cloud_mask: mask clouds and shadows with the product's SCL
            (Sentinel-2) or QA_PIXEL (Landsat) file.
        mask_classes: SCL classes to mask (default 0,1,3,8,9,10).
        qa_bits: QA_PIXEL bits to mask (default 0,1,2,3,4).
        mask_dilate: grow cloud and shadow pixels by this many pixels.
        strict_calibration: make the engine's warning about red values that
            an offset turns negative an error.
        timeout: seconds for each document fetched by URL.
        config: GDAL configuration options, as (KEY, VALUE) pairs, for the
            documents read through GDAL (s3:// and other object storage).
        bands: the bands to resolve, by STAC common name (blue, green, red,
            rededge1, nir, swir16, swir22); the scene's `bands` hold them in
            this order.
        indices: instead of `bands`, the indices to compute (such as
            ("ndvi", "evi")): the bands they read, each once, in the index
            table's order.

    Raises:
        ValueError: not a product, or it lacks a band (Landsat: rededge1),
            its mask or what tells its calibration; an unknown band or
            index.
        OSError: it cannot be read (by URL: the status is named).
    """
    options = ProductOptions(scale=scale, offset=offset, cloud_mask=cloud_mask,
                             mask_classes=None if mask_classes is None else tuple(mask_classes),
                             qa_bits=None if qa_bits is None else tuple(qa_bits),
                             mask_dilate=mask_dilate, strict_calibration=strict_calibration,
                             timeout=timeout,
                             config=tuple((str(key), str(value)) for key, value in config),
                             bands=_sequence(bands, "bands"),
                             indices=None if indices is None else _sequence(indices, "indices"))
    return resolve_with(product, options)


def _sequence(names: Iterable[str], what: str) -> tuple[str, ...]:
    if isinstance(names, (str, bytes)):
        raise TypeError(f"{what} is a sequence of names, not a string")
    return tuple(names)


def resolve_with(product: Product, options: ProductOptions) -> ProductScene:
    """`resolve_product` with its options as one object."""
    document = _load(product, options.timeout, options.config)
    if document.kind == "item-collection":
        count = len(document.data.get("features") or [])
        raise ValueError(f"{document.source} is an ItemCollection of {count} items, not one "
                         "product (ndvi-batch takes it)")
    return _RESOLVERS[document.kind](document, options)
