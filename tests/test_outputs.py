"""What stands at the output path, and the inputs behind GDAL's wrapper
paths, are never lost: the output behaves as a plain create of its path
would, and stays atomic."""
import errno
import gzip
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import time
import zipfile

import numpy as np
import pytest
from osgeo import gdal

import vegidx
from conftest import assert_bits_equal, read_band, reference_ndvi, run_python, write_raster
from test_faults import sparse_raster


@pytest.fixture
def scene(tmp_path):
    rng = np.random.default_rng(9)
    red, nir = (rng.uniform(0, 1000, (30, 20)).astype(np.float32) for _ in range(2))
    return write_raster(tmp_path / "in.tif", [red, nir]), red, nir


def snapshot(path):
    """What stands at `path`: its kind, mode bits, link target or bytes."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(status.st_mode):
        return ("link", os.readlink(path), snapshot(os.path.join(os.path.dirname(path),
                                                                 os.readlink(path))))
    if stat.S_ISREG(status.st_mode):
        with open(path, "rb") as handle:
            return ("file", stat.S_IMODE(status.st_mode), handle.read())
    if stat.S_ISDIR(status.st_mode):
        return ("directory", stat.S_IMODE(status.st_mode), sorted(os.listdir(path)))
    return (stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode), status.st_rdev)


def make_device(path):
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # the null device


def make_socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    return server


# (name, output name, arrange, expected exception or None, checks after success)
REFUSED = [
    ("device node", "out.tif", make_device, OSError),
    ("fifo", "out.tif", os.mkfifo, OSError),
    ("socket", "out.sock", make_socket, OSError),
    ("directory", "out.tif", os.mkdir, IsADirectoryError),
    ("trailing slash, nothing there", "new/", None, IsADirectoryError),
    ("trailing slash after a file", "old.tif/", lambda p: None, NotADirectoryError),
    ("NUL in the name", "o.tif\0junk", None, ValueError),
]


@pytest.mark.parametrize("name, output_name, arrange, error", REFUSED,
                         ids=[row[0] for row in REFUSED])
def test_outputs_that_are_refused(tmp_path, scene, name, output_name, arrange, error):
    source = scene[0]
    output = os.path.join(str(tmp_path), output_name)
    (tmp_path / "old.tif").write_bytes(b"an earlier result")
    keep = None
    if arrange is not None:
        keep = arrange(output.rstrip("/") if output_name != "old.tif/" else output)
    before = {name: snapshot(tmp_path / name) for name in os.listdir(tmp_path)}
    with pytest.raises(error) as raised:
        vegidx.ndvi(source, output, 1, 2)
    if error is not ValueError:
        assert output.split("\0")[0].rstrip("/") in str(raised.value) or \
            raised.value.filename == output
    after = {name: snapshot(tmp_path / name) for name in os.listdir(tmp_path)}
    assert after == before
    if keep is not None:
        keep.close()


def test_a_symlink_is_written_through(tmp_path, scene):
    source, red, nir = scene
    (tmp_path / "results").mkdir()
    target = tmp_path / "results" / "ndvi.tif"
    target.write_bytes(b"an earlier result")
    os.chmod(target, 0o640)
    link = tmp_path / "latest.tif"
    link.symlink_to("results/ndvi.tif")
    vegidx.ndvi(source, str(link), 1, 2, verbose=False)
    assert os.readlink(link) == "results/ndvi.tif"
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert_bits_equal(read_band(target), reference_ndvi(red, nir))
    assert sorted(os.listdir(tmp_path / "results")) == ["ndvi.tif"]


def test_a_dangling_symlink_is_written_through(tmp_path, scene):
    source, red, nir = scene
    link = tmp_path / "latest.tif"
    link.symlink_to("made-later.tif")
    vegidx.ndvi(source, str(link), 1, 2, verbose=False)
    assert os.path.islink(link)
    assert_bits_equal(read_band(tmp_path / "made-later.tif"), reference_ndvi(red, nir))


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o600])
def test_an_existing_output_keeps_its_mode_and_group(tmp_path, scene, mode):
    source, red, nir = scene
    output = tmp_path / "out.tif"
    output.write_bytes(b"an earlier result")
    os.chmod(output, mode)
    os.chown(output, -1, 100)  # the "users" group: another group than root's
    vegidx.ndvi(source, str(output), 1, 2, verbose=False)
    status = os.stat(output)
    assert (stat.S_IMODE(status.st_mode), status.st_gid) == (mode, 100)
    assert_bits_equal(read_band(output), reference_ndvi(red, nir))


def test_a_new_output_gets_the_umask_mode(tmp_path, scene):
    result = run_python(f"""
        import os, vegidx
        os.umask(0o027)
        vegidx.ndvi({scene[0]!r}, {str(tmp_path / "out.tif")!r}, 1, 2, verbose=False)
    """, env={"VEGIDX_DEVICE": "cpu"})
    assert result.returncode == 0, result.stderr
    assert stat.S_IMODE(os.stat(tmp_path / "out.tif").st_mode) == 0o640


def test_longest_output_name(tmp_path, scene):
    source, red, nir = scene
    output = tmp_path / ("n" * 251 + ".tif")
    vegidx.ndvi(source, str(output), 1, 2, verbose=False)
    assert_bits_equal(read_band(output), reference_ndvi(red, nir))
    assert sorted(os.listdir(tmp_path)) == ["in.tif", output.name]


WITHOUT_CAPABILITIES = ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"]


def without_capabilities(code):
    """Runs `code` as root without capabilities, so that file modes apply as
    to anyone; None where that cannot be arranged."""
    if shutil.which("setpriv") is None:
        return None
    return subprocess.run([*WITHOUT_CAPABILITIES, sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, VEGIDX_DEVICE="cpu"))


@pytest.mark.parametrize("what", ["read-only output", "unreadable input"])
def test_permissions_as_a_plain_open_would_see_them(tmp_path, scene, what):
    source = scene[0]
    output = tmp_path / "out.tif"
    output.write_bytes(b"an earlier result")
    os.chmod(output if what == "read-only output" else source, 0o444 if what ==
             "read-only output" else 0o000)
    result = without_capabilities(f"""
        import errno, vegidx
        try:
            vegidx.ndvi({source!r}, {str(output)!r}, 1, 2)
        except PermissionError as error:
            print(error.errno == errno.EACCES, error.filename)
    """)
    if result is None:
        pytest.skip("setpriv is not available to drop root's capabilities")
    expected = str(output) if what == "read-only output" else source
    assert result.stdout.split() == ["True", expected], result.stdout + result.stderr
    assert output.read_bytes() == b"an earlier result"
    assert sorted(os.listdir(tmp_path)) == ["in.tif", "out.tif"]


@pytest.fixture
def vsimem_scene():
    red, nir = (np.full((6, 5), value, np.float32) for value in (1, 3))
    path = write_raster("/vsimem/same/s.tif", [red, nir])
    yield path
    for name in gdal.ReadDirRecursive("/vsimem/same") or []:
        gdal.Unlink("/vsimem/same/" + name)


@pytest.mark.parametrize("output", ["/vsimem/same/s.tif", "/vsimem//same/s.tif",
                                    "/vsimem/same//s.tif", "/vsimem/same/./s.tif"])
def test_vsimem_spellings_of_the_input_are_refused(vsimem_scene, output):
    before = gdal.VSIStatL(vsimem_scene).size
    with pytest.raises(ValueError, match="would destroy the input"):
        vegidx.ndvi(vsimem_scene, output, 1, 2)
    assert gdal.VSIStatL(vsimem_scene).size == before
    assert gdal.ReadDir("/vsimem/same") == ["s.tif"]


def wrap_subfile(path):
    return f"/vsisubfile/0_{os.path.getsize(path)},{path}"


def wrap_gzip(path):
    compressed = path + ".gz"
    with open(path, "rb") as plain, gzip.open(compressed, "wb") as packed:
        packed.write(plain.read())
    return "/vsigzip/" + compressed, compressed


def wrap_archive(kind):
    def wrap(path):
        archive = path + "." + kind
        if kind == "zip":
            with zipfile.ZipFile(archive, "w") as bundle:
                bundle.write(path, "inner.tif")
        else:
            subprocess.run(["tar", "-cf", archive, "-C", os.path.dirname(path),
                            os.path.basename(path)], check=True)
        inner = "inner.tif" if kind == "zip" else os.path.basename(path)
        return f"/vsi{kind}/{archive}/{inner}", archive
    return wrap


@pytest.mark.parametrize("wrap", [lambda p: (wrap_subfile(p), p), wrap_gzip, wrap_archive("zip"),
                                  wrap_archive("tar")],
                         ids=["vsisubfile", "vsigzip", "vsizip", "vsitar"])
def test_wrapped_inputs_are_not_overwritten(tmp_path, scene, wrap):
    wrapped, victim = wrap(scene[0])
    link = tmp_path / "link-to-victim"
    link.symlink_to(victim)
    before = open(victim, "rb").read()
    for output in (victim, str(link)):
        with pytest.raises(ValueError, match="would destroy the input"):
            vegidx.ndvi(wrapped, output, 1, 2)
    assert open(victim, "rb").read() == before


def test_a_failed_zip_output_leaves_no_archive(tmp_path, scene):
    # GTiff cannot be written into a zip (it needs random access), but GDAL
    # creates the archive before it finds out.
    archive = tmp_path / "new.zip"
    with pytest.raises(RuntimeError, match="cannot create output"):
        vegidx.ndvi(scene[0], f"/vsizip/{archive}/out.tif", 1, 2, verbose=False)
    assert sorted(os.listdir(tmp_path)) == ["in.tif"]


def test_drivers_are_registered_only_when_none_is():
    result = run_python("""
        from osgeo import gdal
        import numpy as np, vegidx
        gdal.UseExceptions()
        driver = gdal.GetDriverByName("ENVI")
        driver.Deregister()
        count = gdal.GetDriverCount()
        data = gdal.GetDriverByName("GTiff").Create("/vsimem/r.tif", 4, 4, 2)
        data = None
        vegidx.ndvi("/vsimem/r.tif", "/vsimem/o.tif", 1, 2, verbose=False)
        print(gdal.GetDriverByName("ENVI") is None, gdal.GetDriverCount() == count)
    """, env={"VEGIDX_DEVICE": "cpu"})
    assert result.stdout.split()[-2:] == ["True", "True"], result.stdout + result.stderr


LONG_CALL = """
    import sys, vegidx
    print("started", flush=True)
    vegidx.ndvi({source!r}, {output!r}, 1, 2, chunk_size=64, verbose=False)
