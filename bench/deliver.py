"""Real scenes in and deliverable outputs, side by side in one run.

    python bench/deliver.py [--size 10980] [--runs 3] [--layouts striped tiled-deflate]

Real scenes: a call with two single-band files, scale and offset, and
nodata masks, against the same scene as one pre-stacked file with no options.

Deliverable outputs: vegidx writing a tiled, compressed GeoTIFF (or
a COG) in one pass, against the way it is done without it (a plain vegidx
call, then gdal_translate with the same creation options) and against
gdal_translate alone from the finished Float32 NDVI (the compression floor).
Also ZSTD, and what Int16 delivery gains in time and bytes.

Each case runs as its own process, the cases taking turns in every round;
the table shows the median wall time of the whole process, peak RSS and the
output's size. Outputs go to /dev/shm.
"""
import argparse
import os
import pickle
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from osgeo import gdal

import scenes
from programs import warm
from vegidx_cli.api import scene_request
from vegidx_cli.options import Options

gdal.UseExceptions()

RED, NIR = 3, 4
DEFLATE = ["COMPRESS=DEFLATE", "PREDICTOR=3", "TILED=YES"]
THREADED = ["BIGTIFF=IF_SAFER", "NUM_THREADS=ALL_CPUS"]


# The engine's call in a process of its own, its request (pickled) as argv[1].
CALL = ("import pickle, sys; from vegidx_cli.engine import run; "
        "run(pickle.loads(bytes.fromhex(sys.argv[1])))")


def vegidx_run(red, nir, output, bands=(RED, NIR), **options):
    """The engine's call as vegidx_cli makes it of these Options (mask off
    unless asked for), on the CPU, printing nothing."""
    chosen = Options(**{"mask": False, "device": "cpu", **options})
    request = scene_request(red, nir, output, bands[0], bands[1], chosen,
                            chosen.engine_settings())
    return [[sys.executable, "-c", CALL, pickle.dumps(request).hex()]]


def translate(source, output, options, of="GTiff"):
    arguments = ["gdal_translate", "-q", "-of", of]
    for option in options:
        arguments += ["-co", option]
    return [arguments + [source, output]]


def split_bands(stack, layout, work):
    """B04.tif and B08.tif: red and NIR as files of their own in the stack's
    layout, nodata 0, Sentinel-2 L2A's scale and offset in their metadata."""
    paths = []
    driver, options = scenes.LAYOUTS[layout]
    for band, name in ((RED, "B04"), (NIR, "B08")):
        path = os.path.join(work, f"{name}.tif")
        if not os.path.exists(path):
            gdal.Translate(path, stack, bandList=[band], format=driver, creationOptions=options)
            dataset = gdal.Open(path, gdal.GA_Update)
            band_1 = dataset.GetRasterBand(1)
            band_1.SetNoDataValue(0)
            band_1.SetScale(1e-4)
            band_1.SetOffset(-0.1)
            dataset = None
        paths.append(path)
    return paths


def nodata_copy(stack, work):
    path = os.path.join(work, "stack-nodata" + os.path.splitext(stack)[1])
    if not os.path.exists(path):
        shutil.copy(stack, path)
        dataset = gdal.Open(path, gdal.GA_Update)
        for number in range(1, dataset.RasterCount + 1):
            dataset.GetRasterBand(number).SetNoDataValue(0)
        dataset = None
    return path


def time_case(steps, out_dir):
    """Runs the steps one after another, their input scenes warm (not the
    files in `out_dir`, which earlier steps and rounds write); (seconds, peak
    kB of the largest)."""
    seconds, peak = 0.0, 0
    for step in steps:
        for argument in step:
            for path in [argument, *re.findall(r"'([^']+\.tif)'", argument)]:
                if (path.endswith(".tif") and os.path.isfile(path)
                        and not path.startswith(out_dir + os.sep)):
                    warm(path)
        result = subprocess.run(["/usr/bin/time", "-f", "%e %M", *step], capture_output=True,
                                text=True)
        if result.returncode != 0:
            raise RuntimeError(f"{step[0]} failed: {result.stderr[-500:]}")
        elapsed, kilobytes = result.stderr.strip().splitlines()[-1].split()
        seconds += float(elapsed)
        peak = max(peak, int(kilobytes))
    return seconds, peak


def run_cases(cases, runs, out_dir):
    times = {name: [] for name in cases}
    peaks = {}
    for _ in range(runs):
        for name, (steps, _) in cases.items():
            seconds, peak = time_case(steps, out_dir)
            times[name].append(seconds)
            peaks[name] = max(peaks.get(name, 0), peak)
    return {name: statistics.median(values) for name, values in times.items()}, peaks


