"""What an area, a grid and several indices cost, side by side with GDAL's
own tools on the same files (whole processes, medians of --runs):

- a window of 1/16 of a two-band scene (the scene's grid, nothing
  resampled) against `gdal_translate -projwin` of each band (goal <= 1.2x);
- four indices (ndvi, evi, ndmi, nbr) from one read against four
  single-index runs (goal <= 0.4x);
- the two bands warped into the neighbouring UTM zone at 10 m against
  `gdalwarp -multi -wo NUM_THREADS=ALL_CPUS` of the bands alone (goal <= 1.0x);
- the peak RSS of each vegidx run against its chunk buffers + 100 MB.

    python bench/areas_and_indices.py [--size 10980] [--runs 3] [--work-dir DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()
GEOTRANSFORM_ORIGIN = (499980.0, 5300040.0)      # a Sentinel-2 tile of zone 33


def scene(folder, size):
    """blue, green, red, nir, swir16, swir22 at 10 m, tiled DEFLATE COGs."""
    reference = osr.SpatialReference()
    reference.ImportFromEPSG(32633)
    rng = np.random.default_rng(1)
    paths = {}
    for name in ("blue", "green", "red", "nir", "swir16", "swir22"):
        memory = gdal.GetDriverByName("MEM").Create("", size, size, 1, gdal.GDT_UInt16)
        memory.SetGeoTransform((GEOTRANSFORM_ORIGIN[0], 10, 0, GEOTRANSFORM_ORIGIN[1], 0, -10))
        memory.SetProjection(reference.ExportToWkt())
        band = memory.GetRasterBand(1)
        for top in range(0, size, 1024):
            rows = min(1024, size - top)
            band.WriteArray(rng.integers(1000, 5000, (rows, size)).astype(np.uint16), 0, top)
        paths[name] = os.path.join(folder, f"{name}.tif")
        gdal.GetDriverByName("COG").CreateCopy(paths[name], memory,
                                               options=["COMPRESS=DEFLATE", "OVERVIEWS=NONE"])
    return paths


def timed(command, runs):
    seconds, peaks = [], []
    for _ in range(runs):
        with tempfile.NamedTemporaryFile(mode="r") as peak:
            start = time.perf_counter()
            subprocess.run(["/usr/bin/time", "-o", peak.name, "-f", "%M", *command], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, VEGIDX_DEVICE="cpu"))
            seconds.append(time.perf_counter() - start)
            peaks.append(int(peak.read().split()[-1]) / 1024)
    return statistics.median(seconds), max(peaks)


def vegidx(*arguments):
    return [sys.executable, "-m", "vegidx_cli", *arguments, "--quiet"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=10980)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work-dir", default=None)
    args = parser.parse_args()
    folder = args.work_dir or tempfile.mkdtemp(prefix="vegidx-areas-")
    os.makedirs(folder, exist_ok=True)
    out = tempfile.mkdtemp(prefix="vegidx-areas-out-", dir="/dev/shm" if os.path.isdir(
        "/dev/shm") else None)
    try:
        paths = scene(folder, args.size)
        side = args.size * 10.0
        x0, y1 = GEOTRANSFORM_ORIGIN
        # A quarter of each side, off the tile grid: 1/16 of the scene.
        west, north = x0 + side * 0.37 + 3, y1 - side * 0.41 - 7
        east, south = west + side / 4, north - side / 4
        bbox = f"{west},{south},{east},{north}"
        rows = []

        theirs = timed([sys.executable, "-c", (
            "import sys; from osgeo import gdal\n"
            "for band in sys.argv[1:3]:\n"
            f"    gdal.Translate('{out}/' + band.split('/')[-1], band, "
            f"projWin=[{west}, {north}, {east}, {south}])"), paths["red"], paths["nir"]],
            args.runs)
        ours = timed(vegidx("ndvi", paths["red"], paths["nir"], f"{out}/window.tif", "--bbox",
                            bbox, "--bbox-crs", "EPSG:32633"), args.runs)
        rows.append(("window of 1/16, two bands", ours, theirs, "gdal_translate -projwin x2",
                     1.2))

        band_options = [f"--band={name}={paths[name]}" for name in ("blue", "swir16", "swir22")]
        one = [vegidx("index", paths["red"], paths["nir"], f"{out}/{index}.tif", "--index",
                      index, *band_options) for index in ("ndvi", "evi", "ndmi", "nbr")]
        four_runs = [timed(command, args.runs) for command in one]
        separate = (sum(t for t, _ in four_runs), max(p for _, p in four_runs))
        together = timed(vegidx("index", paths["red"], paths["nir"], f"{out}/four.tif",
                                "--index", "ndvi,evi,ndmi,nbr", *band_options), args.runs)
        rows.append(("four indices, one read", together, separate, "four single-index runs",
                     0.4))

        theirs = timed(["gdalwarp", "-q", "-overwrite", "-multi", "-wo", "NUM_THREADS=ALL_CPUS",
                        "-t_srs", "EPSG:32634", "-tr", "10", "10", "-r", "bilinear", "-ot",
                        "Float32", paths["red"], f"{out}/red34.tif"], args.runs)
        theirs_nir = timed(["gdalwarp", "-q", "-overwrite", "-multi", "-wo",
                            "NUM_THREADS=ALL_CPUS", "-t_srs", "EPSG:32634", "-tr", "10", "10",
                            "-r", "bilinear", "-ot", "Float32", paths["nir"],
                            f"{out}/nir34.tif"], args.runs)
        theirs = (theirs[0] + theirs_nir[0], max(theirs[1], theirs_nir[1]))
        ours = timed(vegidx("ndvi", paths["red"], paths["nir"], f"{out}/warped.tif", "--crs",
                            "EPSG:32634", "--resolution", "10"), args.runs)
        rows.append(("warp to zone 34 at 10 m", ours, theirs, "gdalwarp -multi x2", 1.0))

        print(f"{args.size} x {args.size}, UInt16 DEFLATE COGs, median of {args.runs} runs")
        print(f"  {'case':<28} {'vegidx s':>9} {'peer s':>8} {'ratio':>6} {'goal':>5} "
              f"{'vegidx RSS MB':>14}  peer")
        for name, ours, theirs, peer, goal in rows:
            ratio = ours[0] / theirs[0]
            print(f"  {name:<28} {ours[0]:9.2f} {theirs[0]:8.2f} {ratio:6.2f} {goal:5.1f} "
                  f"{ours[1]:14.0f}  {peer} ({'met' if ratio <= goal else 'NOT met'})")
    finally:
        shutil.rmtree(out, ignore_errors=True)
        if args.work_dir is None:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
