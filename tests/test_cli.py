"""The `vegidx` command line and the quick-look preview."""
import importlib.metadata
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal, osr

from conftest import HEADER, PROGRESS, assert_bits_equal, read_band, reference_ndvi, write_raster

VEGIDX = os.path.join(os.path.dirname(sys.executable), "vegidx")


def run_cli(*arguments, env=None):
    environment = {**os.environ, "VEGIDX_DEVICE": "cpu", **(env or {})}
    return subprocess.run([VEGIDX, *map(str, arguments)], capture_output=True, text=True,
                          env=environment, timeout=120)


@pytest.fixture
def scene(tmp_path):
    rng = np.random.default_rng(6)
    red, nir = (rng.uniform(0, 5000, (40, 30)).astype(np.float32) for _ in range(2))
    return write_raster(tmp_path / "in.tif", [red, red, red, nir],
                        geotransform=(0, 10, 0, 0, 0, -10)), red, nir


def test_ndvi_command(tmp_path, scene):
    source, red, nir = scene
    result = run_cli("ndvi", source, tmp_path / "out.tif", "--red", 3, "--nir", 4,
                     "--chunk-size", 7)
    assert result.returncode == 0, result.stderr
    assert result.stdout == HEADER + PROGRESS
    assert result.stderr == ""
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(red, nir))


def test_quiet_and_device(tmp_path, scene):
    source, _, _ = scene
    result = run_cli("ndvi", source, tmp_path / "out.tif", "--red", 3, "--nir", 4, "--quiet",
                     "--device", "cpu", env={"VEGIDX_DEVICE": "bogus"})
    # --quiet prints nothing at all on success, not even the header line.
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize("arguments, message", [
    ((), "the following arguments are required: COMMAND"),
    (("ndvi", "a.tif", "b.tif", "--nir", "4"), "the following arguments are required: --red"),
    (("ndvi", "a.tif", "b.tif", "--red", "x", "--nir", "4"), "not a band number: 'x'"),
    (("ndvi", "a.tif", "b.tif", "--red", "3", "--nir", "4", "--device", "gpu"),
     "invalid choice: 'gpu'"),
    (("ndvi", "a.tif", "b.tif", "--red", "3", "--nir", "4", "--chunk-size", "0"),
     "--chunk-size must be at least 1"),
    (("ndvi", "a.tif", "b.tif", "--red", "3", "--nir", "4", "--colour"),
     "unrecognized arguments: --colour"),
    (("frobnicate",), "invalid choice: 'frobnicate'"),
    (("ndvi-batch", "a.tif", "--out-dir", "o", "--red", "3", "--nir", "4", "--workers", "0"),
     "--workers must be at least 1"),
    (("ndvi", "a.tif"), "INPUT OUTPUT or RED_FILE NIR_FILE OUTPUT, not 1 file name"),
    (("ndvi", "a.tif", "b.tif", "c.tif", "d.tif"), "not 4 file names"),
    (("ndvi", "a.tif", "b.tif", "--red", "3"), "the following arguments are required: --nir"),
    (("ndvi", "r.tif", "n.tif", "o.tif", "--scale", "x"), "not a number: 'x'"),
    (("ndvi", "r.tif", "n.tif", "o.tif", "--offset", "nan"), "not a finite number: 'nan'"),
    (("ndvi", "r.tif", "n.tif", "o.tif", "--band-scale-offset", "--scale", "2"),
     "--band-scale-offset cannot be combined with --scale or --offset"),
    (("ndvi", "r.tif", "n.tif", "o.tif", "--co", "COMPRESS"),
     "not of the form KEY=VALUE: 'COMPRESS'"),
    (("ndvi", "r.tif", "n.tif", "o.tif", "--format", "PNG"), "invalid choice: 'PNG'"),
    (("ndvi", "r.tif", "n.tif", "o.tif", "--type", "Byte"), "invalid choice: 'Byte'"),
    (("ndvi", "r.tif", "n.tif", "o.tif", "--threads", "0"), "--threads must be at least 1"),
    (("ndvi-batch", "--out-dir", "o"), "no scenes: give INPUT files or --pairs LIST"),
    (("ndvi-batch", "a.tif", "--out-dir", "o", "--pairs", "list.txt"),
     "give INPUT files or --pairs LIST, not both"),
    (("ndvi-batch", "a.tif", "--out-dir", "o"), "INPUT files need --red and --nir"),
    (("ndvi-batch", "--pairs", "/nonexistent/list.txt", "--out-dir", "o"),
     "cannot read --pairs /nonexistent/list.txt: No such file or directory"),
])
def test_usage_errors_exit_2_with_one_line(arguments, message):
    result = run_cli(*arguments)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith("vegidx: "), result.stderr
    assert result.stderr.count("\n") == 1 and message in result.stderr, result.stderr


