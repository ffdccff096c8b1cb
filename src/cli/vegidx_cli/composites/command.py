"""`vegidx composite`: its arguments and its run."""
from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from typing import Any

COMPOSITE_DESCRIPTION = """\
A season's composite: each index of --index reduced over time, per pixel, by
each reducer of --reducer, over the clear observations of the items given
(STAC Item or ItemCollection files or URLs, Sentinel-2 L2A SAFE folders,
Landsat C2 L2 folders or MTLs) and of a STAC API search (--stac-api with
--collection, --max-cloud, --bbox/--aoi and --datetime). Items outside the
dates or the area are dropped without reading a pixel.

Bands, in order: <index>_<reducer> for each index and reducer, greenest_date
(days since 1970-01-01, UTC) with greenest, then clear_count; each described
by its name. Reducers: median, mean, min, max, std (population), pNN (a
percentile from p1 to p99, numpy's linear method), greenest (each index's
value of the observation of highest NDVI, the earliest among equals). Each is
computed from the clear observations in float64 and rounded once to float32.

The grid: --crs (default: the CRS most items share) and --resolution
(default: the finest band's), pixel edges where the items' lie; items on
other grids are warped onto it. Items of one solar day are fused first, pixel
by pixel, the first clear value in item-id order, so that a day counts once.
Rows flow in chunks; --memory bounds the values a chunk holds. With --dask or
--workers, blocks of rows are Dask tasks, written here in row order."""


def add_parser(commands: Any, parents: list[argparse.ArgumentParser],
               add_index: Callable[..., None], add_config: Callable[..., None]) -> None:
    parser = commands.add_parser(
        "composite", parents=parents, help="a composite of indices over time",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage=("vegidx composite SOURCE... OUTPUT [--index LIST] [--reducer LIST] [options]\n"
               "       vegidx composite --stac-api URL --collection NAME --bbox W,S,E,N "
               "--datetime START/END OUTPUT [options]"),
        description=COMPOSITE_DESCRIPTION)
    parser.add_argument("files", nargs="+", metavar="SOURCE... OUTPUT",
                        help="items, ItemCollections or product folders, then the output")
    add_index(parser, "each reduced by every reducer")
    parser.add_argument("--reducer", dest="reducers", default="median", metavar="LIST",
                        help="reducers, comma-separated: median, mean, min, max, std, pNN, "
                             "greenest (default: median)")
    search = parser.add_argument_group("items")
    search.add_argument("--stac-api", metavar="URL", help="search this STAC API for items")
    search.add_argument("--collection", dest="collections", action="append", default=[],
                        metavar="NAME", help="collection searched, repeatable")
    search.add_argument("--max-cloud", type=float, metavar="PERCENT",
                        help="leave out items whose cloud cover is above PERCENT")
    search.add_argument("--datetime", metavar="START/END",
                        help="only items acquired within (dates or RFC 3339 times, '..' open)")
    search.add_argument("--skip-failed", action="store_true",
                        help="drop an item that cannot be read (listed in the output's "
                             "metadata) instead of failing")
    parser.add_argument("--memory", metavar="SIZE",
                        help="at most SIZE of values held for a chunk of rows (default: 256M); "
                        "over the network half of it holds the items' compressed blocks")
    cluster = parser.add_argument_group("cluster")
    cluster.add_argument("--dask", metavar="ADDRESS",
                         help="run on the Dask scheduler at ADDRESS, a task per block of rows")
    cluster.add_argument("--workers", type=int, metavar="N",
                         help="run on a local Dask cluster of N worker processes")
    parser.add_argument("--quiet", action="store_true",
                        help="print nothing on success but warnings about the data")
    add_config(parser)
    # Without --chunk-size, rows per chunk follow the memory and the blocks.
    parser.set_defaults(chunk_size=None)


def run(args: argparse.Namespace, options: Any, usage_error: type[Exception],
        say: Callable[[str], None]) -> int:
    from vegidx_cli.composites.api import composite
    from vegidx_cli.composites.items import parse_datetime_range
    from vegidx_cli.composites.plan import parse_memory, parse_reducers

    *sources, output = args.files
    if not sources and not args.stac_api:
        raise usage_error("no items: give SOURCE files or --stac-api URL")
    if args.collections and not args.stac_api:
        raise usage_error("--collection applies to --stac-api")
    if args.workers is not None and args.workers < 1:
        raise usage_error("--workers must be at least 1")
    if args.dask and args.workers:
        raise usage_error("--workers applies to the local cluster only, not with --dask")
    if args.band_scale_offset:
        raise usage_error("--band-scale-offset does not apply to composites: items name "
                          "their own calibration")
    try:
        reducers = parse_reducers(args.reducers)
        memory = None if args.memory is None else parse_memory(args.memory)
        dates = None if args.datetime is None else parse_datetime_range(args.datetime)
    except ValueError as error:
        raise usage_error(str(error)) from None
    report = composite(
        sources, output, indices=args.indices, reducers=reducers, stac_api=args.stac_api,
        collections=args.collections, max_cloud=args.max_cloud, datetime=dates,
        bbox=options.bbox, bbox_crs=options.bbox_crs, aoi=options.aoi, crs=options.crs,
        resolution=options.resolution, resampling=options.resampling, scale=options.scale,
        offset=options.offset, cloud_mask=args.cloud_mask, mask_classes=args.mask_classes,
        qa_bits=args.qa_bits, mask_dilate=args.mask_dilate, mask=options.mask,
        format=options.format, data_type=options.data_type,
        creation_options=options.creation_options, chunk_size=args.chunk_size,
        threads=options.threads, device=options.device, memory=memory,
        skip_failed=args.skip_failed, scheduler=args.dask, workers=args.workers,
        verbose=not args.quiet, config=args.config)
    if not args.quiet:
        say(f"{len(report.used)} items, {len(report.dropped)} dropped, "
            f"{len(report.bands)} bands -> {report.output}")
        for dropped in report.dropped:
            say(f"dropped {dropped.id}: {dropped.reason}")
    sys.stdout.flush()
    return 0
