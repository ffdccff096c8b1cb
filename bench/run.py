"""Times vegidx against the tools users pick today, side by side, on the same
files, and checks that their outputs agree.

    python bench/run.py [--size 10980] [--runs 5] [--layouts ...] [--tools ...] [--tall]

Per layout it prints each tool's median wall time over --runs runs (the whole
process), its ratio to vegidx (above 1: slower than vegidx), for vegidx and
the floors (sequential, and overlapped) also the time from opening the input
to closing the output ("work s"), the peak RSS, and how its output compares
with vegidx's. Outputs go to a tmpfs (/dev/shm) where there is one, so that
disk write-back does not blur the timings.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from osgeo import gdal

import scenes
from programs import build_program, warm

gdal.UseExceptions()
gdal.SetCacheMax(64 << 20)   # this process only compares outputs

HERE = os.path.dirname(os.path.abspath(__file__))
RED, NIR = 3, 4
GDAL_CALC_EXPRESSION = ("((B.astype(float32)-A.astype(float32)).astype(float64)"
                        "/((B.astype(float32)+A.astype(float32)).astype(float64)+1e-6))"
                        ".astype(float32)")
TOOLS = ("vegidx", "floor", "overlapped", "gdal_calc", "rasterio", "otb")
FLOORS = ("floor", "overlapped")


def build_floor(work_dir):
    return build_program(work_dir, "floor")


def rasterio_python(work_dir):
    """A separate venv for rasterio: its wheel carries its own GDAL."""
    venv = os.path.join(work_dir, "rasterio-venv")
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        # Made under another name and moved in place once complete.
        partial = venv + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        subprocess.run([sys.executable, "-m", "venv", partial], check=True)
        subprocess.run([os.path.join(partial, "bin", "python"), "-m", "pip", "install", "-q",
                        "--disable-pip-version-check", "rasterio", "numpy"], check=True)
        os.rename(partial, venv)
    return python


def commands(tool, source, output, work_dir):
    if tool == "vegidx":
        return [sys.executable, os.path.join(HERE, "vegidx_call.py"), source, output,
                str(RED), str(NIR)]
    if tool == "floor":
        return [build_floor(work_dir), source, output, str(RED), str(NIR)]
    if tool == "overlapped":
        return [build_floor(work_dir), source, output, str(RED), str(NIR), "overlapped"]
    if tool == "gdal_calc":
        return [shutil.which("gdal_calc.py"), "-A", source, f"--A_band={RED}", "-B", source,
                f"--B_band={NIR}", f"--outfile={output}", "--type=Float32", "--overwrite",
                "--quiet", "--hideNoData", f"--calc={GDAL_CALC_EXPRESSION}"]
    if tool == "rasterio":
        return [rasterio_python(work_dir), os.path.join(HERE, "rasterio_ndvi.py"), source,
                output, str(RED), str(NIR)]
    if tool == "otb":
        return ["otbcli_RadiometricIndices", "-in", source, "-out", output, "float",
                "-channels.red", str(RED), "-channels.nir", str(NIR), "-list",
                "Vegetation:NDVI"]
    raise ValueError(tool)


def missing(tool):
    """Why a peer cannot run here, or None."""
    if tool == "gdal_calc" and shutil.which("gdal_calc.py") is None:
        return "gdal_calc.py not found (Debian: python3-gdal)"
    if tool == "otb" and shutil.which("otbcli_RadiometricIndices") is None:
        return "not installed (Debian: otb-bin)"
    return None


def run_once(command):
    """Wall seconds, peak RSS in kB, and stderr of one run. GNU time reports
    the peak: a child forked from this (large) process would otherwise count
    the parent's pages in its own peak."""
    environment = dict(os.environ, VEGIDX_DEVICE="cpu")
    with tempfile.NamedTemporaryFile(mode="r") as peak, \
            tempfile.TemporaryFile(mode="w+") as errors:
        wrapper = ["/usr/bin/time", "-o", peak.name, "-f", "%M"] if os.path.exists(
            "/usr/bin/time") else []
        start = time.perf_counter()
        child = subprocess.Popen(wrapper + command, stdout=subprocess.DEVNULL, stderr=errors,
                                 env=environment)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
        errors.seek(0)
        text = errors.read()
        peak_kb = int(peak.read().split()[-1]) if wrapper else usage.ru_maxrss
    if status != 0:
        raise RuntimeError(f"{command[0]} failed ({status}): {text[-2000:]}")
    return seconds, peak_kb, text


