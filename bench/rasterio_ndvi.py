"""NDVI the way a rasterio + numpy user writes it: windows of 256 full rows,
the same arithmetic as vegidx, a Float32 GeoTIFF out.

    python rasterio_ndvi.py INPUT OUTPUT RED NIR
"""
import sys

import numpy as np
import rasterio
from rasterio.windows import Window


def main():
    source, target, red_band, nir_band = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(
        sys.argv[4])
    with rasterio.open(source) as src:
        profile = dict(driver="GTiff", width=src.width, height=src.height, count=1,
                       dtype="float32", crs=src.crs, transform=src.transform)
        with rasterio.open(target, "w", **profile) as dst:
            for top in range(0, src.height, 256):
                window = Window(0, top, src.width, min(256, src.height - top))
                red = src.read(red_band, window=window).astype(np.float32)
                nir = src.read(nir_band, window=window).astype(np.float32)
                with np.errstate(all="ignore"):
                    ndvi = ((nir - red).astype(np.float64)
                            / ((nir + red).astype(np.float64) + 1e-6)).astype(np.float32)
                dst.write(ndvi, 1, window=window)


if __name__ == "__main__":
    main()
