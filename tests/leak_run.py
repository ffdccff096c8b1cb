"""Repeated calls, successful and failing, in one process.

    python tests/leak_run.py WORK_DIR [ROUNDS]

Prints, after a warm-up and again at the end, the number of open file
descriptors and the resident set size in kB.
"""
import os
import sys

import numpy as np
from osgeo import gdal

import vegidx

gdal.UseExceptions()


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def resident_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    directory = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rng = np.random.default_rng(0)
    good = os.path.join(directory, "good.tif")
    dataset = gdal.GetDriverByName("GTiff").Create(good, 300, 200, 2, gdal.GDT_UInt16,
                                                   ["TILED=YES", "COMPRESS=DEFLATE"])
    for number in (1, 2):
        dataset.GetRasterBand(number).WriteArray(rng.integers(0, 9999, (200, 300)))
    dataset = None
    cut = os.path.join(directory, "cut.tif")
    with open(good, "rb") as source, open(cut, "wb") as target:
        data = source.read()
        target.write(data[:len(data) * 2 // 3])
    output = os.path.join(directory, "out.tif")
    calls = [
        lambda: vegidx.ndvi(good, output, 1, 2, chunk_size=64, verbose=False),
        lambda: vegidx.ndvi(os.path.join(directory, "missing.tif"), output, 1, 2),
        lambda: vegidx.ndvi(good, output, 1, 3),
        lambda: vegidx.ndvi(cut, output, 1, 2, chunk_size=16, verbose=False),
        lambda: vegidx.ndvi(good, os.path.join(directory, "no", "out.tif"), 1, 2),
        lambda: vegidx.ndvi(good, output, 1, 2, chunk_size=0),
    ]
    for round_number in range(rounds):
        for call in calls:
            try:
                call()
            except (OSError, IndexError, RuntimeError, ValueError):
                pass
        if round_number == rounds // 4:
            print("warm", open_descriptors(), resident_kb(), flush=True)
    print("end", open_descriptors(), resident_kb(), flush=True)


if __name__ == "__main__":
    main()