def compare(reference, other):
    """'bit-exact', or the largest absolute difference."""
    first, second = gdal.Open(reference), gdal.Open(other)
    a_band, b_band = first.GetRasterBand(1), second.GetRasterBand(1)
    differing, largest = 0, 0.0
    for top in range(0, first.RasterYSize, 1024):
        rows = min(1024, first.RasterYSize - top)
        a = a_band.ReadAsArray(0, top, first.RasterXSize, rows)
        b = b_band.ReadAsArray(0, top, first.RasterXSize, rows).astype(np.float32)
        differing += int(np.count_nonzero(a.view(np.uint32) != b.view(np.uint32)))
        with np.errstate(invalid="ignore"):
            largest = max(largest, float(np.nanmax(np.abs(a - b))))
    return "bit-exact" if differing == 0 else f"max |diff| {largest:.1e}"


def bench_layout(layout, source, tools, runs, work_dir, out_dir):
    """Runs the tools in turn, `runs` rounds, so that drift in the machine's
    speed touches every tool alike."""
    results, commands_of, samples = {}, {}, {}
    for tool in tools:
        reason = missing(tool)
        if reason:
            results[tool] = {"skipped": reason}
            continue
        output = os.path.join(out_dir, f"{layout}-{tool}.tif")
        try:
            commands_of[tool] = (commands(tool, source, output, work_dir), output)
        except (OSError, subprocess.CalledProcessError) as error:
            # A peer that cannot be set up here (no network for rasterio, say).
            results[tool] = {"skipped": f"cannot be set up: {error}"}
            continue
        samples[tool] = {"times": [], "work": [], "peaks": [], "growth": []}
    for _ in range(runs):
        for tool, (command, output) in commands_of.items():
            # Every tool starts without an output: vegidx replaces one only
            # once its own is complete, and would otherwise hold both in the
            # tmpfs, which on a tall scene makes the VM reclaim the input.
            if os.path.exists(output):
                os.remove(output)
            warm(source)
            seconds, peak_kb, text = run_once(command)
            fields = dict(item.split("=", 1) for item in text.split() if "=" in item)
            sample = samples[tool]
            sample["times"].append(seconds)
            sample["peaks"].append(peak_kb)
            if "work_s" in fields:
                sample["work"].append(float(fields["work_s"]))
            if "rss_before_kb" in fields:
                sample["growth"].append(int(fields["peak_kb"]) - int(fields["rss_before_kb"]))
    for tool, (_, output) in commands_of.items():
        sample = samples[tool]
        results[tool] = {"median": statistics.median(sample["times"]),
                         "peak_mb": max(sample["peaks"]) / 1024, "output": output}
        if sample["work"]:
            results[tool]["work"] = statistics.median(sample["work"])
        if sample["growth"]:
            results[tool]["call_mb"] = max(sample["growth"]) / 1024
    reference = results.get("vegidx", {}).get("output")
    for tool, result in results.items():
        if "output" in result and reference and tool not in ("vegidx", *FLOORS):
            result["agreement"] = compare(reference, result["output"])
    for result in results.values():
        if "output" in result:
            os.remove(result["output"])
    return results


def print_table(layout, results, width, height):
    base = results.get("vegidx", {}).get("median")
    print(f"\n{layout} ({width} x {height}, 4 x UInt16)")
    print(f"  {'tool':10} {'median s':>9} {'x vegidx':>9} {'work s':>7} {'peak RSS MB':>12}  "
          f"output")
    for tool, result in results.items():
        if "skipped" in result:
            print(f"  {tool:10} skipped: {result['skipped']}")
            continue
        ratio = f"{result['median'] / base:.2f}" if base else "-"
        agreement = result.get("agreement", "(reference)" if tool == "vegidx" else "(no NDVI)")
        if "call_mb" in result:
            agreement += f"; the call itself: +{result['call_mb']:.0f} MB"
        work = f"{result['work']:.2f}" if "work" in result else "-"
        print(f"  {tool:10} {result['median']:9.2f} {ratio:>9} {work:>7} "
              f"{result['peak_mb']:12.0f}  {agreement}")


