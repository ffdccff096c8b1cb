"""What a product costs over its two bands: a Sentinel-2-like STAC Item (B04
and B08 COGs at 10 m, SCL at 20 m) through `ndvi_product` with its SCL
cloud mask, and with the mask dilated by 2, against the same two files with
explicit scale/offset and no cloud mask (`ndvi_scene`; its nodata from the
files' GDAL masks, or none at all, or given as the product gives it). Prints median times
side by side and their ratios (goal: a product with its mask <= 1.2x the two
files).

    python bench/products.py [--size N] [--runs N] [--work-dir DIR]
"""
import argparse
import dataclasses
import json
import os
import statistics
import sys
import tempfile
import time
import warnings

import numpy as np
from osgeo import gdal, osr

import vegidx_cli
import vegidx_cli.api

gdal.UseExceptions()
GOAL = 1.2


def with_nodata(red, nir, output, nodata):
    """The two files with --scale/--offset and a nodata value of their own, as
    a product gives it."""
    options = vegidx_cli.api.Options(scale=0.0001, offset=-0.1)
    request = vegidx_cli.api.scene_request(red, nir, output, 1, 1, options,
                                           options.engine_settings())
    bands = tuple(dataclasses.replace(band, nodata=nodata) for band in request.bands)
    vegidx_cli.api.run_request(dataclasses.replace(request, bands=bands), verbose=False)


def write_cog(path, values, pixel):
    memory = gdal.GetDriverByName("MEM").Create("", values.shape[1], values.shape[0], 1,
                                                gdal.GDT_UInt16 if values.dtype == np.uint16
                                                else gdal.GDT_Byte)
    memory.SetGeoTransform((600000.0, pixel, 0.0, 5300040.0, 0.0, -pixel))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    memory.SetProjection(srs.ExportToWkt())
    memory.GetRasterBand(1).WriteArray(values)
    memory.GetRasterBand(1).SetNoDataValue(0)
    gdal.GetDriverByName("COG").CreateCopy(path, memory, options=["COMPRESS=DEFLATE",
                                                                   "NUM_THREADS=ALL_CPUS"])


def make_product(folder, size):
    """B04, B08 (UInt16, nodata 0, offset -0.1 applies) and a 20 m SCL with
    a few percent of cloud, shadow and no data; the Earth Search item."""
    rng = np.random.default_rng(7)
    y = np.linspace(0, 1, size)[:, None]
    x = np.linspace(0, 1, size)[None, :]
    vegetation = 0.5 + 0.5 * np.sin(9 * np.pi * y) * np.cos(7 * np.pi * x)
    red = np.clip(1600 + 1400 * (1 - vegetation) + rng.normal(0, 60, (size, size)), 1, 65535)
    nir = np.clip(3400 + 2600 * vegetation + rng.normal(0, 60, (size, size)), 1, 65535)
    red, nir = red.astype(np.uint16), nir.astype(np.uint16)
    red[:, : size // 50] = nir[:, : size // 50] = 0          # a no-data edge
    scl = np.full((size // 2, size // 2), 4, np.uint8)
    scl[:, : size // 100] = 0
    cloud = rng.random(scl.shape) < 0.002                    # cloud cores, then grown
    for _ in range(3):
        cloud |= np.roll(cloud, 1, 0) | np.roll(cloud, 1, 1)
    scl[cloud] = 9
    scl[np.roll(cloud, 4, 1) & ~cloud] = 3
    write_cog(os.path.join(folder, "B04.tif"), red, 10.0)
    write_cog(os.path.join(folder, "B08.tif"), nir, 10.0)
    write_cog(os.path.join(folder, "SCL.tif"), scl, 20.0)

    def asset(href, name, common):
        return {"href": href, "eo:bands": [{"name": name, "common_name": common}],
                "raster:bands": [{"nodata": 0, "scale": 0.0001, "offset": -0.1}]}
    item = {"type": "Feature", "stac_version": "1.0.0", "id": "bench_S2_L2A",
            "properties": {"constellation": "sentinel-2", "s2:processing_baseline": "05.10"},
            "assets": {"red": asset("B04.tif", "B04", "red"),
                       "nir": asset("B08.tif", "B08", "nir"),
                       "scl": {"href": "SCL.tif", "raster:bands": [{"nodata": 0}]}}}
    path = os.path.join(folder, "item.json")
    with open(path, "w") as handle:
        json.dump(item, handle)
    return path, float(cloud.mean())


def median_seconds(cases, runs):
    """Median seconds of each case, the cases taking turns run by run so that
    a change in the machine's load falls on all of them alike."""
    times = {name: [] for name in cases}
    for _ in range(runs):
        for name, call in cases.items():
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=4096, help="side in 10 m pixels")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work-dir", help="where the product is made (default: a temp dir)")
    args = parser.parse_args(argv)
    warnings.filterwarnings("ignore", message="vegidx runs on the CPU")
    with tempfile.TemporaryDirectory(dir=args.work_dir) as folder:
        item, cloud = make_product(folder, args.size)
        output = os.path.join(folder, "ndvi.tif")
        red, nir = (os.path.join(folder, name) for name in ("B04.tif", "B08.tif"))
        cases = {
            "two files, --scale/--offset, no cloud mask": lambda: vegidx_cli.ndvi_scene(
                red, output, nir_file=nir, scale=0.0001, offset=-0.1, verbose=False),
            "two files, --scale/--offset, --no-mask": lambda: vegidx_cli.ndvi_scene(
                red, output, nir_file=nir, scale=0.0001, offset=-0.1, mask=False,
                verbose=False),
            "two files, --scale/--offset, nodata as option": lambda: with_nodata(
                red, nir, output, 0.0),
            "product with its SCL mask": lambda: vegidx_cli.ndvi_product(
                item, output, verbose=False),
            "product, --mask-dilate 2": lambda: vegidx_cli.ndvi_product(
                item, output, verbose=False, mask_dilate=2),
        }
        for call in cases.values():     # warm the page cache and the first-call costs
            call()
        seconds = median_seconds(cases, args.runs)
    reference = seconds["two files, --scale/--offset, no cloud mask"]
    print(f"Sentinel-2-like product, {args.size} x {args.size} at 10 m (SCL at 20 m, "
          f"{cloud:.1%} cloud cores), median of {args.runs} interleaved runs, vegidx {vegidx_cli.__version__}")
    print(f"  {'case':<46} {'median s':>9} {'x two files':>12}")
    for name, value in seconds.items():
        print(f"  {name:<46} {value:9.3f} {value / reference:12.2f}")
    worst = max(seconds["product with its SCL mask"], seconds["product, --mask-dilate 2"])
    ratio = worst / reference
    print(f"Goal: product with its mask <= {GOAL:.1f}x the two files: {ratio:.2f} "
          f"({'met' if ratio <= GOAL else 'not met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
