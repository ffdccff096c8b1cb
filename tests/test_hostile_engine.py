"""The engine facing files named by strangers (a product's documents) and
sharing folders with other runs: product inputs open only as GeoTIFF or
JPEG 2000, temporaries each run owns, outputs that are all NaN say why,
cloud masks that must cover the bands, and retry counts as configured."""
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest
from osgeo import gdal

import vegidx
import vegidx_cli.batch
from conftest import (ENGINE_IMPORTS, assert_bits_equal, engine_request, engine_run, read_band,
                      reference_ndvi, run_python, write_raster)
from vegidx_cli.batch import BatchSettings, SceneFiles
from vegidx_cli.engine import EngineMask
from vegidx_cli.options import Options
from http_server import Fault

VEGIDX = os.path.join(os.path.dirname(sys.executable), "vegidx")
WIDTH, HEIGHT = 4, 3
RED = np.arange(1, 13, dtype=np.uint16).reshape(HEIGHT, WIDTH) * 10
NIR = np.arange(1, 13, dtype=np.uint16).reshape(HEIGHT, WIDTH) * 30
SECRET = bytes(range(101, 113))   # 4 x 3 bytes a raw band would read as pixels


def run(red, nir, output, **options):
    options = {"verbose": False, "announce": False, "device": "cpu", "warn_fallback": False,
               **options}
    return engine_run(red, nir, str(output), 1, 1, **options)


def vrt_reading(path, *, metadata=""):
    """A VRT whose one band reads `path` as raw bytes, WIDTH x HEIGHT."""
    return (f'<VRTDataset rasterXSize="{WIDTH}" rasterYSize="{HEIGHT}">{metadata}'
            f'<VRTRasterBand dataType="Byte" band="1" subClass="VRTRawRasterBand">'
            f'<SourceFilename relativetoVRT="0">{path}</SourceFilename>'
            f'<ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset>'
            f'<LineOffset>{WIDTH}</LineOffset></VRTRasterBand></VRTDataset>')


@pytest.fixture
def files(tmp_path):
    secret = tmp_path / "secret.bin"
    secret.write_bytes(SECRET)
    red = write_raster(tmp_path / "B04.tif", [RED], dtype=gdal.GDT_UInt16)
    nir = write_raster(tmp_path / "B08.tif", [NIR], dtype=gdal.GDT_UInt16)
    out = tmp_path / "out"
    out.mkdir()
    return {"dir": tmp_path, "secret": str(secret), "red": red, "nir": nir, "out": out}


def hostile(name, files):
    """The file name a hostile product would give, made real where it is a
    file."""
    tmp, secret, red = files["dir"], files["secret"], files["red"]
    if name == "inline VRT":
        return vrt_reading(secret)
    if name == "inline VRT over /vsicurl/":
        return "/vsicurl/http://127.0.0.1:9/" + vrt_reading(secret)
    if name in ("VRT file named .tif", "VRT file"):
        path = tmp / ("looks.tif" if name == "VRT file named .tif" else "plain.vrt")
        path.write_text(vrt_reading(secret))
        return str(path)
    if name == "VRT in /vsimem/":
        gdal.FileFromMemBuffer("/vsimem/hostile/scene.tif", vrt_reading(secret))
        return "/vsimem/hostile/scene.tif"
    if name == "vrt:// syntax":
        return f"vrt://{red}?bands=1"
    if name == "GTIFF_DIR syntax":
        return f"GTIFF_DIR:1:{red}"
    if name == "GTIFF_RAW syntax":
        return f"GTIFF_RAW:{red}"
    raise AssertionError(name)


# Each hostile name, and whether GDAL opens it for a user's own call (the
# command line's inputs keep every GDAL form).
HOSTILE = {
    "inline VRT": True,
    "inline VRT over /vsicurl/": False,
    "VRT file named .tif": True,
    "VRT file": True,
    "VRT in /vsimem/": True,
    "vrt:// syntax": True,
    "GTIFF_DIR syntax": True,
    "GTIFF_RAW syntax": True,
}


@pytest.fixture(autouse=True)
def no_vsimem_leftovers():
    yield
    if gdal.VSIStatL("/vsimem/hostile/scene.tif") is not None:
        gdal.Unlink("/vsimem/hostile/scene.tif")