def print_targets(layout, results):
    """vegidx against the sequential floor (threaded decoding on compressed
    layouts) and against the overlapped floor: the call's time against the
    floor's whole process (the measure the targets are set in), open to close
    on both sides, and whole processes on both sides."""
    vegidx = results.get("vegidx", {})
    for floor, goal in (("floor", 0.8), ("overlapped", 1.1)):
        other = results.get(floor, {})
        if "median" in vegidx and "median" in other:
            process = vegidx["median"] / other["median"]
            work = vegidx["work"] / other["work"]
            call = vegidx["work"] / other["median"]
            print(f"  {layout:17} vegidx / {floor:10} = {call:.2f} call against process "
                  f"({'met' if call <= goal else 'missed'}: <= {goal}); "
                  f"{work:.2f} open to close; {process:.2f} whole processes")


def chunk_buffers_mb(width, chunk_size=256):
    """What the overlapped chunk loop holds: two chunks' red, NIR and result
    buffers, six chunk buffers in all."""
    return 6 * chunk_size * width * 4 / 2**20


def print_memory(layout, results, budget):
    """vegidx's call memory against the budget of 6 chunk buffers + 100 MB."""
    if "call_mb" in results.get("vegidx", {}):
        grown = results["vegidx"]["call_mb"]
        print(f"  {layout:17} call memory +{grown:.0f} MB "
              f"({'met' if grown <= budget else 'missed'}: <= {budget:.0f} MB "
              f"= 6 chunk buffers + 100 MB)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=10980, help="scene width and height")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--layouts", nargs="+", default=list(scenes.LAYOUTS),
                        choices=list(scenes.LAYOUTS))
    parser.add_argument("--tools", nargs="+", default=list(TOOLS), choices=TOOLS)
    parser.add_argument("--work-dir", default="build/bench", help="scenes and helpers")
    parser.add_argument("--tall", action="store_true",
                        help="also measure memory on a scene 4 times as tall (striped)")
    args = parser.parse_args()

    os.makedirs(args.work_dir, exist_ok=True)
    out_dir = tempfile.mkdtemp(prefix="vegidx-bench-",
                               dir="/dev/shm" if os.path.isdir("/dev/shm") else args.work_dir)
    try:
        paths = scenes.make_scenes(args.work_dir, args.size, args.size, args.layouts)
        summary = {}
        for layout in args.layouts:
            results = bench_layout(layout, paths[layout], args.tools, args.runs,
                                   args.work_dir, out_dir)
            print_table(layout, results, args.size, args.size)
            summary[layout] = results
        budget = chunk_buffers_mb(args.size) + 100
        print("\nTargets (one run of this machine; ratios of medians):")
        for layout, results in summary.items():
            print_targets(layout, results)
        first = summary.get(args.layouts[0], {})
        for peer, goal in (("gdal_calc", 8), ("rasterio", 4)):
            if "median" in first.get(peer, {}) and "median" in first.get("vegidx", {}):
                ratio = first[peer]["median"] / first["vegidx"]["median"]
                print(f"  {args.layouts[0]:17} {peer} / vegidx = {ratio:.1f} "
                      f"({'met' if ratio >= goal else 'missed'}: >= {goal})")
        for layout, results in summary.items():
            print_memory(layout, results, budget)
        if args.tall:
            tall = scenes.make_scenes(args.work_dir, args.size, 4 * args.size, ["striped"])
            tools = [tool for tool in ("vegidx", *FLOORS) if tool in args.tools]
            results = bench_layout("striped", tall["striped"], tools, min(args.runs, 3),
                                   args.work_dir, out_dir)
            print_table("striped, 4 x taller", results, args.size, 4 * args.size)
            print_targets("striped, 4 x taller", results)
            print_memory("striped, 4 x taller", results, budget)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
