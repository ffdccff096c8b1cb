"""vegidx built against the system's GDAL 3.6 and the wheel's curated GDAL 3.13,
side by side on the bench scenes, against the physical limits of the machine.

    python bench/wheel_gdal.py [--wheel wheelhouse/vegidx-*.whl] [--size 10980] [--runs 3]
                               [--layouts ...]

Two tables:

- reads: the wheel's libgdal reading bands 3 and 4 in vegidx's pattern
  (256-row windows, one band after the other, into Float32), once through
  GTiff (with NUM_THREADS=2 on compressed layouts and GTIFF_DIRECT_IO=YES on
  uncompressed ones, as vegidx opens them) and once through LIBERTIFF (with
  NUM_THREADS=2 on compressed layouts). This is what decides which driver vegidx
  reads a layout with.
- vegidx: the time from opening the input to closing the output (as
  bench/vegidx_call.py measures it) for the system build in this venv, the
  wheel in its own venv, and the wheel with LIBERTIFF switched off
  (GDAL_SKIP=LIBERTIFF, so GTiff reads every layout), with the wheel's ratio
  to the physical limit of its layout: measured in the same rounds by
  bench/limit.cpp (no GDAL while timed), and as bench/README.md states it.

The wheel is installed into build/bench/wheel-venv (made again when the wheel
is newer). Outputs go to /dev/shm where there is one.
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import scenes
from programs import build_program, warm

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RED, NIR = 3, 4

# The physical limits stated in bench/README.md, in seconds on the 10980 x 10980 bench
# scene, measured once on the development machine without GDAL: striped, raw
# reads and writes; tiled DEFLATE, raw tile reads plus libdeflate inflating on
# two threads. Other sizes scale them by the pixel count. The same limits are
# also measured in each run, side by side with vegidx (bench/limit.cpp).
BENCH_PIXELS = 10980 * 10980
STATED_LIMITS = {
    "striped": (0.60, 0.80),
    "band-interleaved": (0.60, 0.80),
    "tiled-deflate": (0.23 + 0.73, 0.27 + 0.83),
}


def limit_seconds(binary, source, output):
    result = subprocess.run([binary, source, output, "2"], capture_output=True, text=True,
                            check=True)
    os.remove(output)
    return float(result.stdout.split("=")[1])


# Runs in the wheel's venv: reads bands 3 and 4 of argv[1] through the driver
# argv[2] with the bundled libgdal and prints the seconds it took.
READ = r"""
import ctypes, glob, os, sys, time
import vegidx
libs = os.path.join(os.path.dirname(vegidx.__file__), "vegidx.libs")
(path,) = glob.glob(os.path.join(libs, "libgdal*.so*"))
g = ctypes.CDLL(path)
g.GDALAllRegister()
g.GDALOpenEx.restype = ctypes.c_void_p
g.GDALOpenEx.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_void_p, ctypes.c_void_p,
                         ctypes.c_void_p]
g.GDALGetRasterBand.restype = ctypes.c_void_p
g.GDALGetRasterBand.argtypes = [ctypes.c_void_p, ctypes.c_int]
g.GDALGetRasterXSize.argtypes = g.GDALGetRasterYSize.argtypes = [ctypes.c_void_p]
g.GDALRasterIO.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                           ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                           ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
g.GDALClose.argtypes = [ctypes.c_void_p]
Strings = ctypes.c_char_p * 2
start = time.perf_counter()
dataset = g.GDALOpenEx(sys.argv[1].encode(), 0x02 | 0x40,
                       Strings(sys.argv[2].encode(), None),
                       Strings(sys.argv[3].encode() or None, None), None)
assert dataset, "cannot open"
width, height = g.GDALGetRasterXSize(dataset), g.GDALGetRasterYSize(dataset)
rows = 256
buffer = (ctypes.c_float * (width * rows))()
for top in range(0, height, rows):
    count = min(rows, height - top)
    for number in (3, 4):
        band = g.GDALGetRasterBand(dataset, number)
        assert g.GDALRasterIO(band, 0, 0, top, width, count, buffer, width, count, 6, 0, 0) == 0
