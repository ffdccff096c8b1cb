"""Temporal composites of an index over a season: the items of a season
(given, or found by a STAC API search), reduced pixel by pixel.

`collect_items` turns the products named and a search's options into the
items of a composite, ordered by acquisition time, with those left out and
why (`Dropped`); `solar_day` tells the local date an item was taken on.
"""
from vegidx_cli.composites.items import (CompositeItem, Dropped, collect_items,
                                        parse_datetime_range, solar_day)
from vegidx_cli.composites.stac_api import StacApiError

__all__ = ["CompositeItem", "Dropped", "StacApiError", "collect_items", "parse_datetime_range",
           "solar_day"]