def show(title, cases, medians, peaks, baseline, rows):
    print(f"\n{title}")
    print(f"{'case':<44} {'time s':>8} {'ratio':>7} {'peak MB':>8} {'output MB':>10}")
    for name, (_, output) in cases.items():
        size = os.path.getsize(output) / 1e6 if output and os.path.exists(output) else 0
        ratio = medians[name] / medians[baseline]
        print(f"{name:<44} {medians[name]:8.2f} {ratio:7.2f} {peaks[name] / 1024:8.0f} "
              f"{size:10.1f}")
    for text, numerator, denominator, target in rows:
        ratio = medians[numerator] / medians[denominator]
        verdict = "ok" if ratio <= target else "MISSED"
        print(f"  {text}: {ratio:.2f} (target <= {target}) {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=10980)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--layouts", nargs="+", default=["striped", "tiled-deflate"])
    parser.add_argument("--only", choices=["scenes", "outputs"],
                        help="run only the real-scene cases or only the output cases")
    parser.add_argument("--work-dir", default="build/bench", help="scenes (shared with run.py)")
    args = parser.parse_args()
    paths = scenes.make_scenes(args.work_dir, args.size, args.size, args.layouts)
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    with tempfile.TemporaryDirectory(dir=shm, prefix="vegidx-deliver-") as out:
        for layout in args.layouts:
            stack = paths[layout]
            work = os.path.join(args.work_dir, f"split-{args.size}-{layout}")
            os.makedirs(work, exist_ok=True)
            red, nir = split_bands(stack, layout, work)
            masked = nodata_copy(stack, work)
            o = lambda name: os.path.join(out, name)  # noqa: E731
            cases = {
                "stacked, no options": (vegidx_run(stack, stack, o("a.tif")), o("a.tif")),
                "two files": (vegidx_run(red, nir, o("b.tif"), (1, 1)), o("b.tif")),
                "stacked, scale and offset": (
                    vegidx_run(stack, stack, o("c.tif"), scale=1e-4, offset=-0.1), o("c.tif")),
                "stacked, nodata mask": (vegidx_run(masked, masked, o("d.tif"), mask=True),
                                         o("d.tif")),
                "two files, metadata scale, nodata mask": (
                    vegidx_run(red, nir, o("e.tif"), (1, 1), band_scale_offset=True, mask=True),
                    o("e.tif")),
            }
            if args.only != "outputs":
                medians, peaks = run_cases(cases, args.runs, out)
                show(f"Real scenes in, {layout} {args.size}x{args.size}", cases, medians, peaks,
                     "stacked, no options",
                     [(f"{name} / stacked", name, "stacked, no options", 1.15)
                      for name in list(cases)[1:]])
            if args.only == "scenes":
                continue

            plain = o("plain.tif")
            subprocess.run(vegidx_run(stack, stack, plain)[0], check=True)
            cases = {
                "vegidx plain": (vegidx_run(stack, stack, o("p.tif")), o("p.tif")),
                "vegidx DEFLATE tiled, one pass": (
                    vegidx_run(stack, stack, o("v.tif"), creation_options=DEFLATE), o("v.tif")),
                "vegidx plain + gdal_translate DEFLATE": (
                    vegidx_run(stack, stack, o("t1.tif"))
                    + translate(o("t1.tif"), o("t2.tif"), DEFLATE + THREADED), o("t2.tif")),
                "gdal_translate DEFLATE (compression floor)": (
                    translate(plain, o("f.tif"), DEFLATE + THREADED), o("f.tif")),
                "vegidx ZSTD tiled, one pass": (
                    vegidx_run(stack, stack, o("z.tif"),
                               creation_options=["COMPRESS=ZSTD", "PREDICTOR=3", "TILED=YES"]),
                    o("z.tif")),
                "vegidx DEFLATE tiled Int16": (
                    vegidx_run(stack, stack, o("i.tif"), data_type="Int16",
                               creation_options=["COMPRESS=DEFLATE", "PREDICTOR=2",
                                                 "TILED=YES"]), o("i.tif")),
                "vegidx COG": (vegidx_run(stack, stack, o("c.tif"), format="COG"), o("c.tif")),
                "vegidx plain + gdal_translate COG": (
                    vegidx_run(stack, stack, o("u1.tif"))
                    + translate(o("u1.tif"), o("u2.tif"),
                                ["COMPRESS=DEFLATE", "PREDICTOR=FLOATING_POINT", "BLOCKSIZE=512"]
                                + THREADED, of="COG"), o("u2.tif")),
            }
            medians, peaks = run_cases(cases, args.runs, out)
            show(f"Deliverable outputs, {layout} {args.size}x{args.size}", cases, medians, peaks,
                 "vegidx plain",
                 [("one pass / plain + gdal_translate", "vegidx DEFLATE tiled, one pass",
                   "vegidx plain + gdal_translate DEFLATE", 0.6),
                  ("one pass / compression floor", "vegidx DEFLATE tiled, one pass",
                   "gdal_translate DEFLATE (compression floor)", 1.2),
                  ("COG / plain + gdal_translate COG", "vegidx COG",
                   "vegidx plain + gdal_translate COG", 0.7)])
            # Two chunks in flight: six chunk buffers.
            chunk_mb = 6 * 256 * args.size * 4 / 1e6
            tile_row_mb = 256 * args.size * 4 / 1e6
            print(f"  memory limit for the one-pass call: {chunk_mb:.0f} MB chunk buffers + "
                  f"{tile_row_mb:.0f} MB tile row + 150 MB = "
                  f"{chunk_mb + tile_row_mb + 150:.0f} MB")


if __name__ == "__main__":
    main()