@pytest.mark.parametrize("arguments", [(), ("ndvi",), ("ndvi-batch",)])
def test_help_on_every_level(arguments):
    result = run_cli(*arguments, "--help")
    assert result.returncode == 0
    assert result.stdout.startswith("usage: vegidx")


def test_version():
    result = run_cli("--version")
    assert (result.returncode, result.stdout.strip()) == (0, "vegidx 0.1.0")


@pytest.mark.parametrize("make_arguments, message", [
    (lambda d, s: (d / "missing.tif", d / "out.tif", "--red", 3, "--nir", 4),
     "vegidx: error: cannot open input raster"),
    (lambda d, s: (s, d / "no" / "out.tif", "--red", 3, "--nir", 4),
     "vegidx: error: cannot create output"),
])
def test_processing_errors_exit_1_without_traceback(tmp_path, scene, make_arguments, message):
    result = run_cli("ndvi", *make_arguments(tmp_path, scene[0]))
    assert result.returncode == 1
    assert result.stderr.startswith(message) and result.stderr.count("\n") == 1, result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.usefixtures("no_cuda_device")
def test_fallback_warning_is_one_line(tmp_path, scene):
    result = run_cli("ndvi", scene[0], tmp_path / "out.tif", "--red", 3, "--nir", 4,
                     "--device", "auto")
    assert result.returncode == 0
    assert result.stderr.startswith("vegidx: warning: vegidx runs on the CPU")
    assert result.stderr.count("\n") == 1


@pytest.mark.usefixtures("no_cuda_device")
def test_forced_cuda_without_a_device_exits_1(tmp_path, scene):
    result = run_cli("ndvi", scene[0], tmp_path / "out.tif", "--red", 3, "--nir", 4,
                     "--device", "cuda")
    assert result.returncode == 1
    assert "CUDA cannot be used" in result.stderr
    assert not os.path.exists(tmp_path / "out.tif")


def read_rgba(path):
    dataset = gdal.Open(str(path))
    assert dataset.GetDriver().ShortName == "PNG"
    return np.stack([dataset.GetRasterBand(i).ReadAsArray() for i in range(1, 5)], axis=-1)


def test_preview_colours_and_size(tmp_path):
    # 1500 x 600 pixels: water (NDVI -1) on the left, bare soil (0) in the
    # middle, dense vegetation (~0.9) on the right, a NaN square in the corner.
    height, width = 600, 1500
    red = np.full((height, width), 1000.0, np.float32)
    nir = np.full((height, width), 1000.0, np.float32)
    red[:, :500], nir[:, :500] = 1000.0, 0.0
    red[:, 1000:], nir[:, 1000:] = 300.0, 5700.0
    red[:100, 1400:] = np.nan
    source = write_raster(tmp_path / "in.tif", [red, nir])
    result = run_cli("ndvi", source, tmp_path / "out.tif", "--red", 1, "--nir", 2, "--preview",
                     tmp_path / "look.png")
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("Preview written to %s (1024 x 410)\n" % (tmp_path / "look.png"))
    rgba = read_rgba(tmp_path / "look.png")
    assert rgba.shape == (410, 1024, 4)
    vegetation, soil, water = rgba[300, 900], rgba[300, 512], rgba[300, 100]
    assert vegetation[1] > vegetation[0] and vegetation[1] > vegetation[2]   # green
    assert vegetation[3] == 255
    assert soil[0] > 200 and soil[1] > 200 and soil[2] < 100                 # yellow
    assert water[0] > water[1] > water[2]                                     # brown
    assert rgba[20, 1010, 3] == 0                                             # NaN: transparent
    assert not os.path.exists(str(tmp_path / "look.png") + ".aux.xml")


