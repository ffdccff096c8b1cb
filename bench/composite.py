"""Composites over time: `vegidx composite` against odc-stac + xarray (+ dask)
as a user writes the same pipeline, side by side on the same STAC items.

    .venv/bin/python bench/composite.py [--items 12] [--size 2048] [--runs 3]
        [--work /tmp/vegidx-bench-composite] [--peer-python /work/benchvenv/bin/python]
        [--cases local growth http] [--results FILE]

The items are Sentinel-2-like: red and NIR (UInt16 DEFLATE COGs, 10 m) and
SCL (UInt8 COG, 20 m), nodata 0, on one UTM grid (EPSG:32633), one date
each, five days apart, with raster:bands scale 0.0001 and offset -0.1,
smooth fields with a season, clouds and their shadows in SCL (and bright in
the bands), and a no-data swath edge on every fourth item. They are made
once in --work and reused.

The peer, run with --peer-python (a venv of its own: odc-stac 0.5.3, xarray,
dask, rioxarray, pystac), loads the items with `odc.stac.load`, masks the
SCL classes 0, 1, 3, 8, 9 and 10 and nodata, calibrates with the items'
scale and offset, computes NDVI, reduces over time and writes a GeoTIFF with
rioxarray. It runs eagerly (`chunks=None`, the load on a thread pool of one
thread per core) and with dask (1024 x 1024 chunks, dask's threaded
scheduler); the faster of the two is the reference for time and the leaner
for memory.

Cases, each a whole process, the tools taking turns in every round:

- local: median, max and greenest: vegidx's time against the peer's best
  (goal <= 0.25x) and its peak RSS against the peer's lowest (goal <= 0.5x);
  vegidx's throughput in Mpix-observations per second per core; and, as a
  sanity check, vegidx's median against the peer's where both are finite.
  Beside --vegidx (as built here, on the system's GDAL), --wheel-vegidx: the
  self-contained wheel (`make wheel`) installed in a venv of its own, as
  pip installs vegidx, with its goals too.
- growth: vegidx's peak RSS with max and mean at --items and at
  --growth-items items (goal: grows <= 20 MB).
- http: the assets served by tests/http_server.py with --latency seconds
  added to each request, the items rewritten with http hrefs: vegidx's GETs
  and time against the peer's (goals: GETs <= 1.2x, time <= 0.5x), vegidx
  with its default memory budget and with --http-memory (a chunk's rows,
  and so the ranges per file, follow the budget). The peer reads through
  rasterio's GDAL (/vsicurl/).

Every tool runs with VEGIDX_DEVICE=cpu and GDAL_DISABLE_READDIR_ON_OPEN=
EMPTY_DIR (as anyone reading COGs over HTTP sets it). Outputs go to a tmpfs.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN = (499980.0, 5300040.0)          # a Sentinel-2 tile of zone 33
EPSG = 32633
PIXEL = 10.0
SCALE, OFFSET = 0.0001, -0.1
MASKED_CLASSES = (0, 1, 3, 8, 9, 10)
FIRST_DAY = "2024-03-01"
DAYS_APART = 5
REDUCERS = ("median", "max", "greenest")
GROWTH_REDUCERS = ("max", "mean")
PEER_MODES = ("eager", "dask")
GOALS = {"time": 0.25, "rss": 0.5, "growth_mb": 20.0, "gets": 1.2, "http_time": 0.5}
STAC_EXTENSIONS = ["https://stac-extensions.github.io/eo/v1.1.0/schema.json",
                   "https://stac-extensions.github.io/raster/v1.1.0/schema.json",
                   "https://stac-extensions.github.io/projection/v1.1.0/schema.json"]
READDIR = {"GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR"}


# ----------------------------------------------------------------- the peer --
# Runs under --peer-python, where neither osgeo nor vegidx is installed.

def peer_run(items: list[str], output: str, reducer: str, mode: str, chunk: int) -> None:
    """The peer's pipeline as a user writes it; prints its own times (imports,
    then loading to writing) on stderr."""
    start = time.perf_counter()
    import numpy as np
    import odc.stac
    import pystac
    import rioxarray  # noqa: F401  (the .rio accessor)
    import xarray as xr
    from pystac.extensions.raster import RasterExtension
    imported = time.perf_counter()

    stac_items = [pystac.Item.from_file(path) for path in items]
    if any(asset.href.startswith("http") for asset in stac_items[0].assets.values()):
        odc.stac.configure_rio(cloud_defaults=True)
    band = RasterExtension.ext(stac_items[0].assets["red"]).bands[0]
    scale, offset = band.scale, band.offset
    cores = len(os.sched_getaffinity(0))
    if mode == "dask":
        data = odc.stac.load(stac_items, bands=["red", "nir", "scl"],
                             chunks={"x": chunk, "y": chunk})
    else:
        data = odc.stac.load(stac_items, bands=["red", "nir", "scl"], pool=cores)
    clear = ~data.scl.isin(list(MASKED_CLASSES))
    red = data.red.where(clear & (data.red != 0)) * scale + offset
    nir = data.nir.where(clear & (data.nir != 0)) * scale + offset
    ndvi = (nir - red) / (nir + red)
    if reducer == "median":
        result = ndvi.median("time")
    elif reducer == "max":
        result = ndvi.max("time")
    elif reducer == "mean":
        result = ndvi.mean("time")
    elif reducer == "greenest":
        # The greenest observation's NDVI and its date (days since 1970).
        when = ndvi.idxmax("time")
        days = np.floor((when - np.datetime64("1970-01-01")) / np.timedelta64(1, "D"))
        result = xr.Dataset({"ndvi": ndvi.max("time").rio.write_nodata(np.nan),
                             "date": days.rio.write_nodata(np.nan)})
    else:
        raise ValueError(reducer)
    result.astype("float32").rio.to_raster(output)
    done = time.perf_counter()
    print(f"import_s={imported - start:.6f} work_s={done - imported:.6f}", file=sys.stderr)


# ------------------------------------------------------------- the scenes --

def upsample(coarse, size):
    """Bilinear upsampling of a small 2-D array to size x size."""
    import numpy as np
    rows, cols = coarse.shape
    y = np.linspace(0, rows - 1, size)
    x = np.linspace(0, cols - 1, size)
    y0 = np.minimum(y.astype(int), rows - 2)
    x0 = np.minimum(x.astype(int), cols - 2)
    fy, fx = (y - y0)[:, None], (x - x0)[None, :]
    top = coarse[y0][:, x0] * (1 - fx) + coarse[y0][:, x0 + 1] * fx
    bottom = coarse[y0 + 1][:, x0] * (1 - fx) + coarse[y0 + 1][:, x0 + 1] * fx
    return top * (1 - fy) + bottom * fy


def write_cog(path, values, pixel, resampling):
    from osgeo import gdal, osr
    gdal.UseExceptions()
    kind = gdal.GDT_UInt16 if values.dtype.itemsize == 2 else gdal.GDT_Byte
    memory = gdal.GetDriverByName("MEM").Create("", values.shape[1], values.shape[0], 1, kind)
    memory.SetGeoTransform((ORIGIN[0], pixel, 0.0, ORIGIN[1], 0.0, -pixel))
    reference = osr.SpatialReference()
    reference.ImportFromEPSG(EPSG)
    memory.SetProjection(reference.ExportToWkt())
    memory.GetRasterBand(1).WriteArray(values)
    memory.GetRasterBand(1).SetNoDataValue(0)
    partial = path + ".partial"
    gdal.GetDriverByName("COG").CreateCopy(partial, memory, options=[
        "COMPRESS=DEFLATE", "BLOCKSIZE=512", "NUM_THREADS=ALL_CPUS",
        f"OVERVIEW_RESAMPLING={resampling}"])
    os.replace(partial, path)


def lon_lat_footprint(size):
    from osgeo import osr
    utm, geographic = osr.SpatialReference(), osr.SpatialReference()
    utm.ImportFromEPSG(EPSG)
    geographic.ImportFromEPSG(4326)
    geographic.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    utm.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    transform = osr.CoordinateTransformation(utm, geographic)
    side = size * PIXEL
    corners = [(ORIGIN[0], ORIGIN[1]), (ORIGIN[0] + side, ORIGIN[1]),
               (ORIGIN[0] + side, ORIGIN[1] - side), (ORIGIN[0], ORIGIN[1] - side)]
    ring = [list(transform.TransformPoint(x, y)[:2]) for x, y in corners]
    ring.append(ring[0])
    xs, ys = [p[0] for p in ring], [p[1] for p in ring]
    return [min(xs), min(ys), max(xs), max(ys)], {"type": "Polygon", "coordinates": [ring]}


def item_day(number):
    import numpy as np
    return np.datetime64(FIRST_DAY) + np.timedelta64(number * DAYS_APART, "D")


def make_item(folder, number, size):
    """One Sentinel-2-like item in folder/item_NNN: red.tif, nir.tif, scl.tif
    and item.json (written last, so that its presence means the item is
    whole)."""
    import numpy as np
    directory = os.path.join(folder, f"item_{number:03d}")
    path = os.path.join(directory, "item.json")
    if os.path.exists(path):
        return path
    os.makedirs(directory, exist_ok=True)
    half = size // 2
    land = np.random.default_rng(2024)           # the same land for every item
    rng = np.random.default_rng(1000 + number)
    day = item_day(number)
    day_of_year = int((day - day.astype("datetime64[Y]")).astype(int)) + 1

    # Land: parcels of vegetation potential, some water; a season on top.
    potential = np.clip(upsample(land.random((24, 24)), size) * 1.4 - 0.2, 0, 1)
    water = upsample(land.random((6, 6)), size) > 0.82
    season = 0.3 + 0.7 * np.exp(-((day_of_year - 150) / 60.0) ** 2)
    greenness = potential * season * (0.9 + 0.2 * upsample(rng.random((40, 40)), size))
    ndvi = 0.08 + 0.8 * greenness
    red = 0.025 + 0.11 * (1 - greenness) + rng.normal(0, 0.004, (size, size))
    nir = red * (1 + ndvi) / (1 - ndvi) + rng.normal(0, 0.006, (size, size))
    red[water], nir[water] = 0.03, 0.015
    del greenness, ndvi

    # Clouds at 20 m: a smooth field cut at a cover of 0-40 %; thin cirrus
    # at their edges; the thick clouds' shadows cast beside them; a few
    # saturated pixels.
    cover = rng.uniform(0.0, 0.4)
    field = upsample(rng.random((20, 20)), half)
    threshold = np.quantile(field, 1 - cover) if cover > 0 else np.inf
    cloud = field >= threshold
    thick = field >= threshold + 0.1 * (1 - threshold)
    shadow = np.roll(np.roll(thick, 25, 0), 35, 1) & ~cloud
    scl = np.where(water[::2, ::2], 6, np.where(potential[::2, ::2] * season > 0.2, 4, 5))
    scl = scl.astype(np.uint8)
    scl[shadow] = 3
    scl[cloud] = 8
    scl[thick] = 9
    scl[cloud & (field < threshold + 0.02 * (1 - threshold))] = 10
    scl[rng.random((half, half)) < 1e-4] = 1
    bright = np.repeat(np.repeat(cloud, 2, 0), 2, 1)
    dark = np.repeat(np.repeat(shadow, 2, 0), 2, 1)
    haze = 0.35 + 0.1 * upsample(rng.random((30, 30)), size)
    red = np.where(bright, haze, np.where(dark, red * 0.4, red))
    nir = np.where(bright, haze + 0.03, np.where(dark, nir * 0.4, nir))
    del bright, dark, haze

    def counts(reflectance):
        return np.clip(np.rint((reflectance - OFFSET) / SCALE), 1, 65535).astype(np.uint16)
    red, nir = counts(red), counts(nir)
    if number % 4 == 3:                          # the swath's edge crosses the tile
        y, x = np.mgrid[0:half, 0:half]
        outside = x + 0.4 * y > 0.8 * half
        scl[outside] = 0
        edge = np.repeat(np.repeat(outside, 2, 0), 2, 1)
        red[edge] = nir[edge] = 0
    write_cog(os.path.join(directory, "red.tif"), red, PIXEL, "AVERAGE")
    write_cog(os.path.join(directory, "nir.tif"), nir, PIXEL, "AVERAGE")
    write_cog(os.path.join(directory, "scl.tif"), scl, 2 * PIXEL, "NEAREST")

    bbox, geometry = lon_lat_footprint(size)

    def asset(name, common, pixel, shape, kind, calibrated, title):
        raster = {"nodata": 0, "data_type": kind, "spatial_resolution": pixel}
        if calibrated:
            raster.update(scale=SCALE, offset=OFFSET)
        value = {"href": f"{name}.tif",
                 "type": "image/tiff; application=geotiff; profile=cloud-optimized",
                 "title": title, "roles": ["data"], "gsd": pixel,
                 "proj:shape": [shape, shape],
                 "proj:transform": [pixel, 0.0, ORIGIN[0], 0.0, -pixel, ORIGIN[1]],
                 "raster:bands": [raster]}
        if common:
            value["eo:bands"] = [{"name": common[0], "common_name": common[1]}]
        return value

    item = {
        "type": "Feature", "stac_version": "1.0.0", "stac_extensions": STAC_EXTENSIONS,
        "id": f"S2B_33TUN_{str(day).replace('-', '')}_0_L2A",
        "bbox": bbox, "geometry": geometry,
        "properties": {
            "datetime": f"{day}T10:00:19.024000Z", "platform": "sentinel-2b",
            "constellation": "sentinel-2", "instruments": ["msi"],
            "eo:cloud_cover": round(100 * float(cloud.mean()), 2),
            "s2:processing_baseline": "05.10", "proj:epsg": EPSG},
        "links": [],
        "assets": {
            "red": asset("red", ("B04", "red"), PIXEL, size, "uint16", True,
                         "Red (band 4) - 10m"),
            "nir": asset("nir", ("B08", "nir"), PIXEL, size, "uint16", True,
                         "NIR 1 (band 8) - 10m"),
            "scl": asset("scl", None, 2 * PIXEL, half, "uint8", False,
                         "Scene classification map (SCL)")},
    }
    with open(path + ".partial", "w") as handle:
        json.dump(item, handle, indent=1)
    os.replace(path + ".partial", path)
    return path


def make_items(work, size, count):
    folder = os.path.join(work, f"s2-{size}")
    os.makedirs(folder, exist_ok=True)
    started = time.perf_counter()
    made = [not os.path.exists(os.path.join(folder, f"item_{n:03d}", "item.json"))
            for n in range(count)]
    paths = [make_item(folder, number, size) for number in range(count)]
    if any(made):
        print(f"# made {sum(made)} items in {folder} in {time.perf_counter() - started:.0f} s",
              flush=True)
    return folder, paths


def http_items(paths, folder, base_url, destination):
    """The items with absolute http hrefs to their assets under base_url
    (serving `folder`), written to `destination`."""
    written = []
    for path in paths:
        with open(path) as handle:
            item = json.load(handle)
        relative = os.path.relpath(os.path.dirname(path), folder)
        for asset in item["assets"].values():
            asset["href"] = f"{base_url.rstrip('/')}/{relative}/{asset['href']}"
        target = os.path.join(destination, f"{item['id']}.json")
        with open(target, "w") as handle:
            json.dump(item, handle)
        written.append(target)
    return written


# ------------------------------------------------------------- measuring --

def warm(paths):
    """Every asset of the items read through: this VM reclaims pages of files
    left idle for a few seconds, and every run should start warm."""
    for path in paths:
        directory = os.path.dirname(path)
        for name in sorted(os.listdir(directory)):
            if name.endswith(".tif"):
                with open(os.path.join(directory, name), "rb") as handle:
                    while handle.read(1 << 24):
                        pass


def run_measured(command):
    """Wall seconds, peak RSS in kB (GNU time's, of the child alone) and the
    fields key=value the child printed on stderr."""
    environment = dict(os.environ, VEGIDX_DEVICE="cpu", **READDIR)
    with tempfile.NamedTemporaryFile(mode="r") as peak, \
            tempfile.TemporaryFile(mode="w+") as errors:
        start = time.perf_counter()
        child = subprocess.Popen(["/usr/bin/time", "-o", peak.name, "-f", "%M", *command],
                                 stdout=subprocess.DEVNULL, stderr=errors, env=environment)
        child.wait()
        seconds = time.perf_counter() - start
        errors.seek(0)
        text = errors.read()
        lines = peak.read().split()
    if child.returncode != 0:
        raise RuntimeError(f"{' '.join(command[:3])} ... failed ({child.returncode}): "
                           f"{text[-3000:]}")
    fields = dict(word.split("=", 1) for word in text.split() if "=" in word
                  and word.split("=", 1)[0].endswith("_s"))
    return seconds, int(lines[-1]), {key: float(value) for key, value in fields.items()}


def vegidx_command(vegidx, items, output, reducer):
    return [vegidx, "composite", *items, output, "--index", "ndvi", "--reducer", reducer,
            "--quiet"]


def peer_command(python, items, output, reducer, mode, chunk):
    return [python, os.path.abspath(__file__), "--peer-run", reducer, mode, str(chunk),
            output, *items]


def vegidx_missing(vegidx):
    """Why vegidx composite cannot run, or None."""
    if not os.path.exists(vegidx):
        return f"{vegidx} not found"
    done = subprocess.run([vegidx, "composite", "--help"], capture_output=True, text=True)
    if done.returncode != 0:
        return f"`vegidx composite` is not in {vegidx} yet"
    return None


def peer_missing(python):
    if not os.path.exists(python):
        return (f"{python} not found (python3.13 -m venv /work/benchvenv; /work/benchvenv/bin/"
                "pip install odc-stac==0.5.3 xarray 'dask[distributed]' rioxarray pystac numpy)")
    done = subprocess.run([python, "-c", "import odc.stac, xarray, dask, rioxarray, pystac; "
                           "print(odc.stac.__version__)"], capture_output=True, text=True)
    if done.returncode != 0:
        return f"{python} lacks the peer's packages: {done.stderr.strip().splitlines()[-1]}"
    return None


def peer_versions(python):
    done = subprocess.run([python, "-c", (
        "import odc.stac, xarray, dask, rioxarray, rasterio, numpy; "
        "print(f'odc-stac {odc.stac.__version__}, xarray {xarray.__version__}, "
        "dask {dask.__version__}, rioxarray {rioxarray.__version__}, "
        "rasterio {rasterio.__version__} (GDAL {rasterio.__gdal_version__}), "
        "numpy {numpy.__version__}')")], capture_output=True, text=True)
    return done.stdout.strip()


def interleaved(cases, runs, before=None, after=None):
    """cases: name -> command. Runs every case once per round, `runs` rounds;
    returns name -> list of (seconds, peak kB, fields, extra), where extra is
    what `after(name)` returned (a dict of numbers)."""
    samples = {name: [] for name in cases}
    for _ in range(runs):
        for name, command in cases.items():
            if before:
                before(name)
            seconds, peak, fields = run_measured(command)
            samples[name].append((seconds, peak, fields, after(name) if after else None))
    return samples


def summary(runs):
    """Median seconds, largest peak (MB), median of each field."""
    result = {"seconds": statistics.median(r[0] for r in runs),
              "peak_mb": max(r[1] for r in runs) / 1024}
    for key in runs[0][2]:
        result[key] = statistics.median(r[2][key] for r in runs)
    for key in runs[0][3] or {}:
        result[key] = statistics.median(r[3][key] for r in runs)
    return result


def compare(ours, theirs):
    """Largest |difference| where both are finite, and how many pixels are
    finite in one output only; band 1 of each."""
    import numpy as np
    from osgeo import gdal
    gdal.UseExceptions()
    first, second = gdal.Open(ours), gdal.Open(theirs)
    a = first.GetRasterBand(1).ReadAsArray().astype(np.float64)
    b = second.GetRasterBand(1).ReadAsArray().astype(np.float64)
    first = second = None
    both = np.isfinite(a) & np.isfinite(b)
    only = int(np.count_nonzero(np.isfinite(a) != np.isfinite(b)))
    largest = float(np.max(np.abs(a[both] - b[both]))) if both.any() else float("nan")
    return largest, int(both.sum()), only


def identical(first, second):
    """Whether two rasters hold the same bands, bit for bit."""
    import numpy as np
    from osgeo import gdal
    gdal.UseExceptions()
    a, b = gdal.Open(first), gdal.Open(second)
    if a.RasterCount != b.RasterCount:
        return False
    return all(np.array_equal(a.GetRasterBand(k).ReadAsArray().view(np.uint8),
                              b.GetRasterBand(k).ReadAsArray().view(np.uint8))
               for k in range(1, a.RasterCount + 1))


def verdict(value, goal):
    return "met" if value <= goal else "NOT met"


def row(name, result, base=None):
    extra = []
    if "import_s" in result:
        extra.append(f"imports {result['import_s']:.2f} s, load to write {result['work_s']:.2f} s")
    ratio = f"{result['seconds'] / base:9.2f}" if base else f"{'':>9}"
    network = f"{result['gets']:6.0f}{result['mb']:8.1f}" if "gets" in result else ""
    return (f"  {name:<22}{result['seconds']:9.2f}{ratio}{result['peak_mb']:10.0f}{network}  "
            + "; ".join(extra))


HEADER = f"  {'tool':<22}{'median s':>9}{'x vegidx':>9}{'peak MB':>10}"
NETWORK_HEADER = HEADER + f"{'GETs':>6}{'MB':>8}"


# ----------------------------------------------------------------- cases --

def local_cases(args, items, out, vegidx_ok, peer_ok, lines):
    count, size = len(items), args.size
    lines += ["", f"## {count} items of {size} x {size} (10 m), local files, median of "
              f"{args.runs} rounds (whole processes)"]
    cases = {}
    # vegidx as built here, and as pip installs it (the wheel: its own GDAL).
    ours = {"vegidx": args.vegidx} if vegidx_ok else {}
    if vegidx_ok and args.wheel_vegidx:
        ours["vegidx wheel"] = args.wheel_vegidx
    for reducer in REDUCERS:
        for name, program in ours.items():
            cases[(reducer, name)] = vegidx_command(
                program, items, os.path.join(out, f"{name.replace(' ', '-')}-{reducer}.tif"),
                reducer)
        if peer_ok:
            for mode in args.peer_modes:
                cases[(reducer, f"peer {mode}")] = peer_command(
                    args.peer_python, items, os.path.join(out, f"peer-{mode}-{reducer}.tif"),
                    reducer, mode, args.chunk)
    samples = interleaved(cases, args.runs, before=lambda name: warm(items))
    results = {name: summary(runs) for name, runs in samples.items()}
    cores = len(os.sched_getaffinity(0))
    goals = []
    for reducer in REDUCERS:
        mine = {name: results[(reducer, name)] for name in ours}
        base = mine.get("vegidx")
        peers = {name[1]: result for name, result in results.items()
                 if name[0] == reducer and name[1].startswith("peer")}
        lines += ["", f"{reducer}:", HEADER]
        for name, result in mine.items():
            lines.append(row(name, result, base["seconds"] if name != "vegidx" else None))
        for name, result in peers.items():
            lines.append(row(f"{name}", result, base["seconds"] if base else None))
        if mine and peers:
            fastest = min(peers.items(), key=lambda pair: pair[1]["seconds"])
            leanest = min(peers.items(), key=lambda pair: pair[1]["peak_mb"])
            for name, result in mine.items():
                time_ratio = result["seconds"] / fastest[1]["seconds"]
                rss_ratio = result["peak_mb"] / leanest[1]["peak_mb"]
                goals += [f"  {reducer:<9} time {name:<12} / {fastest[0]:<10} = {time_ratio:.2f} "
                          f"({verdict(time_ratio, GOALS['time'])}: <= {GOALS['time']})",
                          f"  {reducer:<9} RSS  {name:<12} / {leanest[0]:<10} = {rss_ratio:.2f} "
                          f"({verdict(rss_ratio, GOALS['rss'])}: <= {GOALS['rss']})"]
        if peers and not mine:
            fastest = min(peers.items(), key=lambda pair: pair[1]["seconds"])
            leanest = min(peers.items(), key=lambda pair: pair[1]["peak_mb"])
            rate = size * size * count / 1e6 / fastest[1]["seconds"] / cores
            goals.append(f"  {reducer:<9} the peer's reference: {fastest[1]['seconds']:.2f} s "
                         f"({fastest[0]}, {rate:.2f} Mpix-observations / s / core), "
                         f"{leanest[1]['peak_mb']:.0f} MB ({leanest[0]})")
        for name, result in mine.items():
            rate = size * size * count / 1e6 / result["seconds"] / cores
            goals.append(f"  {reducer:<9} {name}: {rate:.1f} Mpix-observations / s / core "
                         f"({size}² x {count} / {result['seconds']:.2f} s / {cores} cores)")
    if goals:
        lines += ["", "Goals:" if vegidx_ok and peer_ok else "Summary:", *goals]
    if vegidx_ok and peer_ok:
        lines += ["", "Sanity: vegidx's band 1 against the peer's, where both are finite:"]
        for reducer in REDUCERS:
            for mode in args.peer_modes:
                largest, both, only = compare(os.path.join(out, f"vegidx-{reducer}.tif"),
                                              os.path.join(out, f"peer-{mode}-{reducer}.tif"))
                lines.append(f"  {reducer:<9} peer {mode:<6} max |diff| {largest:.2e} over "
                             f"{both} pixels; {only} finite in one output only")
    if "vegidx wheel" in ours:
        lines += ["", "The wheel's outputs against vegidx's, every band bit for bit:"]
        for reducer in REDUCERS:
            same = identical(os.path.join(out, f"vegidx-{reducer}.tif"),
                             os.path.join(out, f"vegidx-wheel-{reducer}.tif"))
            lines.append(f"  {reducer:<9} {'identical' if same else 'DIFFERENT'}")
    if not (vegidx_ok and peer_ok) and peer_ok and len(args.peer_modes) > 1:
        largest, both, only = compare(*(os.path.join(out, f"peer-{mode}-median.tif")
                                        for mode in args.peer_modes[:2]))
        lines += ["", f"Sanity: the peer's eager median against its dask median: max |diff| "
                  f"{largest:.2e} over {both} pixels; {only} finite in one output only"]


def growth_cases(args, small, large, out, lines):
    lines += ["", f"## vegidx's peak RSS with accumulating reducers: {len(small)} against "
              f"{len(large)} items, largest of {args.runs} runs"]
    cases = {}
    for reducer in GROWTH_REDUCERS:
        for items in (small, large):
            cases[(reducer, len(items))] = vegidx_command(
                args.vegidx, items, os.path.join(out, f"growth-{reducer}.tif"), reducer)
    samples = interleaved(cases, args.runs, before=lambda name: warm(
        small if name[1] == len(small) else large))
    results = {name: summary(runs) for name, runs in samples.items()}
    lines.append(f"  {'reducer':<9}{'items':>6}{'median s':>10}{'peak MB':>9}")
    for (reducer, count), result in results.items():
        lines.append(f"  {reducer:<9}{count:>6}{result['seconds']:>10.2f}"
                     f"{result['peak_mb']:>9.0f}")
    lines += ["", "Goals:"]
    for reducer in GROWTH_REDUCERS:
        grown = results[(reducer, len(large))]["peak_mb"] - results[(reducer, len(small))][
            "peak_mb"]
        lines.append(f"  {reducer:<9} peak RSS grows {grown:+.1f} MB from {len(small)} to "
                     f"{len(large)} items ({verdict(grown, GOALS['growth_mb'])}: <= "
                     f"{GOALS['growth_mb']:.0f} MB)")


def http_cases(args, folder, items, out, vegidx_ok, peer_ok, lines):
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    from http_server import Server
    reducer = "median"
    lines += ["", f"## Over HTTP: {len(items)} items' assets from a local server, "
              f"{args.latency * 1000:.0f} ms added per request, {reducer}, median of "
              f"{args.runs} rounds (whole processes)"]
    with tempfile.TemporaryDirectory(prefix="vegidx-composite-items-") as scratch, \
            Server(folder) as server:
        remote = http_items(items, folder, server.url(), scratch)
        server.latency = args.latency
        cases = {}
        if vegidx_ok:
            cases["vegidx"] = vegidx_command(args.vegidx, remote,
                                             os.path.join(out, "http-vegidx.tif"), reducer)
            if args.http_memory:
                # A budget that lets a chunk span the scenes: a range per file.
                cases[f"vegidx {args.http_memory}"] = vegidx_command(
                    args.vegidx, remote, os.path.join(out, "http-vegidx-memory.tif"),
                    reducer) + ["--memory", args.http_memory]
        if peer_ok:
            for mode in args.peer_modes:
                cases[f"peer {mode}"] = peer_command(
                    args.peer_python, remote, os.path.join(out, f"http-peer-{mode}.tif"),
                    reducer, mode, args.chunk)

        def served(_name):
            requests = server.requests
            return {"gets": sum(1 for request in requests if request.method == "GET"),
                    "mb": sum(request.body_bytes for request in requests) / 1e6}
        samples = interleaved(cases, args.runs, before=lambda name: (
            warm(items), server.reset_counts()), after=served)
    results = {name: summary(runs) for name, runs in samples.items()}
    lines.append(NETWORK_HEADER)
    ours = results.get("vegidx")
    for name, result in results.items():
        lines.append(row(name, result, ours["seconds"] if ours and name != "vegidx" else None))
    peers = {name: result for name, result in results.items() if name.startswith("peer")}
    if ours and peers:
        fastest = min(peers.items(), key=lambda pair: pair[1]["seconds"])
        fewest = min(peers.items(), key=lambda pair: pair[1]["gets"])
        get_ratio = ours["gets"] / fewest[1]["gets"]
        time_ratio = ours["seconds"] / fastest[1]["seconds"]
        lines += ["", "Goals:",
                  f"  GETs vegidx / {fewest[0]:<10} = {get_ratio:.2f} "
                  f"({verdict(get_ratio, GOALS['gets'])}: <= {GOALS['gets']})",
                  f"  time vegidx / {fastest[0]:<10} = {time_ratio:.2f} "
                  f"({verdict(time_ratio, GOALS['http_time'])}: <= {GOALS['http_time']})"]
        larger = results.get(f"vegidx {args.http_memory}")
        if larger:
            get_ratio = larger["gets"] / fewest[1]["gets"]
            time_ratio = larger["seconds"] / fastest[1]["seconds"]
            lines += [f"  with --memory {args.http_memory}: GETs / {fewest[0]} = {get_ratio:.2f} "
                      f"({verdict(get_ratio, GOALS['gets'])}), time / {fastest[0]} = "
                      f"{time_ratio:.2f} ({verdict(time_ratio, GOALS['http_time'])})"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=12, help="items in the composite")
    parser.add_argument("--growth-items", type=int, default=48,
                        help="items of the memory growth case")
    parser.add_argument("--size", type=int, default=2048, help="side of the 10 m bands")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default="/tmp/vegidx-bench-composite",
                        help="where the items are made, and kept for the next run")
    parser.add_argument("--vegidx", default="/work/main/.venv/bin/vegidx")
    parser.add_argument("--wheel-vegidx", default="/work/wheelvenv/bin/vegidx",
                        help="also, in the local cases, the vegidx of a venv where the wheel "
                             "is installed ('' for none; skipped when missing)")
    parser.add_argument("--peer-python", default="/work/benchvenv/bin/python",
                        help="the python of the peer's venv")
    parser.add_argument("--peer-modes", nargs="+", default=list(PEER_MODES),
                        choices=PEER_MODES)
    parser.add_argument("--chunk", type=int, default=1024, help="the peer's dask chunks")
    parser.add_argument("--latency", type=float, default=0.03)
    parser.add_argument("--http-memory", default="1G",
                        help="over HTTP, vegidx also with this --memory ('' for none)")
    parser.add_argument("--cases", nargs="+", default=["local", "growth", "http"],
                        choices=["local", "growth", "http"])
    parser.add_argument("--results", help="also write what is printed to this file")
    parser.add_argument("--peer-run", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer_run:
        reducer, mode, chunk, output, *items = args.peer_run
        peer_run(items, output, reducer, mode, int(chunk))
        return

    vegidx_reason = vegidx_missing(args.vegidx)
    peer_reason = peer_missing(args.peer_python)
    shown = [word for number, word in enumerate(sys.argv[1:]) if not (
        word.startswith("--results") or (number and sys.argv[number] == "--results"))]
    lines = [f"# python bench/composite.py {' '.join(shown)}".rstrip(),
             f"# {len(os.sched_getaffinity(0))} cores, load average "
             f"{' '.join(f'{v:.1f}' for v in os.getloadavg())} at the start"]
    lines.append("# vegidx: " + (f"skipped: {vegidx_reason}" if vegidx_reason else
                                 subprocess.run([args.vegidx, "--version"], capture_output=True,
                                                text=True).stdout.strip()))
    lines.append("# peer: " + (f"skipped: {peer_reason}" if peer_reason else
                               peer_versions(args.peer_python)))
    if args.wheel_vegidx:
        wheel_reason = vegidx_missing(args.wheel_vegidx)
        lines.append("# vegidx wheel: " + (f"skipped: {wheel_reason}" if wheel_reason else
                                           args.wheel_vegidx))
        if wheel_reason:
            args.wheel_vegidx = ""
    print("\n".join(lines), flush=True)
    printed = len(lines)
    if vegidx_reason and peer_reason:
        print("nothing to run")
        return
    folder, items = make_items(args.work, args.size, args.items)
    out = tempfile.mkdtemp(prefix="vegidx-composite-",
                           dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        if "local" in args.cases and (not vegidx_reason or not peer_reason):
            local_cases(args, items, out, not vegidx_reason, not peer_reason, lines)
        if "growth" in args.cases:
            if vegidx_reason:
                lines += ["", f"## memory growth: skipped: {vegidx_reason}"]
            else:
                _, large = make_items(args.work, args.size, args.growth_items)
                growth_cases(args, items, large, out, lines)
        if "http" in args.cases and (not vegidx_reason or not peer_reason):
            http_cases(args, folder, items, out, not vegidx_reason, not peer_reason, lines)
    finally:
        shutil.rmtree(out, ignore_errors=True)
    text = "\n".join(lines[printed:])
    print(text)
    if args.results:
        with open(args.results, "w") as handle:
            handle.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
