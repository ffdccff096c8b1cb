"""Calls vegidx.ndvi on corrupted variants of small valid GeoTIFFs.

    python tests/corruption_run.py WORK_DIR [COUNT] [FIRST_SEED]

Each variant has random bytes overwritten or is cut short. Every call must
either succeed or raise a Python exception, and a failed call must leave no
output and no temporary file. Each variant is read twice, with vegidx's own
decoding of compressed blocks and with GDAL's (VEGIDX_DIRECT_DECODE=NO): both
must end the same way, with the same message or the same output bytes. Prints "start N" before each call, so that if
the interpreter crashes, the last line names the variant; exits 1 on a
broken promise.
"""
import os
import random
import sys

import numpy as np
from osgeo import gdal

import vegidx

gdal.UseExceptions()

LAYOUTS = {
    "striped": [],
    "band-interleaved": ["INTERLEAVE=BAND"],
    "tiled-deflate": ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"],
    "lzw-predictor": ["COMPRESS=LZW", "PREDICTOR=2", "BLOCKYSIZE=8"],
    "deflate-striped-predictor": ["COMPRESS=DEFLATE", "PREDICTOR=2", "BLOCKYSIZE=10"],
    "lzw-tiled-band-interleaved": ["INTERLEAVE=BAND", "TILED=YES", "BLOCKXSIZE=16",
                                   "BLOCKYSIZE=32", "COMPRESS=LZW"],
}


def make_bases(directory):
    rows, columns = np.mgrid[0:48, 0:40]
    red = (1000 + 10 * rows).astype(np.uint16)
    nir = (3000 + 7 * columns).astype(np.uint16)
    bases = {}
    for name, options in LAYOUTS.items():
        path = os.path.join(directory, f"base-{name}.tif")
        dataset = gdal.GetDriverByName("GTiff").Create(path, 40, 48, 2, gdal.GDT_UInt16, options)
        dataset.SetGeoTransform((0, 1, 0, 0, 0, -1))
        dataset.GetRasterBand(1).WriteArray(red)
        dataset.GetRasterBand(2).WriteArray(nir)
        dataset = None
        with open(path, "rb") as handle:
            bases[name] = handle.read()
    return bases


def corrupt(data, rng):
    data = bytearray(data)
    if rng.random() < 0.25:
        return bytes(data[:rng.randrange(len(data))])
    for _ in range(rng.randint(1, 12)):
        position = rng.randrange(len(data))
        data[position] = rng.randrange(256)
    return bytes(data)


def main():
    directory = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    first = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    os.makedirs(directory, exist_ok=True)
    bases = make_bases(directory)
    names = sorted(bases)
    variant = os.path.join(directory, "variant.tif")
    output = os.path.join(directory, "out.tif")
    outcomes = {}
    for seed in range(first, first + count):
        rng = random.Random(seed)
        base = names[seed % len(names)]
        with open(variant, "wb") as handle:
            handle.write(corrupt(bases[base], rng))
        print(f"start {seed} {base}", flush=True)
        chunk_size = rng.choice([1, 7, 256])
        ends = []
        for decoding in ("YES", "NO"):
            os.environ["VEGIDX_DIRECT_DECODE"] = decoding
            if os.path.exists(output):
                os.remove(output)
            try:
                vegidx.ndvi(variant, output, 1, 2, chunk_size=chunk_size, verbose=False)
                outcome = "ok"
                with open(output, "rb") as handle:
                    ends.append(("ok", handle.read()))
            except Exception as error:  # every failure must be an exception
                outcome = type(error).__name__
                ends.append((outcome, str(error)))
                if os.path.exists(output):
                    print(f"variant {seed}: {outcome} left an output behind", flush=True)
                    return 1
            leftovers = [name for name in os.listdir(directory) if name.startswith(".vegidx-")]
            if leftovers:
                print(f"variant {seed}: temporary files left: {leftovers}", flush=True)
                return 1
        del os.environ["VEGIDX_DIRECT_DECODE"]
        if ends[0] != ends[1]:
            print(f"variant {seed}: vegidx's decoding ended {ends[0][0]} "
                  f"{ends[0][1] if ends[0][0] != 'ok' else ''}, GDAL's {ends[1][0]} "
                  f"{ends[1][1] if ends[1][0] != 'ok' else ''}", flush=True)
            return 1
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print("outcomes", sorted(outcomes.items()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
