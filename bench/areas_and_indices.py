"""What an area, a grid and several indices cost, side by side with GDAL's
own tools on the same files (whole processes, medians of --runs):

- a window of 1/16 of a two-band scene (the scene's grid, nothing
  resampled) against `gdal_translate -projwin` of each band (goal <= 1.2x);
- four indices (ndvi, evi, ndmi, nbr) from one read against four
  single-index runs (goal <= 0.4x);
- the two bands warped into the neighbouring UTM zone at 10 m against
  `gdalwarp -multi -wo NUM_THREADS=ALL_CPUS` of the bands alone (goal <= 1.0x);
- the peak RSS of each vegidx run, less that of a process that only imports,
  against its chunk buffers + 100 MB.

The warp also runs GDAL alone on what vegidx warps (a warped VRT with vegidx's
options onto vegidx's grid, translated): the warper's own share of the time.
`--builds` runs several builds of the module side by side (each the folder
of a build, beside the cli sources) and says whether their outputs are the
same, byte for byte.

    python bench/areas_and_indices.py [--size 10980] [--runs 3] [--work-dir DIR]
        [--builds DIR [DIR ...]] [--cases window indices warp]
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()
GEOTRANSFORM_ORIGIN = (499980.0, 5300040.0)      # a Sentinel-2 tile of zone 33


def scene(folder, size):
    """blue, green, red, nir, swir16, swir22 at 10 m, tiled DEFLATE COGs."""
    reference = osr.SpatialReference()
    reference.ImportFromEPSG(32633)
    rng = np.random.default_rng(1)
    paths = {}
    for name in ("blue", "green", "red", "nir", "swir16", "swir22"):
        memory = gdal.GetDriverByName("MEM").Create("", size, size, 1, gdal.GDT_UInt16)
        memory.SetGeoTransform((GEOTRANSFORM_ORIGIN[0], 10, 0, GEOTRANSFORM_ORIGIN[1], 0, -10))
        memory.SetProjection(reference.ExportToWkt())
        band = memory.GetRasterBand(1)
        for top in range(0, size, 1024):
            rows = min(1024, size - top)
            band.WriteArray(rng.integers(1000, 5000, (rows, size)).astype(np.uint16), 0, top)
        paths[name] = os.path.join(folder, f"{name}.tif")
        gdal.GetDriverByName("COG").CreateCopy(paths[name], memory,
                                               options=["COMPRESS=DEFLATE", "OVERVIEWS=NONE"])
    return paths


def rss_mb(peak_file):
    return int(peak_file.read().split()[-1]) / 1024


def warm(paths):
    """Reads the files through: this VM reclaims the page cache of files left
    idle for a few seconds, and a run that met them cold would time the disk."""
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass


def run_once(command, env=None, inputs=()):
    """Wall seconds and peak RSS (MB, GNU time) of one whole process, its
    `inputs` warm and its output (the last .tif among the command's
    arguments that is not an option) gone."""
    warm(inputs)
    for argument in reversed(command):
        if argument.endswith(".tif") and not argument.startswith("-"):
            if os.path.exists(argument) and argument not in inputs:
                os.remove(argument)
            break
    with tempfile.NamedTemporaryFile(mode="r") as peak:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-o", peak.name, "-f", "%M", *command], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(env or os.environ, VEGIDX_DEVICE="cpu"))
        return time.perf_counter() - start, rss_mb(peak)


def build_env(build):
    """The environment that runs vegidx from `build` (a folder holding the
    compiled module), or the installed one (None)."""
    if build is None:
        return dict(os.environ)
    cli = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "cli")
    return dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(build), cli]))


def vegidx(*arguments):
    return [sys.executable, "-m", "vegidx_cli", *arguments, "--quiet"]


class Case:
    """One row: vegidx (each build) against a peer, the tools taking turns
    in every round; medians of time, largest peak RSS."""

    def __init__(self, name, goal, peer_name, peer, ours, outputs, buffers_mb, extra=()):
        self.name, self.goal, self.peer_name = name, goal, peer_name
        self.peer = peer                # a list of commands, run one after the other
        self.ours = ours                # build -> the list of commands of that build
        self.outputs = outputs          # build -> its output files
        self.buffers_mb = buffers_mb    # the chunk buffers of the bands read
        self.extra = list(extra)        # further peers: (name, commands)
        self.inputs = []                # the files every run reads, warmed before it
        self.times = {}

    def run_round(self, builds):
        tools = [("peer", self.peer, None)]
        tools += [(label(build), self.ours(build), build_env(build)) for build in builds]
        tools += [(f"x:{n}", c, None) for n, c in self.extra]
        for key, commands, env in tools:
            seconds, peak = 0.0, 0.0
            for command in commands:
                t, m = run_once(command, env, self.inputs)
                seconds, peak = seconds + t, max(peak, m)
            self.times.setdefault(key, []).append((seconds, peak))

    def median(self, key):
        runs = self.times[key]
        return statistics.median(t for t, _ in runs), max(m for _, m in runs)


def label(build):
    return "installed" if build is None else os.path.basename(os.path.normpath(build))


def baseline_rss(build):
    """Peak RSS of a process that imports what a vegidx run imports and
    calls nothing: what a call's memory is counted from."""
    return max(run_once([sys.executable, "-c", "import vegidx, vegidx_cli.cli\n"
                         "from osgeo import gdal"], build_env(build))[1] for _ in range(2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=10980)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work-dir", default=None,
                        help="where the scene is made; kept, and reused when it is there")
    parser.add_argument("--builds", nargs="+", default=[None], metavar="DIR",
                        help="folders holding a built vegidx module, run side by side "
                             "(default: the installed module)")
    parser.add_argument("--cases", nargs="+", default=["window", "indices", "warp"],
                        choices=["window", "indices", "warp"])
    args = parser.parse_args()
    folder = args.work_dir or tempfile.mkdtemp(prefix="vegidx-areas-")
    os.makedirs(folder, exist_ok=True)
    out = tempfile.mkdtemp(prefix="vegidx-areas-out-", dir="/dev/shm" if os.path.isdir(
        "/dev/shm") else None)
    names = ("blue", "green", "red", "nir", "swir16", "swir22")
    try:
        paths = {name: os.path.join(folder, f"{name}.tif") for name in names}
        reuse = args.work_dir is not None and all(os.path.exists(p) for p in paths.values()) \
            and gdal.Open(paths["red"]).RasterXSize == args.size
        if not reuse:
            paths = scene(folder, args.size)
        side = args.size * 10.0
        x0, y1 = GEOTRANSFORM_ORIGIN
        # A quarter of each side, off the tile grid: 1/16 of the scene.
        west, north = x0 + side * 0.37 + 3, y1 - side * 0.41 - 7
        east, south = west + side / 4, north - side / 4
        bbox = f"{west},{south},{east},{north}"
        slots = 3                                   # the chunk loop's buffers per band
        chunk_mb = 256 * 4 / 2**20                  # one row of a 256-row chunk, per pixel
        cases = []

        if "window" in args.cases:
            cases.append(Case(
                "window of 1/16, two bands", 1.2, "gdal_translate -projwin x2",
                [[sys.executable, "-c", (
                    "import sys; from osgeo import gdal\n"
                    "for band in sys.argv[1:3]:\n"
                    f"    gdal.Translate('{out}/' + band.split('/')[-1], band, "
                    f"projWin=[{west}, {north}, {east}, {south}])"), paths["red"], paths["nir"]]],
                lambda build: [vegidx("ndvi", paths["red"], paths["nir"],
                                      f"{out}/window-{label(build)}.tif", "--bbox", bbox,
                                      "--bbox-crs", "EPSG:32633")],
                lambda build: [f"{out}/window-{label(build)}.tif"],
                2 * slots * chunk_mb * args.size / 4))

        if "indices" in args.cases:
            band_options = [f"--band={name}={paths[name]}" for name in ("blue", "swir16", "swir22")]
            indices = ("ndvi", "evi", "ndmi", "nbr")

            def one_by_one(build):
                return [vegidx("index", paths["red"], paths["nir"],
                               f"{out}/{index}-{label(build)}.tif", "--index", index,
                               *band_options) for index in indices]

            cases.append(Case(
                "four indices, one read", 0.4, "four single-index runs (same build)", [],
                lambda build: [vegidx("index", paths["red"], paths["nir"],
                                      f"{out}/four-{label(build)}.tif", "--index",
                                      ",".join(indices), *band_options)],
                lambda build: [f"{out}/four-{label(build)}.tif"],
                5 * slots * chunk_mb * args.size))
            cases[-1].singles = one_by_one

        if "warp" in args.cases:
            warp_options = ["-t_srs", "EPSG:32634", "-tr", "10", "10", "-r", "bilinear",
                            "-ot", "Float32"]
            reference = gdal.Warp("", paths["red"], format="VRT", dstSRS="EPSG:32634",
                                  xRes=10, yRes=10)
            width = reference.RasterXSize + 1
            reference = None
            cases.append(Case(
                "warp to zone 34 at 10 m", 1.0, "gdalwarp -multi x2",
                [["gdalwarp", "-q", "-overwrite", "-multi", "-wo", "NUM_THREADS=ALL_CPUS",
                  *warp_options, paths[band], f"{out}/{band}34.tif"] for band in ("red", "nir")],
                lambda build: [vegidx("ndvi", paths["red"], paths["nir"],
                                      f"{out}/warped-{label(build)}.tif", "--crs", "EPSG:32634",
                                      "--resolution", "10")],
                lambda build: [f"{out}/warped-{label(build)}.tif"],
                2 * slots * chunk_mb * width,
                extra=[("the same warp by GDAL alone x2 (vegidx's warped VRT, translated)",
                        [[sys.executable, "-c", SAME_WARP, paths[band],
                          f"{out}/warped-{label(args.builds[0])}.tif", f"{out}/vrt-{band}.tif"]
                         for band in ("red", "nir")])]))

        for case in cases:
            case.inputs = [paths[name] for name in ("red", "nir")]
            if hasattr(case, "singles"):
                case.inputs = [paths[name] for name in ("blue", "red", "nir", "swir16", "swir22")]
        for _ in range(args.runs):
            for case in cases:
                if hasattr(case, "singles"):
                    case.peer = case.singles(args.builds[0])
                case.run_round(args.builds)

        baselines = {label(build): baseline_rss(build) for build in args.builds}
        print(f"{args.size} x {args.size}, UInt16 DEFLATE COGs, median of {args.runs} runs, "
              f"builds: {', '.join(label(b) for b in args.builds)}")
        print(f"  {'case':<28} {'tool':<12} {'s':>7} {'ratio':>6} {'goal':>5} {'RSS MB':>7} "
              f"{'call MB':>8} {'limit MB':>9}")
        for case in cases:
            peer_s, peer_m = case.median("peer")
            print(f"  {case.name:<28} {'peer':<12} {peer_s:7.2f} {'':>6} {'':>5} {peer_m:7.0f}"
                  f"  {case.peer_name}")
            for name, _ in case.extra:
                t, m = case.median(f"x:{name}")
                print(f"  {'':<28} {'(peer)':<12} {t:7.2f} {t / peer_s:6.2f} {'':>5} {m:7.0f}"
                      f"  {name}")
            for build in args.builds:
                t, m = case.median(label(build))
                ratio = t / peer_s
                call = m - baselines[label(build)]
                limit = case.buffers_mb + 100
                print(f"  {'':<28} {label(build):<12} {t:7.2f} {ratio:6.2f} {case.goal:5.1f} "
                      f"{m:7.0f} {call:8.0f} {limit:9.0f}  time "
                      f"{'met' if ratio <= case.goal else 'NOT met'}, memory "
                      f"{'met' if call <= limit else 'NOT met'}")
            if len(args.builds) > 1:
                first = case.outputs(args.builds[0])[0]
                same = all(filecmp.cmp(first, case.outputs(b)[0], shallow=False)
                           for b in args.builds[1:])
                print(f"  {'':<28} outputs of the builds byte for byte the same: "
                      f"{'yes' if same else 'NO'}")
        print(f"  call MB: peak RSS less that of a process that only imports "
              f"({', '.join(f'{k} {v:.0f} MB' for k, v in baselines.items())}); limit: the "
              "chunk buffers of the bands read (3 slots of 256 rows) + 100 MB")
    finally:
        shutil.rmtree(out, ignore_errors=True)
        if args.work_dir is None:
            shutil.rmtree(folder, ignore_errors=True)


# GDAL alone warping what vegidx warps: a warped VRT made with vegidx's
# options onto the grid of vegidx's output, translated band by band.
SAME_WARP = """
import sys
from osgeo import gdal
gdal.UseExceptions()
source, grid, output = sys.argv[1:4]
grid = gdal.Open(grid)
g = grid.GetGeoTransform()
bounds = (g[0], g[3] + grid.RasterYSize * g[5], g[0] + grid.RasterXSize * g[1], g[3])
vrt = gdal.Warp("", source, format="VRT", outputType=gdal.GDT_Float32,
                dstSRS=grid.GetProjection(), outputBounds=bounds, width=grid.RasterXSize,
                height=grid.RasterYSize, resampleAlg="bilinear", dstNodata=float("nan"),
                overviewLevel="NONE", warpOptions=["INIT_DEST=NO_DATA", "NUM_THREADS=ALL_CPUS"])
gdal.Translate(output, vrt)
"""


if __name__ == "__main__":
    main()
