"""Generates the benchmark scenes: a 4-band UInt16 scene (Sentinel-2 tile
sized by default) in several GeoTIFF layouts.

    python bench/scenes.py OUT_DIR [--size N] [--height N]
"""
import argparse
import os

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()

LAYOUTS = {
    "striped": ("GTiff", ["INTERLEAVE=PIXEL"]),
    "band-interleaved": ("GTiff", ["INTERLEAVE=BAND"]),
    "tiled-deflate": ("GTiff", ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512",
                                "COMPRESS=DEFLATE"]),
    "cog": ("COG", ["NUM_THREADS=ALL_CPUS"]),
}


def write_base(path, width, height):
    """Layout (a), written in row blocks: smooth fields plus noise, like
    reflectances in blue, green, red and near-infrared."""
    dataset = gdal.GetDriverByName("GTiff").Create(path, width, height, 4, gdal.GDT_UInt16,
                                                   LAYOUTS["striped"][1])
    dataset.SetGeoTransform((600000.0, 10.0, 0.0, 5300040.0, 0.0, -10.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    dataset.SetProjection(srs.ExportToWkt())
    rng = np.random.default_rng(42)
    columns = np.arange(width) / width
    step = 512
    for top in range(0, height, step):
        rows = min(step, height - top)
        y = (top + np.arange(rows))[:, None] / height
        vegetation = 0.5 + 0.5 * np.sin(9 * np.pi * y) * np.cos(7 * np.pi * columns)
        noise = rng.normal(0, 60, (4, rows, width))
        red = 600 + 1400 * (1 - vegetation)
        nir = 2400 + 2600 * vegetation
        bands = [0.6 * red, 0.8 * red + 300, red, nir]
        for number, values in enumerate(bands, start=1):
            data = np.clip(values + noise[number - 1], 0, 65535).astype(np.uint16)
            dataset.GetRasterBand(number).WriteArray(data, 0, top)
    dataset = None


def make_scenes(out_dir, width, height, layouts=tuple(LAYOUTS)):
    os.makedirs(out_dir, exist_ok=True)
    paths = {}
    base = os.path.join(out_dir, f"scene-{width}x{height}-striped.tif")
    if not os.path.exists(base):
        write_base(base + ".part", width, height)
        os.rename(base + ".part", base)
    for layout in layouts:
        path = os.path.join(out_dir, f"scene-{width}x{height}-{layout}.tif")
        if not os.path.exists(path):
            driver, options = LAYOUTS[layout]
            gdal.Translate(path + ".part", base, format=driver, creationOptions=options)
            os.rename(path + ".part", path)
        paths[layout] = path
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--size", type=int, default=10980, help="width (and default height)")
    parser.add_argument("--height", type=int, help="height, if not square")
    args = parser.parse_args()
    for layout, path in make_scenes(args.out_dir, args.size, args.height or args.size).items():
        print(layout, path)


if __name__ == "__main__":
    main()