def test_preview_is_not_enlarged(tmp_path, scene):
    result = run_cli("ndvi", scene[0], tmp_path / "out.tif", "--red", 3, "--nir", 4, "--quiet",
                     "--preview", tmp_path / "look.png")
    assert result.returncode == 0, result.stderr
    assert read_rgba(tmp_path / "look.png").shape == (40, 30, 4)


def test_preview_paths_that_look_like_options(tmp_path, scene):
    # Run from tmp_path with names that begin with "-": they stay file names.
    result = subprocess.run(
        [VEGIDX, "ndvi", "--red", "3", "--nir", "4", "--quiet", "--preview=-look.png", "--",
         scene[0], "-out.tif"],
        capture_output=True, text=True, cwd=tmp_path, timeout=120,
        env={**os.environ, "VEGIDX_DEVICE": "cpu"})
    assert result.returncode == 0, result.stderr
    assert read_rgba(tmp_path / "-look.png").shape == (40, 30, 4)


def test_version_from_the_source_tree(tmp_path):
    # No installed metadata, no site-packages: the version comes from the
    # package itself, as in a build tree or an editable install.
    source = pathlib.Path(__file__).resolve().parent.parent / "src" / "cli"
    result = subprocess.run([sys.executable, "-S", "-m", "vegidx_cli", "--version"],
                            capture_output=True, text=True, cwd=tmp_path, timeout=60,
                            env={**os.environ, "PYTHONPATH": str(source)})
    assert (result.returncode, result.stdout.strip()) == (0, "vegidx 0.1.0"), result.stderr
    assert run_cli("--version").stdout.strip() == f"vegidx {importlib.metadata.version('vegidx')}"


@pytest.mark.parametrize("change, what", [
    ({"width": 31}, "size: 30x40 and 31x40"),
    ({"height": 41}, "size: 30x40 and 30x41"),
    ({"geotransform": (5, 10, 0, 0, 0, -10)}, "geotransform"),
    ({"projection": "EPSG:32633"}, "coordinate reference system"),
])
def test_two_files_on_different_grids_exit_2(tmp_path, change, what):
    def band(name, width=30, height=40, geotransform=(0, 10, 0, 0, 0, -10), projection=None):
        srs = None
        if projection is not None:
            reference = osr.SpatialReference()
            reference.SetFromUserInput(projection)
            srs = reference.ExportToWkt()
        return write_raster(tmp_path / name, [np.ones((height, width), np.float32)],
                            geotransform=geotransform, projection=srs)

    red = band("red.tif", projection="EPSG:32632")
    nir = band("nir.tif", **{"projection": "EPSG:32632", **change})
    result = run_cli("ndvi", red, nir, tmp_path / "out.tif")
    assert result.returncode == 2, result.stderr
    assert result.stderr.startswith("vegidx: error: ") and result.stderr.count("\n") == 1
    assert what in result.stderr.lower()
    assert sorted(os.listdir(tmp_path)) == ["nir.tif", "red.tif"]


def _link(kind):
    def make(tmp_path, target):
        link = tmp_path / f"{kind}-link.png"
        (os.symlink if kind == "soft" else os.link)(target, link)
        return link
    return make


@pytest.mark.parametrize("preview", [
    lambda d, source, nir: source,                                     # the input itself
    lambda d, source, nir: d / "out.tif",                              # the output
    lambda d, source, nir: d / "sub" / ".." / "out.tif",               # the output, spelt longer
    lambda d, source, nir: os.path.relpath(d / "out.tif"),             # the output, relative
    lambda d, source, nir: _link("soft")(d, source),                   # a symlink to the input
    lambda d, source, nir: _link("hard")(d, source),                   # a hard link to the input
    lambda d, source, nir: _link("soft")(d, d / "out.tif"),            # a link to the future output
    lambda d, source, nir: nir,                                        # the NIR file
], ids=["input", "output", "output-dotdot", "output-relative", "symlink-input",
        "hardlink-input", "symlink-output", "nir-file"])