@pytest.mark.parametrize("role", ["red", "nir", "mask"])
@pytest.mark.parametrize("name", list(HOSTILE))
def test_product_inputs_open_only_as_geotiff_or_jpeg2000(files, name, role):
    path = hostile(name, files)
    output = files["out"] / "ndvi.tif"
    red, nir = files["red"], files["nir"]
    options = {}
    if role == "red":
        red = path
    elif role == "nir":
        nir = path
    else:
        options = {"cloud_mask": EngineMask("classes", path, [1])}
    with pytest.raises(OSError) as raised:
        run(red, nir, output, product_inputs=True, **options)
    words = "cannot open the cloud mask" if role == "mask" else "cannot open input raster"
    assert words in str(raised.value)
    assert os.listdir(files["out"]) == []


@pytest.mark.parametrize("name", [name for name, opens in HOSTILE.items() if opens])
def test_a_users_own_inputs_keep_every_gdal_form(files, name):
    # What product_inputs refuses is real: the same names open for a user's
    # own call, and a raw band reads the secret file as pixels.
    output = files["out"] / "ndvi.tif"
    run(hostile(name, files), files["nir"], output)
    if "VRT" in name:
        secret = np.frombuffer(SECRET, np.uint8).reshape(HEIGHT, WIDTH)
        assert_bits_equal(read_band(output), reference_ndvi(secret, NIR))


def test_mem_pointers_fail_without_a_crash(files):
    name = "MEM:::DATAPOINTER=0x1000,PIXELS=10,LINES=10"
    requests = [(role, engine_request(
        name if role == "red" else files["red"], name if role == "nir" else files["nir"],
        str(files["out"] / "ndvi.tif"), 1, 1, verbose=False, announce=False, device="cpu",
        warn_fallback=False, product_inputs=True,
        cloud_mask=EngineMask("classes", name, [1]) if role == "mask" else None))
        for role in ("red", "nir", "mask")]
    done = run_python(f"""
        {ENGINE_IMPORTS}
        for role, request in {requests!r}:
            try:
                run(request)
            except OSError as error:
                print(role, type(error).__name__, error)
        """)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [line.split()[:2] for line in lines] == [
        ["red", "OSError"], ["nir", "OSError"], ["mask", "OSError"]], done.stdout
    assert all("MEM:::DATAPOINTER" in line and "'MEM:'" in line for line in lines)
    assert os.listdir(files["out"]) == []


def jp2_available():
    return gdal.GetDriverByName("JP2OpenJPEG") is not None


def product_file(path, values, kind):
    """A one-band file of `values` as a product would bring it."""
    if kind == "GeoTIFF":
        return write_raster(path.with_suffix(".tif"), [values], dtype=gdal.GDT_UInt16)
    memory = gdal.GetDriverByName("MEM").Create("", WIDTH, HEIGHT, 1, gdal.GDT_UInt16)
    memory.GetRasterBand(1).WriteArray(values)
    if kind == "COG":
        gdal.GetDriverByName("COG").CreateCopy(str(path.with_suffix(".tif")), memory,
                                               options=["COMPRESS=DEFLATE"])
        return str(path.with_suffix(".tif"))
    gdal.GetDriverByName("JP2OpenJPEG").CreateCopy(str(path.with_suffix(".jp2")), memory,
                                                   options=["REVERSIBLE=YES", "QUALITY=100"])
    return str(path.with_suffix(".jp2"))


@pytest.mark.parametrize("output_format", ["GTiff", "COG"])
@pytest.mark.parametrize("kind", [
    "GeoTIFF", "COG",
    pytest.param("JPEG 2000", marks=pytest.mark.skipif(not jp2_available(),
                                                      reason="no JP2OpenJPEG driver")),
])
def test_product_inputs_of_the_allowed_kinds_still_work(tmp_path, kind, output_format):
    red = product_file(tmp_path / "B04", RED, kind)
    nir = product_file(tmp_path / "B08", NIR, kind)
    mask = product_file(tmp_path / "SCL", (RED % 3 == 0).astype(np.uint16), kind)
    output = tmp_path / "ndvi.tif"
    run(red, nir, output, product_inputs=True, format=output_format,
        cloud_mask=EngineMask("classes", mask, [1]))
    masked = RED % 3 == 0
    assert_bits_equal(read_band(output), reference_ndvi(np.where(masked, np.nan, RED),
                                                        np.where(masked, np.nan, NIR)))


