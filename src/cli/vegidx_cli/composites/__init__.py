"""Temporal composites of an index over a season: the items of a season
(given, or found by a STAC API search), reduced pixel by pixel.

`collect_items` turns the products named and a search's options into the
items of a composite, ordered by acquisition time, with those left out and
why (`Dropped`); `solar_day` tells the local date an item was taken on.
They are imported on first use, so that the command line does not pay for
them when it makes no composite.
"""
from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from vegidx_cli.composites.items import (CompositeItem, Dropped, collect_items,
                                            parse_datetime_range, solar_day)
    from vegidx_cli.composites.stac_api import StacApiError

__all__ = ["CompositeItem", "Dropped", "StacApiError", "collect_items", "parse_datetime_range",
           "solar_day"]

_HOMES = {"StacApiError": "vegidx_cli.composites.stac_api"}


def __getattr__(name: str) -> Any:
    if name not in __all__:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(_HOMES.get(name, "vegidx_cli.composites.items")),
                   name)