g.GDALClose(dataset)
print(time.perf_counter() - start)
"""


def wheel_python(wheel, work_dir):
    venv = os.path.join(work_dir, "wheel-venv")
    python = os.path.join(venv, "bin", "python")
    stamp = os.path.join(venv, "installed-wheel")
    if (not os.path.exists(stamp) or open(stamp).read() != wheel
            or os.path.getmtime(stamp) < os.path.getmtime(wheel)):
        shutil.rmtree(venv, ignore_errors=True)
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "--no-index", "--no-deps", wheel], check=True)
        with open(stamp, "w") as handle:
            handle.write(wheel)
    return python


def compressed(layout):
    return "NUM_THREADS=2" if layout in ("tiled-deflate", "cog") else ""


def read_seconds(python, source, driver, layout):
    env = dict(os.environ, GDAL_CACHEMAX="256")
    if driver == "GTiff" and not compressed(layout):
        env["GTIFF_DIRECT_IO"] = "YES"
    result = subprocess.run([python, "-c", READ, source, driver, compressed(layout)],
                            capture_output=True, text=True, check=True, env=env)
    return float(result.stdout)


def vegidx_seconds(python, source, output, env=None):
    result = subprocess.run([python, os.path.join(HERE, "vegidx_call.py"), source, output,
                             str(RED), str(NIR)], capture_output=True, text=True, check=True,
                            env=dict(os.environ, VEGIDX_DEVICE="cpu", **(env or {})))
    os.remove(output)
    fields = dict(item.split("=") for item in result.stderr.split())
    return float(fields["work_s"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wheel", help="the repaired wheel (default: wheelhouse/vegidx-*.whl)")
    parser.add_argument("--size", type=int, default=10980)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--layouts", nargs="+", default=list(scenes.LAYOUTS),
                        choices=list(scenes.LAYOUTS))
    args = parser.parse_args()
    wheel = args.wheel or max(glob.glob(os.path.join(ROOT, "wheelhouse", "vegidx-*.whl")),
                              key=os.path.getmtime)
    work_dir = os.path.join(ROOT, "build", "bench")
    python = wheel_python(os.path.abspath(wheel), work_dir)
    paths = scenes.make_scenes(work_dir, args.size, args.size, args.layouts)
    out_dir = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    print(f"scene {args.size} x {args.size}, {args.runs} runs, medians in seconds; wheel {wheel}")
    try:
        print("\nreads (wheel's GDAL, bands 3 and 4 in 256-row windows)")
        print(f"{'layout':<18}{'GTiff':>8}{'LIBERTIFF':>11}")
        for layout in args.layouts:
            times = {driver: [] for driver in ("GTiff", "LIBERTIFF")}
            for _ in range(args.runs):
                for driver in times:          # taking turns, so that load spreads evenly
                    warm(paths[layout])
                    times[driver].append(read_seconds(python, paths[layout], driver, layout))
            print(f"{layout:<18}" + "".join(f"{statistics.median(times[d]):>{w}.2f}"
                                            for d, w in (("GTiff", 8), ("LIBERTIFF", 11))))

        print("\nvegidx, open to close, and the physical limit measured beside it")
        print(f"{'layout':<18}{'system 3.6':>11}{'wheel':>8}{'wheel, GTiff only':>19}"
              f"{'limit':>8}{'wheel / limit':>15}{'stated limit':>14}{'wheel / stated':>16}")
        limit_binary = build_program(work_dir, "limit", "deflate")
        runs = {"system": (sys.executable, None), "wheel": (python, None),
                "wheel-gtiff": (python, {"GDAL_SKIP": "LIBERTIFF"})}
        for layout in args.layouts:
            measured_limit = layout in STATED_LIMITS   # LZW has no limit program
            times = {name: [] for name in [*runs, *(["limit"] if measured_limit else [])]}
            for _ in range(args.runs):
                for name, (interpreter, env) in runs.items():
                    warm(paths[layout])
                    output = os.path.join(out_dir, f"{name}.tif")
                    times[name].append(vegidx_seconds(interpreter, paths[layout], output, env))
                if measured_limit:
                    warm(paths[layout])
                    times["limit"].append(limit_seconds(limit_binary, paths[layout],
                                                        os.path.join(out_dir, "limit.tif")))
            medians = {name: statistics.median(values) for name, values in times.items()}
            stated = STATED_LIMITS.get(layout)
            if stated:
                stated = tuple(bound * args.size * args.size / BENCH_PIXELS for bound in stated)
            limit_text = f"{medians['limit']:.2f}" if measured_limit else "n/a"
            ratio = f"{medians['wheel'] / medians['limit']:.2f}" if measured_limit else ""
            stated_text = f"{stated[0]:.2f}-{stated[1]:.2f}" if stated else "n/a"
            stated_ratio = (f"{medians['wheel'] / stated[1]:.2f}-{medians['wheel'] / stated[0]:.2f}"
                            if stated else "")
            print(f"{layout:<18}{medians['system']:>11.2f}{medians['wheel']:>8.2f}"
                  f"{medians['wheel-gtiff']:>19.2f}{limit_text:>8}{ratio:>15}"
                  f"{stated_text:>14}{stated_ratio:>16}")
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
