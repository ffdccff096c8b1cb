"""How the `vegidx` command line is read: options between the file names, as
in GDAL's tools, and what `--quiet` leaves on the terminal."""
import os
import subprocess

import numpy as np
import pytest

from conftest import read_band, write_raster
from test_cli import VEGIDX
from test_products import earth_search_item, s2_cogs, s2_values, save_item  # noqa: F401


@pytest.fixture
def names(tmp_path, s2_cogs):  # noqa: F811
    """The inputs of every form, by placeholder: one file with four bands,
    separate red and NIR files, a second four-band scene, a STAC Item."""
    rng = np.random.default_rng(11)
    red, nir = (rng.uniform(0, 5000, (40, 30)).astype(np.float32) for _ in range(2))
    write_raster(tmp_path / "in.tif", [nir, red, red, nir])
    write_raster(tmp_path / "other.tif", [red, nir, nir, red])
    write_raster(tmp_path / "red.tif", [red])
    write_raster(tmp_path / "nir.tif", [nir, red])
    return {"in": "in.tif", "other": "other.tif", "red": "red.tif", "nir": "nir.tif",
            "item": save_item(s2_cogs, earth_search_item())}


# Each case: the command, its arguments in the order of the usage line, and
# the same arguments in another order. {out} is the output (for ndvi-batch
# the output directory); after "--" it starts with "-", so that only the
# "--" keeps it a file name.
ORDERS = [
    ("ndvi", "{in} {out} --red 3 --nir 4", "{in} --red 3 --nir 4 {out}"),
    ("ndvi", "{in} {out} --red 3 --nir 4", "--red 3 {in} --nir 4 {out}"),
    ("ndvi", "{in} {out} --red 3 --nir 4", "--red 3 --nir 4 {in} {out}"),
    ("ndvi", "{in} {out} --red 3 --nir 4", "{in} --nir=4 {out} --red 3"),
    ("ndvi", "{in} {out} --red 3 --nir 4", "{in} --red 3 --nir 4 -- {out}"),
    ("ndvi", "{in} {out} --red 3 --nir 4 --type Int16 --chunk-size 7",
     "--type Int16 {in} --chunk-size 7 --red 3 {out} --nir 4"),
    ("ndvi", "{red} {nir} {out} --nir 2", "{red} --nir 2 {nir} {out}"),
    ("ndvi", "{red} {nir} {out} --nir 2", "{red} {nir} --nir 2 {out}"),
    ("ndvi", "{red} {nir} {out} --nir 2", "--nir 2 {red} -- {nir} {out}"),
    ("ndvi", "{item} {out} --type Int16 --mask-dilate 1",
     "{item} --mask-dilate 1 --type Int16 {out}"),
    ("ndvi-batch", "{in} {other} --out-dir {out} --red 3 --nir 4 --workers 1",
     "{in} --out-dir {out} {other} --red 3 --nir 4 --workers 1"),
    ("ndvi-batch", "{in} {other} --out-dir {out} --red 3 --nir 4 --workers 1",
     "--red 3 {in} --workers 1 --nir 4 {other} --out-dir {out}"),
    ("info", "{item} --json --scale 0.0002 --mask-dilate 1",
     "--json {item} --scale 0.0002 --mask-dilate 1"),
    ("info", "{item} --json --scale 0.0002 --mask-dilate 1",
     "--scale 0.0002 --json --mask-dilate 1 {item}"),
    ("info", "{item} --mask-classes 3,8", "--mask-classes 3,8 -- {item}"),
]


def outcome(tmp_path, command, arguments, names, label):
    """What one run gives: the output's pixels, the batch's outputs' pixels
    by name, or what `info` prints."""
    out = f"-{label}.tif" if "--" in arguments.split() else f"{label}.tif"
    if command == "ndvi-batch":
        out = label
    arguments = [part.format(**names, out=out) for part in arguments.split()]
    result = subprocess.run([VEGIDX, command, *arguments], capture_output=True, text=True,
                            cwd=tmp_path, env={**os.environ, "VEGIDX_DEVICE": "cpu"},
                            timeout=120)
    assert (result.returncode, result.stderr) == (0, ""), (arguments, result.stderr)
    if command == "info":
        return result.stdout
    if command == "ndvi-batch":
        return {path.name: read_band(path) for path in sorted((tmp_path / out).iterdir())}
    return {"": read_band(tmp_path / out)}


