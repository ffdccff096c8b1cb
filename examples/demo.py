"""Makes a 4-band sample scene (blue, green, red, near-infrared), computes
its NDVI with the `vegidx` command (progress and a PNG quick look included)
and summarises the result.

    python examples/demo.py [OUTPUT_DIR]
"""
import os
import pathlib
import subprocess
import sys

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()


def make_sample_scene(path, size=1000):
    """A synthetic UInt16 reflectance scene in UTM zone 33N: fields of dense
    and sparse vegetation, bare soil and a lake."""
    rows, columns = np.mgrid[0:size, 0:size] / size
    vegetation = 0.5 + 0.5 * np.sin(8 * np.pi * rows) * np.cos(6 * np.pi * columns)
    lake = (rows - 0.7) ** 2 + (columns - 0.3) ** 2 < 0.02
    red = 600 + 1400 * (1 - vegetation)
    nir = 2400 + 2600 * vegetation
    red[lake], nir[lake] = 400, 150
    bands = [0.6 * red, 0.8 * red + 300, red, nir]

    dataset = gdal.GetDriverByName("GTiff").Create(str(path), size, size, 4, gdal.GDT_UInt16)
    dataset.SetGeoTransform((500000.0, 10.0, 0.0, 5500000.0, 0.0, -10.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    dataset.SetProjection(srs.ExportToWkt())
    for number, values in enumerate(bands, start=1):
        dataset.GetRasterBand(number).WriteArray(values.astype(np.uint16))
    dataset = None


def main():
    out_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "demo")
    out_dir.mkdir(parents=True, exist_ok=True)
    scene = out_dir / "sample_scene.tif"
    output = out_dir / "sample_ndvi.tif"
    preview = out_dir / "sample_ndvi.png"
    make_sample_scene(scene)
    print(f"Sample scene: {scene} (1000 x 1000, 4 bands: blue, green, red, NIR)")

    command = [os.path.join(os.path.dirname(sys.executable), "vegidx"), "ndvi", str(scene),
               str(output), "--red", "3", "--nir", "4", "--preview", str(preview)]
    print("$ vegidx " + " ".join(command[1:]), flush=True)
    status = subprocess.run(command).returncode
    if status != 0:
        sys.exit(status)

    result = gdal.Open(str(output))  # keep the dataset alive while its band is read
    ndvi = result.GetRasterBand(1).ReadAsArray()
    print(f"NDVI written to {output}: {ndvi.shape[1]} x {ndvi.shape[0]} Float32, "
          f"min {ndvi.min():.3f}, mean {ndvi.mean():.3f}, max {ndvi.max():.3f}")
    for label, low, high in [("water (< 0)", -1.0, 0.0), ("bare/sparse (0-0.3)", 0.0, 0.3),
                             ("vegetation (>= 0.3)", 0.3, 1.0001)]:
        share = np.mean((ndvi >= low) & (ndvi < high)) * 100
        print(f"  {label:22s} {share:5.1f} %")


if __name__ == "__main__":
    main()