@pytest.mark.parametrize("side_file", [".msk", ".aux.xml"])
def test_product_inputs_take_no_side_files(files, side_file):
    # Beside the red band: a mask file that is a VRT reading zeros (every
    # pixel masked), or PAM metadata declaring a nodata value its pixels hold.
    zeros = files["dir"] / "zeros.bin"
    zeros.write_bytes(bytes(WIDTH * HEIGHT))
    red = files["red"]
    if side_file == ".msk":
        flags = '<Metadata><MDI key="INTERNAL_MASK_FLAGS_1">2</MDI></Metadata>'
        (files["dir"] / "B04.tif.msk").write_text(vrt_reading(zeros, metadata=flags))
        marked = np.ones((HEIGHT, WIDTH), bool)
    else:
        (files["dir"] / "B04.tif.aux.xml").write_text(
            '<PAMDataset><PAMRasterBand band="1"><NoDataValue>50</NoDataValue>'
            '</PAMRasterBand></PAMDataset>')
        marked = RED == 50
    output = files["out"] / "ndvi.tif"
    run(red, files["nir"], output, mask=True, product_inputs=True)
    assert_bits_equal(read_band(output), reference_ndvi(RED, NIR))
    # A user's own call takes them, as GDAL does.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run(red, files["nir"], output, mask=True)
    assert_bits_equal(read_band(output), reference_ndvi(np.where(marked, np.nan, RED), NIR))


# ---------------------------------------------------------------- temporaries

@pytest.mark.parametrize("token, complaint", [
    ("", "1 to 16 ASCII letters and digits"),
    ("a/b", "1 to 16 ASCII letters and digits"),
    ("..", "1 to 16 ASCII letters and digits"),
    ("x" * 17, "1 to 16 ASCII letters and digits"),
])
def test_temporary_tokens_are_plain_names(tmp_path, token, complaint):
    with pytest.raises(ValueError, match=complaint):
        vegidx._leftover_prefix(str(tmp_path / "a.tif"), token)
    with pytest.raises(ValueError, match=complaint):
        run(str(tmp_path / "none.tif"), str(tmp_path / "none.tif"), tmp_path / "a.tif",
            temporary_token=token)


def test_leftovers_are_removed_by_their_owner_only(tmp_path):
    output = str(tmp_path / "scene_ndvi.tif")
    mine, theirs = (vegidx._leftover_prefix(output, token) for token in ("ab12", "cd34"))
    anyone = vegidx._leftover_prefix(output)
    assert mine.startswith(anyone) and theirs.startswith(anyone) and mine != theirs
    own = vegidx._leftover_prefix(output, vegidx._temporary_token())
    names = [mine + "1.tmp", theirs + "2.tmp", own + "3.tmp",
             vegidx._leftover_prefix(str(tmp_path / "other.tif"), "ab12") + "4.tmp"]
    for name in names:
        (tmp_path / name).write_bytes(b"x")
    vegidx_cli.batch.remove_leftovers([output], "ab12")
    assert sorted(os.listdir(tmp_path)) == sorted(names[1:])
    vegidx_cli.batch.remove_leftovers([output], vegidx._temporary_token())
    assert sorted(os.listdir(tmp_path)) == sorted([names[1], names[3]])


def test_a_calls_temporary_carries_its_token(monkeypatch, files):
    monkeypatch.setenv("VEGIDX_UNNAMED_TEMPORARY", "0")
    output = files["out"] / "ndvi.tif"
    seen = []
    for token in ("batch7", None):
        def look(fraction):
            seen.extend(name for name in os.listdir(files["out"]) if name.startswith("."))
        run(files["red"], files["nir"], output, temporary_token=token, progress=look)
    prefixes = [vegidx._leftover_prefix(str(output), token)
                for token in ("batch7", vegidx._temporary_token())]
    assert {next(p for p in prefixes if name.startswith(p)) for name in seen} == set(prefixes)
    assert all(name.endswith(".tmp") for name in seen)


