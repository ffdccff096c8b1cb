"""Calls vegidx.ndvi on corrupted variants of small valid GeoTIFFs.

    python tests/corruption_run.py WORK_DIR [COUNT] [FIRST_SEED]

Each variant has random bytes overwritten or is cut short. Every call must
either succeed or raise a Python exception, and a failed call must leave no
output and no temporary file. Each variant is read twice, with vegidx's own
decoding of compressed blocks and with GDAL's (VEGIDX_DIRECT_DECODE=NO): both
must end the same way, with the same message or the same output bytes;
except for a variant with a DEFLATE block that inflates past its size,
whose end GDAL's libtiff leaves as earlier reads left it: there vegidx's
decoding must end the same way at two chunk sizes (with the same message
when it names the block). Prints "start N" before
each call, so that if the interpreter crashes, the last line names the
variant; exits 1 on a broken promise.
"""
import os
import random
import re
import sys
import zlib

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


def inflates_past_a_block(path):
    """Whether a DEFLATE block of bands 1 and 2 of `path`, as GDAL lists them,
    inflates to more than its size."""
    try:
        dataset = gdal.Open(path)
        if dataset.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE") != "DEFLATE":
            return False
        separate = dataset.GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE") == "BAND"
        samples = 1 if separate else dataset.RasterCount
        tiled = dataset.GetRasterBand(1).GetBlockSize()[0] != dataset.RasterXSize
        width, height = dataset.RasterXSize, dataset.RasterYSize
        block_width, block_height = dataset.GetRasterBand(1).GetBlockSize()
        with open(path, "rb") as handle:
            data = handle.read()
        for number in (1, 2) if separate else (1,):
            band = dataset.GetRasterBand(number)
            for row in range(-(-height // block_height)):
                rows = block_height if tiled else min(block_height, height - row * block_height)
                expected = block_width * rows * samples * 2
                for column in range(-(-width // block_width)):
                    offset = band.GetMetadataItem(f"BLOCK_OFFSET_{column}_{row}", "TIFF")
                    size = band.GetMetadataItem(f"BLOCK_SIZE_{column}_{row}", "TIFF")
                    if not offset or not size:
                        continue
                    stream = data[int(offset):int(offset) + int(size)]
                    try:
                        inflated = zlib.decompressobj().decompress(stream, expected + 1)
                    except zlib.error:
                        continue
                    if len(inflated) > expected:
                        return True
    except RuntimeError:
        pass
    return False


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
        overlong = inflates_past_a_block(variant)
        ends = []
        for run in range(2):
            size, decoding = chunk_size, "YES"
            if run == 1:
                # GDAL's decoding; or vegidx's at another chunk size when a
                # block inflates past its size (libdeflate may say so of a
                # stream that zlib finds short).
                overlong = overlong or "inflates past its size" in str(ends[0][1])
                if overlong:
                    size = 256 if chunk_size == 1 else 1
                else:
                    decoding = "NO"
            os.environ["VEGIDX_DIRECT_DECODE"] = decoding
            if os.path.exists(output):
                os.remove(output)
            try:
                vegidx.ndvi(variant, output, 1, 2, chunk_size=size, verbose=False)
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
        if overlong:
            # The rows a message names follow the chunks; and where vegidx left
            # the rows to GDAL, GDAL's words follow the order it read blocks in.
            ends = [(outcome, text if outcome == "ok" else
                     re.sub(r"rows \d+ to \d+", "rows", text)
                     if "inflates past its size" in text else "")
                    for outcome, text in ends]
        if ends[0] != ends[1]:
            other = f"at chunk size {size}" if overlong else "GDAL's"
            print(f"variant {seed}: vegidx's decoding ended {ends[0][0]} "
                  f"{ends[0][1] if ends[0][0] != 'ok' else ''}, {other} {ends[1][0]} "
                  f"{ends[1][1] if ends[1][0] != 'ok' else ''}", flush=True)
            return 1
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print("outcomes", sorted(outcomes.items()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
