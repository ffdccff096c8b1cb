"""Nothing lost: full disks, read-only places, odd paths and Ctrl-C."""
import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from osgeo import gdal

import vegidx
from conftest import assert_bits_equal, read_band, reference_ndvi, write_raster


@contextlib.contextmanager
def small_tmpfs(path, size):
    """A tmpfs of `size` mounted at `path`; skips the test where mounting is
    not allowed (not root, or no mount rights in this sandbox)."""
    os.makedirs(path, exist_ok=True)
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {result.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=True)


@pytest.fixture
def scene(tmp_path):
    rng = np.random.default_rng(2)
    red, nir = (rng.uniform(0, 1000, (200, 150)).astype(np.float32) for _ in range(2))
    return write_raster(tmp_path / "in.tif", [red, nir]), red, nir


def test_full_disk(tmp_path, scene):
    source, _, _ = scene
    with small_tmpfs(tmp_path / "full", "64k") as disk:
        earlier = disk / "out.tif"
        earlier.write_bytes(b"an earlier result")
        # 200 x 150 float32 pixels need 120 kB: the write fails partway.
        with pytest.raises((RuntimeError, OSError)) as raised:
            vegidx.ndvi(source, str(earlier), 1, 2, chunk_size=16, verbose=False)
        assert "No space left on device" in str(raised.value) or "write" in str(raised.value)
        assert earlier.read_bytes() == b"an earlier result"
        assert os.listdir(disk) == ["out.tif"]


def test_read_only_directory(tmp_path, scene):
    source, _, _ = scene
    with small_tmpfs(tmp_path / "ro", "1m") as directory:
        subprocess.run(["mount", "-o", "remount,ro", str(directory)], check=True)
        with pytest.raises(OSError, match="Read-only file system"):
            vegidx.ndvi(source, str(directory / "out.tif"), 1, 2)
        assert os.listdir(directory) == []


@pytest.mark.parametrize("name", [
    "with spaces/out file.tif",
    "ünïcödé/NDVI €.tif",
    b"undecodable \xff\xfe/out \xe9.tif",
])
def test_unusual_paths(tmp_path, scene, name):
    source, red, nir = scene
    base = os.fsencode(tmp_path) + b"/"
    output = base + (name if isinstance(name, bytes) else name.encode())
    os.makedirs(os.path.dirname(output))
    copied = os.path.join(os.path.dirname(output), os.path.basename(os.fsencode(source)))
    with open(source, "rb") as src, open(copied, "wb") as dst:
        dst.write(src.read())
    vegidx.ndvi(copied, output, 1, 2, verbose=False)
    assert sorted(os.listdir(os.path.dirname(output))) == sorted(
        [os.path.basename(copied), os.path.basename(output)])
    # GDAL's Python bindings take str paths only: read it under a plain name.
    os.rename(output, tmp_path / "check.tif")
    assert_bits_equal(read_band(tmp_path / "check.tif"), reference_ndvi(red, nir))


def test_vsimem_output_replaces_an_earlier_one(scene):
    source, red, nir = scene
    gdal.FileFromMemBuffer("/vsimem/faults/out.tif", b"an earlier result")
    try:
        vegidx.ndvi(source, "/vsimem/faults/out.tif", 1, 2, verbose=False)
        assert_bits_equal(read_band("/vsimem/faults/out.tif"), reference_ndvi(red, nir))
        assert gdal.ReadDir("/vsimem/faults") == ["out.tif"]
    finally:
        gdal.Unlink("/vsimem/faults/out.tif")


@pytest.mark.parametrize("unnamed", ["1", "0"])
def test_output_appears_only_when_complete(tmp_path, monkeypatch, unnamed):
    """While the call runs, the output path holds the earlier file. The new
    file is unnamed until complete, or, where unnamed temporary files are not
    used, written under a hidden temporary name beside the output."""
    monkeypatch.setenv("VEGIDX_UNNAMED_TEMPORARY", unnamed)
    rng = np.random.default_rng(4)
    source = write_raster(tmp_path / "in.tif",
                          [rng.uniform(0, 1, (3000, 100)).astype(np.float32)] * 2)
    output = tmp_path / "out.tif"
    output.write_bytes(b"an earlier result")
    seen = []

    def look(*_):
        seen.append((output.read_bytes(), sorted(os.listdir(tmp_path))))

    # Handlers run between chunks: look every millisecond while the call runs.
    previous = signal.signal(signal.SIGALRM, look)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        vegidx.ndvi(source, str(output), 1, 2, chunk_size=1, verbose=False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Looks see the earlier file, then (a handler may still run as the call
    # returns) the complete new one, never anything in between.
    contents = [content for content, _ in seen]
    assert contents and contents[0] == b"an earlier result", "no look fell inside the call"
    replaced = contents.index(output.read_bytes()) if output.read_bytes() in contents else None
    assert all(content == b"an earlier result" for content in contents[:replaced])
    assert all(content == output.read_bytes() for content in contents[replaced:] if replaced)
    temporaries = set().union(*(set(listing) - {"in.tif", "out.tif"} for _, listing in seen))
    if unnamed == "1":
        assert temporaries == set()
    else:
        assert len(temporaries) == 1, temporaries
        (temporary,) = temporaries
        assert temporary.startswith(vegidx._leftover_prefix(str(output)))
        assert temporary.endswith(".tmp") and len(temporary) < 40
    assert sorted(os.listdir(tmp_path)) == ["in.tif", "out.tif"]
    assert read_band(output).shape == (3000, 100)


INTERRUPTED_CALL = """
    import vegidx
    try:
        vegidx.ndvi({source!r}, {output!r}, 1, 2)
    except KeyboardInterrupt:
        print("\\ninterrupted", flush=True)
"""


def sparse_raster(source):
    """10^9 pixels read through GDAL: cheap to make, seconds to process."""
    gdal.GetDriverByName("GTiff").Create(source, 5000, 200000, 2, gdal.GDT_Byte,
                                         ["SPARSE_OK=TRUE", "TILED=YES"]).FlushCache()


def deflate_raster(source):
    """4 x 10^8 pixels that vegidx decodes itself, on threads of its own."""
    dataset = gdal.GetDriverByName("GTiff").Create(
        source, 5000, 80000, 2, gdal.GDT_Byte, ["TILED=YES", "COMPRESS=DEFLATE", "ZLEVEL=1"])
    for number in (1, 2):
        dataset.GetRasterBand(number).Fill(1)
    dataset = None
    assert vegidx._direct_refusal(source, 1, 2) == ""


@pytest.mark.parametrize("make_source", [sparse_raster, deflate_raster],
                         ids=["sparse", "decoded-by-vegidx"])
def test_ctrl_c_stops_a_long_call(tmp_path, make_source):
    source = str(tmp_path / "large.tif")
    make_source(source)
    output = tmp_path / "out.tif"
    output.write_bytes(b"an earlier result")
    code = textwrap.dedent(INTERRUPTED_CALL.format(source=source, output=str(output)))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, VEGIDX_DEVICE="cpu"))
    try:
        assert child.stdout.readline() == "Writing NDVI to disk...\n"
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        rest, _ = child.communicate(timeout=30)
    finally:
        child.kill()
    assert rest.endswith("\ninterrupted\n")
    assert not rest.rstrip().endswith("done.")
    assert output.read_bytes() == b"an earlier result"
    assert sorted(os.listdir(tmp_path)) == ["large.tif", "out.tif"]
