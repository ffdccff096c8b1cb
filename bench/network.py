"""Network inputs: vegidx reading a red/NIR COG pair over HTTP from a local
server, side by side with other ways of reading the same bytes.

    python bench/network.py [--size 3000] [--latency 0.03] [--runs 3]

With `--latency` seconds added to every request: vegidx's GET count and
time against gdal_translate of each band (the two summed) and rasterio
reading both bands (when rasterio is installed). With no added latency:
vegidx over HTTP against vegidx on the local files. Every run is a fresh
process (GDAL keeps what it fetched for the process); times are the call's
own, medians of --runs. Prints the tables and the ratios.

Every tool runs with GDAL_DISABLE_READDIR_ON_OPEN=EMPTY_DIR, as anyone reading
COGs over HTTP sets it; vegidx sets it for itself.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

READDIR = {"GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR"}


def make_pair(directory: Path, size: int) -> tuple[Path, Path]:
    import numpy as np
    from osgeo import gdal
    gdal.UseExceptions()
    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:size, 0:size]
    smooth = (np.sin(x / 97.0) + np.cos(y / 83.0) + 2.0) * 1500.0
    paths = []
    for name, gain in (("red", 1.0), ("nir", 2.2)):
        values = (smooth * gain + rng.normal(0, 40, (size, size))).clip(1, 65535)
        memory = gdal.GetDriverByName("MEM").Create("", size, size, 1, gdal.GDT_UInt16)
        memory.SetGeoTransform((500000, 30, 0, 4000000, 0, -30))
        memory.GetRasterBand(1).WriteArray(values.astype(np.uint16))
        path = directory / f"{name}.tif"
        gdal.GetDriverByName("COG").CreateCopy(str(path), memory,
                                               options=["COMPRESS=DEFLATE", "BLOCKSIZE=512"])
        paths.append(path)
    return paths[0], paths[1]


# ------------------------------------------------------- one run, in a child --

def one_run(tool: str, red: str, nir: str, output: str) -> float:
    """The call's own time, in seconds."""
    for key, value in READDIR.items():
        os.environ.setdefault(key, value)
    if tool == "vegidx":
        from vegidx_cli.api import run_scene
        from vegidx_cli.options import Options
        start = time.perf_counter()
        run_scene(red, nir, output, 1, 1, Options(), verbose=False, warn_fallback=False)
        return time.perf_counter() - start
    if tool == "gdal_translate":
        from osgeo import gdal
        gdal.UseExceptions()
        start = time.perf_counter()
        for number, url in enumerate((red, nir)):
            gdal.Translate(f"{output}.{number}.tif", "/vsicurl/" + url, format="GTiff")
        return time.perf_counter() - start
    if tool == "rasterio":
        import rasterio
        start = time.perf_counter()
        with rasterio.Env(**READDIR):
            for url in (red, nir):
                with rasterio.open(url) as dataset:
                    dataset.read(1)
        return time.perf_counter() - start
    raise ValueError(tool)


def measure(tool: str, red: str, nir: str, output: str, server, runs: int) -> dict:
    seconds, gets, body = [], [], []
    for _ in range(runs):
        if server is not None:
            server.reset_counts()
        done = subprocess.run([sys.executable, __file__, "--one", tool, red, nir, output],
                              capture_output=True, text=True, env={**os.environ,
                                                                   "VEGIDX_DEVICE": "cpu"})
        if done.returncode != 0:
            raise RuntimeError(f"{tool} failed: {done.stderr.strip()}")
        seconds.append(json.loads(done.stdout.strip().splitlines()[-1])["seconds"])
        if server is not None:
            requests = server.requests
            gets.append(sum(1 for r in requests if r.method == "GET"))
            body.append(sum(r.body_bytes for r in requests))
    return {"seconds": statistics.median(seconds),
            "gets": statistics.median(gets) if gets else None,
            "mb": statistics.median(body) / 1e6 if body else None}


def has_rasterio() -> bool:
    try:
        import rasterio  # noqa: F401
    except ImportError:
        return False
    return True


def table(title: str, rows: list[tuple[str, dict]], reference: str) -> list[str]:
    base = dict(rows)[reference]
    lines = [title, f"  {'tool':<24}{'median s':>10}{'x vegidx':>10}{'GETs':>7}{'MB':>8}"]
    for name, result in rows:
        gets = "" if result["gets"] is None else f"{result['gets']:.0f}"
        mb = "" if result["mb"] is None else f"{result['mb']:.1f}"
        lines.append(f"  {name:<24}{result['seconds']:>10.3f}"
                     f"{result['seconds'] / base['seconds']:>10.2f}{gets:>7}{mb:>8}")
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size", type=int, default=3000)
    parser.add_argument("--latency", type=float, default=0.03)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--one", nargs=4, metavar=("TOOL", "RED", "NIR", "OUTPUT"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps({"seconds": one_run(*args.one)}))
        return

    from http_server import Server

    with tempfile.TemporaryDirectory() as scratch:
        directory = Path(scratch)
        red, nir = make_pair(directory, args.size)
        output = str(directory / "out.tif")
        lines = [f"# python bench/network.py --size {args.size} --latency {args.latency} "
                 f"--runs {args.runs}",
                 f"# {args.size} x {args.size} UInt16 DEFLATE COGs, 512-pixel tiles, "
                 f"{red.stat().st_size / 1e6:.1f} + {nir.stat().st_size / 1e6:.1f} MB; "
                 f"server on 127.0.0.1 in its own process", ""]
        with Server(directory) as server:
            urls = (server.url("red.tif"), server.url("nir.tif"))
            server.latency = args.latency
            slow = [("vegidx", measure("vegidx", *urls, output, server, args.runs)),
                    ("gdal_translate x 2", measure("gdal_translate", *urls, output, server,
                                                   args.runs))]
            if has_rasterio():
                slow.append(("rasterio read x 2", measure("rasterio", *urls, output, server,
                                                          args.runs)))
            server.latency = 0.0
            fast = [("vegidx over HTTP", measure("vegidx", *urls, output, server, args.runs)),
                    ("vegidx local", measure("vegidx", str(red), str(nir), output, None,
                                             args.runs))]
        lines += table(f"{args.latency * 1000:.0f} ms added per request", slow, "vegidx")
        lines += [""] + table("no added latency", fast, "vegidx over HTTP")
        vegidx = dict(slow)["vegidx"]
        translate = dict(slow)["gdal_translate x 2"]
        lines += ["", "Ratios:",
                  f"  GETs   vegidx / gdal_translate x 2 = "
                  f"{vegidx['gets'] / translate['gets']:.2f}",
                  f"  time   vegidx / gdal_translate x 2 = "
                  f"{vegidx['seconds'] / translate['seconds']:.2f} "
                  f"(at {args.latency * 1000:.0f} ms a request)"]
        if has_rasterio():
            rio = dict(slow)["rasterio read x 2"]
            lines.append(f"  time   vegidx / rasterio read x 2  = "
                         f"{vegidx['seconds'] / rio['seconds']:.2f}")
        http, local = dict(fast)["vegidx over HTTP"], dict(fast)["vegidx local"]
        lines.append(f"  time   vegidx over HTTP / local     = "
                     f"{http['seconds'] / local['seconds']:.2f} (no added latency)")
        print("\n".join(lines))


if __name__ == "__main__":
    main()
