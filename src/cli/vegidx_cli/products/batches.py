"""The scenes of a batch of products, and the Dask tasks that resolve and compute them."""
from __future__ import annotations

import os
import re
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from vegidx_cli.products.documents import _absolute_location, _Document, _load
from vegidx_cli.products.model import TIMEOUT, Config, ItemReference, Product, ProductOptions
from vegidx_cli.products.sentinel2 import _mtd


def _document_id(document: _Document) -> str | None:
    if document.kind == "stac-item":
        return str(document.data.get("id") or "") or None
    if document.kind == "mtd":
        return _mtd(document.data).product_id
    if document.kind == "mtl":
        value = document.data.get("PRODUCT_CONTENTS", {}).get("LANDSAT_PRODUCT_ID")
        return None if value is None else str(value)
    return None


def _stem(name: str) -> str:
    base = os.path.basename(name.split("?")[0].rstrip("/"))
    return _safe_stem(re.sub(r"(\.SAFE|_MTL\.(json|txt|xml)|\.json|\.xml)$", "", base))


def _safe_stem(name: str) -> str:
    """An id made fit to start a file name in the output folder: no path
    separators or control characters, no leading dots (so neither "..",
    nor a hidden file that could pass for a leftover temporary)."""
    stem = "".join("_" if c in "/\\" or not c.isprintable() else c for c in name).lstrip(".")
    return stem or "product"


def batch_entries(products: Iterable[Product], timeout: float = TIMEOUT,
                  config: Config = ()) -> list[tuple[str, Product, str]]:
    """The scenes of a batch of products as (label, product, output stem):
    an ItemCollection (FeatureCollection) gives one entry per item, named
    after the item's id. A product that cannot be read still gives an entry
    (named after its file), so that its own task reports the failure.

    Items given as dicts or ItemReferences come back as ItemReferences whose
    location is absolute, so that their relative hrefs resolve as they do
    here wherever the entry is resolved (a worker in another folder)."""
    entries: list[tuple[str, Product, str]] = []
    for product in products:
        if isinstance(product, ItemReference):
            identifier = product.item.get("id")
            entries.append((product.label, ItemReference(
                product.item, _absolute_location(product.location), product.label),
                _safe_stem(str(identifier)) if identifier else _stem(product.label)))
            continue
        if isinstance(product, Mapping):
            label = str(product.get("id", "<item>"))
            if product.get("type") != "Feature":    # its task reports it
                entries.append((label, dict(product), _safe_stem(label)))
                continue
            entries.append((label, ItemReference(dict(product), os.path.join(os.getcwd(), ""),
                                                 label), _safe_stem(label)))
            continue
        source = os.fsdecode(os.fspath(product))
        try:
            document = _load(source, timeout, config)
        except (OSError, ValueError):
            entries.append((source, source, _stem(source)))
            continue
        if document.kind != "item-collection":
            identifier = _document_id(document)
            entries.append((source, source,
                            _safe_stem(identifier) if identifier else _stem(source)))
            continue
        for index, feature in enumerate(document.data.get("features") or []):
            name = str(feature.get("id") or f"item{index}") if isinstance(feature, Mapping) \
                else f"item{index}"
            label = f"{source}#{name}"
            item = feature if isinstance(feature, Mapping) else {"id": name}
            entries.append((label, ItemReference(dict(item), document.location, label),
                            _safe_stem(name)))
    return entries