@pytest.mark.parametrize("command, canonical, mixed", ORDERS)
def test_options_between_the_file_names(tmp_path, names, command, canonical, mixed):
    expected = outcome(tmp_path, command, canonical, names, "canonical")
    got = outcome(tmp_path, command, mixed, names, "mixed")
    if command == "info":
        assert got == expected and expected.strip()
        return
    assert got.keys() == expected.keys() and expected
    for name, pixels in expected.items():
        assert got[name].dtype == pixels.dtype and got[name].tobytes() == pixels.tobytes(), name
        assert not np.isnan(pixels).all()


# A usage error in another order is the same one line and exit status as in
# the order of the usage line.
@pytest.mark.parametrize("canonical, mixed", [
    ("ndvi a.tif b.tif --red 3", "ndvi a.tif --red 3 b.tif"),
    ("ndvi a.tif b.tif c.tif d.tif --red 3 --nir 4",
     "ndvi a.tif --red 3 b.tif c.tif --nir 4 d.tif"),
    ("ndvi a.tif b.tif --red 3 --nir 4 --colour", "ndvi --colour a.tif b.tif --red 3 --nir 4"),
    ("ndvi a.tif b.tif --red x", "ndvi --red x a.tif b.tif"),
    ("ndvi-batch a.tif b.tif --red 1", "ndvi-batch a.tif --red 1 b.tif"),
    ("ndvi-batch a.tif --out-dir o --pairs list.txt",
     "ndvi-batch --pairs list.txt a.tif --out-dir o"),
    ("info a.json b.json --json", "info a.json --json b.json"),
    ("info", "info --json"),
])
def test_usage_errors_in_any_order(tmp_path, canonical, mixed):
    expected, got = (subprocess.run([VEGIDX, *arguments.split()], capture_output=True,
                                    text=True, cwd=tmp_path, timeout=120)
                     for arguments in (canonical, mixed))
    assert expected.returncode == 2 and expected.stderr.count("\n") == 1, expected.stderr
    assert (got.returncode, got.stdout, got.stderr) == (2, "", expected.stderr)


def all_nan(tmp_path):
    return write_raster(tmp_path / "nan.tif", [np.full((40, 30), np.nan, np.float32)] * 2)


# On the CPU for want of a usable CUDA device, --quiet leaves out the
# warning saying so; a warning about the data still prints, and alone.
@pytest.mark.usefixtures("no_cuda_device")
@pytest.mark.parametrize("arguments, stdout, stderr", [
    ("{in} out.tif --red 3 --nir 4 --quiet", "", []),
    ("--quiet {red} {nir} out.tif --preview look.png", "", []),
    ("{item} out.tif --quiet", "", []),
    ("{in} out.tif --red 3 --nir 4", "Writing NDVI to disk...",
     ["vegidx: warning: vegidx runs on the CPU: CUDA is not used because "]),
    ("{nan} out.tif --red 1 --nir 2 --quiet", "",
     ["vegidx: warning: the output 'out.tif' is all NaN: "]),
    ("{nan} out.tif --red 1 --nir 2", "Writing NDVI to disk...",
     ["vegidx: warning: vegidx runs on the CPU",
      "vegidx: warning: the output 'out.tif' is all NaN: "]),
])
def test_quiet_leaves_out_the_cpu_fallback_warning(tmp_path, names, arguments, stdout, stderr):
    names = {**names, "nan": all_nan(tmp_path)}
    arguments = [part.format(**names) for part in arguments.split()]
    result = subprocess.run([VEGIDX, "ndvi", *arguments], capture_output=True, text=True,
                            cwd=tmp_path, timeout=120,
                            env={**os.environ, "VEGIDX_DEVICE": "auto"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(stdout) and bool(result.stdout) == bool(stdout)
    lines = result.stderr.splitlines()
    assert len(lines) == len(stderr) and all(
        sum(line.startswith(start) for line in lines) == 1 for start in stderr), result.stderr
    assert (tmp_path / "out.tif").exists()


@pytest.mark.parametrize("arguments, listed", [
    ("ndvi --help", "--preview PNG"),
    ("ndvi in.tif --red 3 --help out.tif", "--preview PNG"),
    ("ndvi-batch --help", "--out-dir DIR"),
    ("ndvi-batch a.tif --out-dir o --help b.tif", "--out-dir DIR"),
    ("info --help", "--json"),
    ("info item.json -h", "--json"),
])
def test_help_of_each_command(tmp_path, arguments, listed):
    result = subprocess.run([VEGIDX, *arguments.split()], capture_output=True, text=True,
                            cwd=tmp_path, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    command = arguments.split()[0]
    assert result.stdout.startswith(f"usage: vegidx {command} ")
    assert listed in result.stdout and "positional arguments:" in result.stdout
    assert not os.listdir(tmp_path)