SLOW_CALL = """
    import os, sys, time
    from vegidx_cli.engine import EngineBand, EngineOutput, EngineRequest, RunSettings, run
    source, output, go = sys.argv[1:4]
    started = []

    def wait(fraction):
        # The call's temporary is there; its output is put in place only
        # once this returns.
        if not started:
            started.append(True)
            print("started", flush=True)
            deadline = time.monotonic() + 120
            while not os.path.exists(go) and time.monotonic() < deadline:
                time.sleep(0.05)

    run(EngineRequest((EngineBand("red", source, 1), EngineBand("nir", source, 2)),
                      EngineOutput(output),
                      settings=RunSettings(verbose=False, announce=False, device="cpu",
                                           warn_fallback=False)),
        progress=wait)
    print("done", flush=True)
"""


def temporaries_in(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith(".vegidx-"))


def test_a_stopped_batch_leaves_another_runs_temporary_alone(http_server, tmp_path):
    # One run writes out/scene_ndvi.tif and holds its named temporary; a
    # batch writing the same name into the same folder is stopped mid-scene
    # and removes its leftovers. The first run's temporary survives, and its
    # output completes.
    environment = {**os.environ, "VEGIDX_UNNAMED_TEMPORARY": "0"}
    out = tmp_path / "out"
    out.mkdir()
    rng = np.random.default_rng(5)
    red, nir = (rng.uniform(1, 4000, (64, 48)).astype(np.float32) for _ in range(2))
    mine = write_raster(tmp_path / "mine.tif", [red, nir])
    # The batch's scene: 8 rows of tiles, each a request the server delays.
    slow = np.full((2048, 256), 1000.0, np.float32)
    write_raster(http_server.root / "scene.tif", [slow, slow * 2],
                 options=["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"])
    http_server.faults["/scene.tif"] = Fault(latency=1.0)
    output = out / "scene_ndvi.tif"
    go = tmp_path / "go"
    first = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SLOW_CALL),
                              mine, str(output), str(go)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=environment)
    batch = None
    try:
        assert first.stdout.readline() == "started\n", first.communicate()
        (own,) = temporaries_in(out)
        batch = subprocess.Popen(
            [VEGIDX, "ndvi-batch", http_server.url("scene.tif"), "--out-dir", str(out),
             "--red", "1", "--nir", "2", "--workers", "1", "--device", "cpu", "--threads",
             "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
        deadline = time.monotonic() + 120
        while len(temporaries_in(out)) < 2:   # until the batch's scene writes
            assert batch.poll() is None, batch.communicate()
            assert time.monotonic() < deadline, "the batch's scene never started"
            time.sleep(0.02)
        batch.send_signal(signal.SIGTERM)
        _, error = batch.communicate(timeout=120)
        assert batch.returncode == 143, error
        assert temporaries_in(out) == [own]
        go.touch()
        rest, error = first.communicate(timeout=120)
    finally:
        for process in (first, batch):
            if process is not None:
                process.kill()
                process.wait()
    assert (first.returncode, rest) == (0, "done\n"), error
    assert os.listdir(out) == ["scene_ndvi.tif"]
    assert_bits_equal(read_band(output), reference_ndvi(red, nir))


def remove_temporaries(folder):
    removed = []

    def remove(fraction):
        if not removed:
            removed.extend(temporaries_in(folder))
            for name in removed:
                os.remove(os.path.join(folder, name))
    return remove, removed


@pytest.mark.parametrize("caller", ["engine", "batch task"])
@pytest.mark.parametrize("output_format", ["GTiff", "COG"])
def test_a_temporary_removed_by_someone_else_is_named(files, monkeypatch, output_format,
                                                      caller):
    monkeypatch.setenv("VEGIDX_UNNAMED_TEMPORARY", "0")
    out = files["out"]
    output = out / "ndvi.tif"
    remove, removed = remove_temporaries(out)
    options = {"format": output_format, "progress": remove, "device": "cpu"}
    with pytest.raises(OSError) as raised:
        if caller == "engine":
            run(files["red"], files["nir"], output, **options)
        else:
            vegidx_cli.batch._scene_task(
                SceneFiles(files["red"], files["nir"], str(output), 1, 1),
                BatchSettings(Options(format=output_format, device="cpu", threads=1,
                                      mask=False)), progress=remove)
    message = str(raised.value)
    assert removed, "no temporary was there to remove"
    assert raised.value.errno is None
    assert re.search(r"the temporary file '.*\.vegidx-[^']*\.tmp' beside '.*ndvi\.tif' vanished "
                     r"before it was renamed into place", message), message
    assert "Dask worker" not in message
    assert os.listdir(out) == []


# ------------------------------------------------------------- hollow outputs

UTM_GRID = (500000.0, 10.0, 0.0, 6000000.0, 0.0, -10.0)


def hollow_case(tmp_path, case):
    """(red, nir, options) of a call whose output is all NaN for the reason
    `case`."""
    half = np.zeros((HEIGHT, WIDTH), bool)
    half[:, :2] = True
    red, nir = RED, NIR
    options = {}
    dtype = gdal.GDT_UInt16
    if case == "cloud mask":
        classes = np.full((HEIGHT, WIDTH), 9, np.uint8)
        options = {"cloud_mask": EngineMask(
            "classes", write_raster(tmp_path / "SCL.tif", [classes], dtype=gdal.GDT_Byte,
                                    geotransform=UTM_GRID),
            [8, 9], description="SCL classes 8,9")}
    elif case == "red nodata":
        red = np.zeros_like(RED)
        options = {"mask": True, "red_nodata": 0}
    elif case == "both nodata":
        red, nir = np.zeros_like(RED), np.zeros_like(NIR)
        options = {"mask": True, "red_nodata": 0, "nir_nodata": 0}
    elif case == "nodata and cloud mask":
        red = np.where(half, 0, RED)
        classes = np.where(half, 4, 9).astype(np.uint8)
        options = {"mask": True, "red_nodata": 0, "cloud_mask": EngineMask(
            "classes", write_raster(tmp_path / "SCL.tif", [classes], dtype=gdal.GDT_Byte,
                                    geotransform=UTM_GRID), [9])}
    elif case == "calibration":
        options = {"radiometry": "explicit", "scale": float("inf")}
    elif case == "stored values":
        red = np.full((HEIGHT, WIDTH), np.inf, np.float32)
        dtype = gdal.GDT_Float32
    red_file = write_raster(tmp_path / "red.tif", [red], dtype=dtype, geotransform=UTM_GRID)
    nir_file = write_raster(tmp_path / "nir.tif", [nir], dtype=dtype, geotransform=UTM_GRID)
    return red_file, nir_file, options


@pytest.mark.parametrize("case, words", [
    ("cloud mask", r"the cloud mask '.*SCL\.tif' \(SCL classes 8,9\) marks every pixel"),
    ("red nodata", r"every pixel of the red \(band 1 of '.*red\.tif'\) is nodata, masked or NaN"),
    ("both nodata", r"every pixel is nodata, masked or NaN in both bands"),
    ("nodata and cloud mask", r"of its 12 pixels, 6 are nodata, masked or NaN in the red or the "
                              r"NIR band and the cloud mask '.*SCL\.tif' marks 6 others"),
    ("calibration", r"the calibration of the red \(band 1 of '.*red\.tif'\), x \* inf \+ 0, "
                    r"is not finite"),
    ("stored values", r"every pixel has values that are infinite or NaN as stored"),
])
@pytest.mark.parametrize("threads", [1, 2])
def test_an_output_all_nan_says_why(tmp_path, case, words, threads):
    red, nir, options = hollow_case(tmp_path, case)
    output = tmp_path / "ndvi.tif"
    with pytest.warns(RuntimeWarning) as caught:
        run(red, nir, output, threads=threads, chunk_size=1, **options)
    messages = [str(warning.message) for warning in caught]
    assert len(messages) == 1, messages
    assert re.search(r"^the output '.*ndvi\.tif' is all NaN: " + words, messages[0]), messages
    assert np.isnan(read_band(output)).all()


def test_an_output_with_a_number_does_not_warn(tmp_path):
    red, nir, options = hollow_case(tmp_path, "red nodata")
    dataset = gdal.Open(red, gdal.GA_Update)
    dataset.GetRasterBand(1).WriteArray(np.where(RED == 120, 7, 0).astype(np.uint16))
    dataset = None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run(red, nir, tmp_path / "ndvi.tif", **options)
    assert np.isfinite(read_band(tmp_path / "ndvi.tif")).sum() == 1


def test_the_command_line_prints_why_an_output_is_all_nan(tmp_path):
    values = np.zeros((HEIGHT, WIDTH), np.uint16)
    source = write_raster(tmp_path / "empty.tif", [values, values], dtype=gdal.GDT_UInt16)
    dataset = gdal.Open(source, gdal.GA_Update)
    for number in (1, 2):
        dataset.GetRasterBand(number).SetNoDataValue(0)
    dataset = None
    done = subprocess.run([VEGIDX, "ndvi", source, str(tmp_path / "ndvi.tif"), "--red", "1",
                           "--nir", "2", "--quiet", "--device", "cpu"], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert re.search(r"^vegidx: warning: the output '.*ndvi\.tif' is all NaN: every pixel is "
                     r"nodata, masked or NaN in both bands", done.stderr, re.M), done.stderr


# Masks on the bands' 10 m grid (23 x 19 pixels) or a 20 m one: the bands'
# extent is 500000,5999810 .. 500230,6000000.
BANDS_SIZE = (23, 19)


@pytest.mark.parametrize("grid, size, covers", [
    ((500000.0, 10.0, 0.0, 6000000.0, 0.0, -10.0), (23, 19), True),
    ((500000.0, 20.0, 0.0, 6000000.0, 0.0, -20.0), (12, 10), True),
    ((499990.0, 10.0, 0.0, 6000010.0, 0.0, -10.0), (25, 21), True),
    # Short by one 10 m column, one row; shifted; a 20 m grid a row short.
    ((500000.0, 10.0, 0.0, 6000000.0, 0.0, -10.0), (22, 19), False),
    ((500000.0, 10.0, 0.0, 6000000.0, 0.0, -10.0), (23, 18), False),
    ((500030.0, 10.0, 0.0, 6000000.0, 0.0, -10.0), (23, 19), False),
    ((500000.0, 20.0, 0.0, 6000000.0, 0.0, -20.0), (12, 9), False),
    ((499993.0, 15.0, 0.0, 6000004.0, 0.0, -15.0), (14, 12), False),
])
def test_a_cloud_mask_must_cover_the_bands(tmp_path, grid, size, covers):
    width, height = BANDS_SIZE
    rng = np.random.default_rng(3)
    red, nir = (rng.integers(1, 4000, (height, width)).astype(np.uint16) for _ in range(2))
    red_file = write_raster(tmp_path / "red.tif", [red], dtype=gdal.GDT_UInt16,
                            geotransform=UTM_GRID)
    nir_file = write_raster(tmp_path / "nir.tif", [nir], dtype=gdal.GDT_UInt16,
                            geotransform=UTM_GRID)
    classes = np.full((size[1], size[0]), 4, np.uint8)
    mask = write_raster(tmp_path / "SCL.tif", [classes], dtype=gdal.GDT_Byte, geotransform=grid)
    output = tmp_path / "ndvi.tif"
    if covers:
        run(red_file, nir_file, output, cloud_mask=EngineMask("classes", mask, [0, 9]))
        assert_bits_equal(read_band(output), reference_ndvi(red, nir))
        return
    with pytest.raises(ValueError) as raised:
        run(red_file, nir_file, output, cloud_mask=EngineMask("classes", mask, [0, 9]))
    x0, y0 = grid[0], grid[3] + grid[5] * size[1]
    x1, y1 = grid[0] + grid[1] * size[0], grid[3]
    expected = (f"the cloud mask '{mask}' covers {x0:.10g},{y0:.10g} .. {x1:.10g},{y1:.10g} "
                f"but the bands (the red file '{red_file}') cover 500000,5999810 .. "
                f"500230,6000000")
    assert str(raised.value).startswith(expected), str(raised.value)
    assert not output.exists()