def test_preview_naming_an_input_or_the_output_exits_2(tmp_path, scene, preview):
    source, _, _ = scene
    (tmp_path / "sub").mkdir()
    nir = write_raster(tmp_path / "nir.tif", [np.ones((40, 30), np.float32)],
                       geotransform=(0, 10, 0, 0, 0, -10))
    target = preview(tmp_path, source, nir)
    before = {name: (tmp_path / name).read_bytes() for name in ("in.tif", "nir.tif")}
    listing = sorted(os.listdir(tmp_path))
    result = run_cli("ndvi", source, nir, tmp_path / "out.tif", "--red", 3, "--preview", target)
    assert result.returncode == 2
    assert result.stderr.startswith("vegidx: --preview ") and result.stderr.count("\n") == 1
    assert "would overwrite" in result.stderr
    assert result.stdout == ""
    assert sorted(os.listdir(tmp_path)) == listing
    assert {name: (tmp_path / name).read_bytes() for name in before} == before


def test_names_that_are_not_utf8(tmp_path, scene):
    _, red, nir = scene
    folder = os.fsencode(tmp_path)
    source = folder + b"/sc\xe8ne.tif"
    os.rename(scene[0], source)
    output, preview = folder + b"/\xff\xfe.tif", folder + b"/look\x80.png"
    result = subprocess.run([os.fsencode(VEGIDX), b"ndvi", source, output, b"--red", b"3",
                             b"--nir", b"4", b"--preview", preview], capture_output=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(b"Preview written to " + preview + b" (30 x 40)\n")
    # GDAL's Python bindings take only valid names: read through hard links.
    os.link(output, tmp_path / "output.tif")
    os.link(preview, tmp_path / "preview.png")
    assert_bits_equal(read_band(tmp_path / "output.tif"), reference_ndvi(red, nir))
    assert read_rgba(tmp_path / "preview.png").shape == (40, 30, 4)

    missing = folder + b"/gone\xff.tif"
    result = subprocess.run([os.fsencode(VEGIDX), b"ndvi", missing, source, output],
                            capture_output=True, timeout=120)
    assert result.returncode == 1
    assert result.stderr.startswith(b"vegidx: error: ") and result.stderr.count(b"\n") == 1


@pytest.fixture
def slow_scene(tmp_path):
    """A scene that takes a while to compute but little disk: constant
    values, DEFLATE-compressed, read in one-row chunks."""
    size = 4000
    values = np.full((size, size), 1000.0, np.float32)
    return write_raster(tmp_path / "big.tif", [values, values + 500],
                        options=["COMPRESS=DEFLATE", "TILED=YES"])


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_a_signal_stops_cleanly_with_128_plus_its_number(tmp_path, slow_scene, signum):
    output = tmp_path / "out" / "ndvi.tif"
    output.parent.mkdir()
    process = subprocess.Popen(
        [VEGIDX, "ndvi", slow_scene, output, "--red", "1", "--nir", "2", "--chunk-size", "1",
         "--co", "COMPRESS=DEFLATE"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, "VEGIDX_DEVICE": "cpu"})
    try:
        assert process.stdout.read(len(HEADER)) == HEADER.encode()
        process.send_signal(signum)
        _, error = process.communicate(timeout=120)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 128 + signum, error
    assert error.decode().startswith("vegidx: ") and error.count(b"\n") == 1, error
    assert os.listdir(output.parent) == []


def test_preview_needs_no_gdal_tools(tmp_path, scene):
    bin_dir = os.path.dirname(VEGIDX)
    assert shutil.which("gdal_translate", path=bin_dir) is None
    result = run_cli("ndvi", scene[0], tmp_path / "out.tif", "--red", 3, "--nir", 4, "--quiet",
                     "--preview", tmp_path / "look.png", env={"PATH": bin_dir})
    assert (result.returncode, result.stderr) == (0, "")
    assert read_rgba(tmp_path / "look.png").shape == (40, 30, 4)


def test_a_band_outside_the_file_exits_2(tmp_path, scene):
    result = run_cli("ndvi", scene[0], tmp_path / "out.tif", "--red", 9, "--nir", 4)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == ("vegidx: error: red_band_index 9 is out of range: "
                             f"'{scene[0]}' has 4 bands, numbered from 1\n")


@pytest.fixture
def unreadable_scene(tmp_path):
    """A GeoTIFF that opens but whose first read fails: its pixels are cut
    off."""
    path = write_raster(tmp_path / "cut.tif", [np.ones((64, 64), np.float32)] * 2)
    data = pathlib.Path(path).read_bytes()
    pathlib.Path(path).write_bytes(data[:len(data) // 4])
    return path


@pytest.mark.parametrize("options, reason", [
    (("--type", "Int16", "--co", "COMPRESS=DEFLATE", "--co", "PREDICTOR=3"),
     "PREDICTOR=3 is only supported"),
    (("--type", "Int16", "--co", "PREDICTOR=3"), "PREDICTOR"),
    (("--format", "COG", "--type", "Int16", "--co", "PREDICTOR=FLOATING_POINT"), "PREDICTOR"),
    (("--co", "COMPRESS=SQUEEZE"), "SQUEEZE"),
    (("--format", "COG", "--co", "COMPRESS=SQUEEZE"), "SQUEEZE"),
    # GDAL 3.6 names the value, later ones say why.
    (("--format", "COG", "--co", "BLOCKSIZE=200"), "200|multiple of 16"),
    (("--co", "TILED=YES", "--co", "BLOCKXSIZE=100"), "100|multiple of 16"),
    (("--co", "SHININESS=HIGH"), "SHININESS"),
])
def test_creation_options_are_checked_before_any_pixel_is_read(tmp_path, unreadable_scene,
                                                               options, reason):
    output = tmp_path / "out" / "ndvi.tif"
    output.parent.mkdir()
    result = run_cli("ndvi", unreadable_scene, output, "--red", 1, "--nir", 2, *options)
    assert (result.returncode, result.stdout) == (2, ""), result.stderr
    assert result.stderr.startswith(f"vegidx: error: creation options for '{output}' refused "
                                    "by GDAL's ")
    assert re.search(reason, result.stderr) and result.stderr.count("\n") == 1, result.stderr
    for hidden in ("/proc/self/fd", ".vegidx-", "/vsimem/"):
        assert hidden not in result.stderr
    assert os.listdir(output.parent) == []


def test_an_error_after_progress_starts_on_a_line_of_its_own(tmp_path, unreadable_scene):
    # Both streams into one file, as in a log.
    log = tmp_path / "log.txt"
    with open(log, "wb") as handle:
        result = subprocess.run([VEGIDX, "ndvi", unreadable_scene, tmp_path / "out.tif", "--red",
                                 "1", "--nir", "2"], stdout=handle, stderr=subprocess.STDOUT,
                                env={**os.environ, "VEGIDX_DEVICE": "cpu"}, timeout=120)
    assert result.returncode == 1
    lines = log.read_text().splitlines()
    assert lines[:2] == [HEADER.strip(), "0"], lines
    assert lines[2].startswith("vegidx: error: failed to read rows") and len(lines) == 3


def test_tilde_in_paths_no_shell_expands(tmp_path, scene):
    source, red, nir = scene
    home = tmp_path / "home"
    (home / "scenes").mkdir(parents=True)
    shutil.copy(source, home / "scenes" / "in.tif")
    env = {"HOME": str(home)}
    result = run_cli("ndvi", "~/scenes/in.tif", "~/ndvi.tif", "--red", 3, "--nir", 4, "--quiet",
                     "--preview=~/look.png", env=env)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert_bits_equal(read_band(home / "ndvi.tif"), reference_ndvi(red, nir))
    assert read_rgba(home / "look.png").shape == (40, 30, 4)

    # A batch: the list's entries, --out-dir= and --log=.
    (home / "list.txt").write_text("~/scenes/in.tif ~/scenes/in.tif\n")
    result = run_cli("ndvi-batch", "--pairs=~/list.txt", "--red", 3, "--nir", 4,
                     "--out-dir=~/batch", "--workers", 1, "--log=~/batch.log", env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert_bits_equal(read_band(home / "batch" / "in_ndvi.tif"), reference_ndvi(red, nir))
    assert (home / "batch.log").exists()