"""


@pytest.fixture
def long_scene(tmp_path):
    source = str(tmp_path / "large.tif")
    sparse_raster(source)
    return source


@pytest.mark.parametrize("unnamed", ["1", "0"])
def test_sigkill_leaves_nothing_behind_where_unnamed_files_are_used(tmp_path, long_scene,
                                                                     unnamed):
    output = tmp_path / "out.tif"
    output.write_bytes(b"an earlier result")
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(LONG_CALL.format(source=long_scene,
                                                                output=str(output)))],
        stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, VEGIDX_DEVICE="cpu", VEGIDX_UNNAMED_TEMPORARY=unnamed))
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(0.5)
        child.kill()
        child.wait(timeout=30)
    finally:
        child.kill()
    assert output.read_bytes() == b"an earlier result"
    leftovers = sorted(set(os.listdir(tmp_path)) - {"large.tif", "out.tif"})
    if unnamed == "1":
        assert leftovers == []
    else:
        # A named temporary remains, under the documented prefix.
        assert len(leftovers) == 1
        assert leftovers[0].startswith(vegidx._leftover_prefix(str(output)))


def test_a_pending_interrupt_stops_the_call_before_the_output_is_replaced(tmp_path):
    """A signal that arrives while the last (here: only) chunk is processed
    raises before the output is touched."""
    rng = np.random.default_rng(2)
    source = write_raster(tmp_path / "in.tif",
                          [rng.uniform(0, 1, (300, 300)).astype(np.float32)] * 2)
    output = tmp_path / "out.tif"
    output.write_bytes(b"an earlier result")

    def interrupt(*_):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            signal.setitimer(signal.ITIMER_REAL, 1e-4)
            vegidx.ndvi(source, str(output), 1, 2, chunk_size=300, verbose=False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert output.read_bytes() == b"an earlier result"
    assert sorted(os.listdir(tmp_path)) == ["in.tif", "out.tif"]


def test_missing_output_directory_is_file_not_found(tmp_path, scene):
    with pytest.raises(FileNotFoundError) as raised:
        vegidx.ndvi(scene[0], str(tmp_path / "no" / "out.tif"), 1, 2)
    assert raised.value.errno == errno.ENOENT
    assert raised.value.filename == str(tmp_path / "no" / "out.tif")
