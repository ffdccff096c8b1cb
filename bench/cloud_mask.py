"""What a product's cloud mask costs: the same red/NIR pair (UInt16, 10 m)
computed plain, with product calibration and nodata, and with a 20 m
SCL-like mask (dilation 0 and 3), side by side; median wall time of the call,
its ratio to the plain call, and the peak resident set of each process.

    .venv/bin/python bench/cloud_mask.py [--size 5490] [--runs 3]
"""
import argparse
import json
import os
import pickle
import statistics
import subprocess
import sys

import numpy as np
from osgeo import gdal

from vegidx_cli.engine import EngineBand, EngineMask, EngineOutput, EngineRequest, RunSettings

HERE = os.path.dirname(os.path.abspath(__file__))
WORK = os.path.join(HERE, "..", "build", "bench", "cloud_mask")

CALL = """
import json, pickle, resource, sys, time
import vegidx
from vegidx_cli.engine import run
before = int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize() // 1024
request = pickle.loads(bytes.fromhex(sys.argv[1]))
start = time.perf_counter()
run(request)
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": seconds, "peak_mb": peak / 1024, "growth_mb": (peak - before) / 1024}))
"""

# Each case: (calibrated as a product, with its nodata; the SCL mask's
# dilation, None for no mask).
CASES = {
    "plain": (False, None),
    "calibrated": (True, None),
    "SCL, dilate 0": (True, 0),
    "SCL, dilate 3": (True, 3),
}


def request(paths, output, calibrated, dilate):
    """The engine's request for a case (vegidx_cli.engine)."""
    calibration = {"scale": 0.0001, "offset": -0.1, "nodata": 0.0} if calibrated else {}
    return EngineRequest(
        tuple(EngineBand(name, paths[name], 1, **calibration) for name in ("red", "nir")),
        EngineOutput(output), radiometry="explicit" if calibrated else "as_stored",
        mask=calibrated,
        cloud_mask=None if dilate is None else EngineMask(
            "classes", paths["scl"], (0, 3, 8, 9, 10), undilated=(0,), dilate=dilate),
        settings=RunSettings(verbose=False, announce=False, device="cpu"))


def scene(size):
    os.makedirs(WORK, exist_ok=True)
    paths = {name: os.path.join(WORK, f"{name}_{size}.tif") for name in ("red", "nir", "scl")}
    if all(os.path.exists(path) for path in paths.values()):
        return paths
    rng = np.random.default_rng(1)
    grid = (500000.0, 10.0, 0.0, 6000000.0, 0.0, -10.0)
    driver = gdal.GetDriverByName("GTiff")
    for name in ("red", "nir"):
        dataset = driver.Create(paths[name], size, size, 1, gdal.GDT_UInt16, ["TILED=YES"])
        dataset.SetGeoTransform(grid)
        for row in range(0, size, 512):
            rows = min(512, size - row)
            dataset.GetRasterBand(1).WriteArray(
                rng.integers(0, 10000, (rows, size)).astype(np.uint16), 0, row)
        dataset = None
    half = (size + 1) // 2
    dataset = driver.Create(paths["scl"], half, half, 1, gdal.GDT_Byte, ["TILED=YES"])
    dataset.SetGeoTransform((500000.0, 20.0, 0.0, 6000000.0, 0.0, -20.0))
    classes = rng.choice(np.array([4, 4, 4, 4, 5, 6, 3, 8, 9, 0], dtype=np.uint8), (half, half))
    dataset.GetRasterBand(1).WriteArray(classes)
    dataset = None
    return paths


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=5490)
    parser.add_argument("--runs", type=int, default=3)
    arguments = parser.parse_args()
    paths = scene(arguments.size)
    output = "/dev/shm/vegidx_cloud_mask_bench.tif"
    results = {name: [] for name in CASES}
    for _ in range(arguments.runs):
        for name, case in CASES.items():
            call = pickle.dumps(request(paths, output, *case)).hex()
            done = subprocess.run([sys.executable, "-c", CALL, call], capture_output=True,
                                  text=True, check=True)
            results[name].append(json.loads(done.stdout))
    os.remove(output)
    plain = statistics.median(r["seconds"] for r in results["plain"])
    print(f"{arguments.size} x {arguments.size} UInt16, SCL at half resolution, "
          f"median of {arguments.runs}")
    print(f"{'case':<16}{'call s':>8}{'/ plain':>9}{'peak MB':>9}{'growth MB':>11}")
    for name, runs in results.items():
        seconds = statistics.median(r["seconds"] for r in runs)
        peak = max(r["peak_mb"] for r in runs)
        growth = max(r["growth_mb"] for r in runs)
        print(f"{name:<16}{seconds:>8.2f}{seconds / plain:>9.2f}{peak:>9.0f}{growth:>11.0f}")


if __name__ == "__main__":
    main()
