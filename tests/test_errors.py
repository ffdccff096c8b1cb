"""Failures raise the documented exception and leave no output behind."""
import errno
import os
import re
import shutil
import subprocess
import warnings

import numpy as np
import pytest
from osgeo import gdal

import vegidx
from conftest import cuda_unusable_reason, run_python, write_raster


@pytest.fixture
def scene(tmp_path):
    bands = [np.full((40, 30), value, np.float32) for value in (1.0, 2.0, 3.0)]
    return write_raster(tmp_path / "in.tif", bands)


def truncated_scene(tmp_path):
    """A striped, uncompressed GeoTIFF cut off halfway through its pixels: it
    opens, and reading fails partway through the chunk loop."""
    path = write_raster(tmp_path / "cut.tif", [np.ones((400, 64), np.float32)] * 2,
                        options=["INTERLEAVE=BAND"])
    size = os.path.getsize(path)
    with open(path, "r+b") as handle:
        handle.truncate(size // 2)
    return path


def text_file(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("not a raster\n")
    return str(path)


# (name, input maker, output maker, red, nir, chunk_size, exception, message fragment)
CASES = [
    ("missing input", lambda d, s: str(d / "missing.tif"), None, 1, 2, 256,
     FileNotFoundError, "missing.tif"),
    ("directory as input", lambda d, s: str(d), None, 1, 2, 256, OSError, "cannot open"),
    ("not a raster", lambda d, s: text_file(d), None, 1, 2, 256, OSError, "not recognized"),
    ("red band 0", lambda d, s: s, None, 0, 2, 256, IndexError, "red_band_index 0"),
    ("nir band -1", lambda d, s: s, None, 1, -1, 256, IndexError, "nir_band_index -1"),
    ("band past the last", lambda d, s: s, None, 4, 2, 256, IndexError, "has 3 bands"),
    ("output in a missing directory", lambda d, s: s, lambda d: str(d / "no" / "out.tif"),
     1, 2, 256, OSError, "cannot create output"),
    ("chunk_size 0", lambda d, s: s, None, 1, 2, 0, ValueError, "chunk_size must be at least 1"),
    ("negative chunk_size", lambda d, s: s, None, 1, 2, -1, ValueError,
     "cannot create std::vector larger than max_size()"),
    ("truncated input", lambda d, s: truncated_scene(d), None, 1, 2, 16, RuntimeError,
     "failed to read rows"),
    ("corrupted pixel data", lambda d, s: corrupted_scene(d, 300), None, 1, 2, 16,
     RuntimeError, "failed to read rows"),
    ("corrupted directory", lambda d, s: corrupted_scene(d, None), None, 1, 2, 16, OSError,
     "cannot open input raster"),
    ("output is the input", lambda d, s: s, lambda d: str(d / "in.tif"), 1, 2, 256,
     ValueError, "is the input file"),
    ("output is the input through a symlink", lambda d, s: s,
     lambda d: (os.symlink(d / "in.tif", d / "link.tif"), str(d / "link.tif"))[1], 1, 2, 256,
     ValueError, "is the input file"),
    ("output is a hard link to the input", lambda d, s: s,
     lambda d: (os.link(d / "in.tif", d / "hard.tif"), str(d / "hard.tif"))[1], 1, 2, 256,
     ValueError, "is the input file"),
]


def corrupted_scene(tmp_path, offset_from_end):
    """A DEFLATE-compressed GeoTIFF whose bytes were overwritten at a point
    counted from the end: the pixel data, or the directory GDAL opens it by."""
    ramp = np.tile(np.arange(64, dtype=np.float32), (64, 1))   # compresses well
    path = write_raster(tmp_path / "corrupt.tif", [ramp, ramp * 2],
                        options=["COMPRESS=DEFLATE", "TILED=YES", "BLOCKXSIZE=16",
                                 "BLOCKYSIZE=16"])
    data = bytearray(open(path, "rb").read())
    if offset_from_end is None:
        data[4:8] = b"\xff\xff\xff\x7f"          # the first directory's offset
    else:
        position = len(data) - offset_from_end
        data[position:position + 16] = b"\xa5" * 16
    open(path, "wb").write(bytes(data))
    return path


def list_directory(path):
    return sorted(os.listdir(path))


# Each case with no output yet, and (where the output path is the usual one)
# with an earlier file there that must survive.
RUNS = [(*case, existing) for case in CASES for existing in (False, True)
        if not (existing and case[2])]


@pytest.mark.parametrize("name, make_input, make_output, red, nir, chunk_size, error, fragment, "
                         "existing", RUNS,
                         ids=[f"{run[0]}, {'existing output' if run[-1] else 'no output yet'}"
                              for run in RUNS])
def test_failure_raises_and_leaves_no_output(tmp_path, scene, capfd, name, make_input,
                                             make_output, red, nir, chunk_size, error, fragment,
                                             existing):
    source = make_input(tmp_path, scene)
    output = make_output(tmp_path) if make_output else str(tmp_path / "out.tif")
    if existing:
        with open(output, "wb") as handle:
            handle.write(b"an earlier result")
    before = list_directory(tmp_path)
    with pytest.raises(error) as raised:
        vegidx.ndvi(source, output, red, nir, chunk_size, verbose=True)
    assert fragment in str(raised.value)
    if existing:
        assert open(output, "rb").read() == b"an earlier result"
    elif "is the input" in fragment:
        assert gdal.Open(source).RasterCount == 3         # the input is intact
    else:
        assert not os.path.exists(output)
    assert list_directory(tmp_path) == before            # no temporary file left
    if chunk_size < 1:
        assert capfd.readouterr().out == ""


def test_file_errors_name_the_file_and_gdals_reason(tmp_path):
    missing = str(tmp_path / "missing.tif")
    with pytest.raises(FileNotFoundError) as raised:
        vegidx.ndvi(missing, str(tmp_path / "out.tif"), 1, 2)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, missing)
    assert str(raised.value) == (
        f"[Errno 2] cannot open input raster: No such file or directory: '{missing}'")


def test_undecodable_path_is_named_in_the_message(tmp_path):
    missing = os.fsencode(tmp_path) + b"/caf\xe9.tif"
    with pytest.raises(FileNotFoundError) as raised:
        vegidx.ndvi(missing, str(tmp_path / "out.tif"), 1, 2)
    assert os.fsencode(raised.value.filename) == missing


def test_chunk_element_count_beyond_32_bits(capfd):
    # 65536 columns x 32768 rows per chunk = 2^31 pixels.
    path = "/vsimem/wide.tif"
    gdal.GetDriverByName("GTiff").Create(path, 65536, 1, 2, gdal.GDT_Byte).FlushCache()
    try:
        with pytest.raises(OverflowError, match="smaller chunk_size"):
            vegidx.ndvi(path, "/vsimem/wide_out.tif", 1, 2, chunk_size=32768)
        assert gdal.VSIStatL("/vsimem/wide_out.tif") is None
        assert capfd.readouterr().out == ""
        # One row less fits, and the buffers are sized by the raster's one row.
        vegidx.ndvi(path, "/vsimem/wide_out.tif", 1, 2, chunk_size=32767, verbose=False)
        assert gdal.Open("/vsimem/wide_out.tif").RasterXSize == 65536
    finally:
        gdal.Unlink(path)
        if gdal.VSIStatL("/vsimem/wide_out.tif") is not None:
            gdal.Unlink("/vsimem/wide_out.tif")


def test_largest_chunk_size(tmp_path, scene):
    # Fits for a one-column raster, and needs buffers only as tall as the raster.
    column = write_raster(tmp_path / "column.tif", [np.ones((50, 1), np.float32)] * 2)
    vegidx.ndvi(column, str(tmp_path / "out.tif"), 1, 2, chunk_size=2**31 - 1, verbose=False)
    assert os.path.exists(tmp_path / "out.tif")
    with pytest.raises(OverflowError):
        vegidx.ndvi(scene, str(tmp_path / "wide.tif"), 1, 2, chunk_size=2**31 - 1)
    assert not os.path.exists(tmp_path / "wide.tif")


@pytest.mark.parametrize("setting, error, message", [
    ("gpu", ValueError, "VEGIDX_DEVICE must be 'auto', 'cpu' or 'cuda'"),
    # on a machine without a GPU
    ("cuda", RuntimeError, "CUDA cannot be used: (no NVIDIA driver|the NVIDIA driver|this build|cuda)"),
])
def test_device_setting_that_cannot_be_used(tmp_path, scene, monkeypatch, setting, error,
                                            message):
    if setting == "cuda" and cuda_unusable_reason() is None:
        pytest.skip("a usable CUDA device is present")
    monkeypatch.setenv("VEGIDX_DEVICE", setting)
    with pytest.raises(error, match=message):
        vegidx.ndvi(scene, str(tmp_path / "out.tif"), 1, 2)
    assert not os.path.exists(tmp_path / "out.tif")


@pytest.mark.usefixtures("no_cuda_device")
@pytest.mark.parametrize("setting", ["auto", ""])
def test_auto_falls_back_to_the_cpu_with_a_warning(tmp_path, scene, monkeypatch, setting):
    monkeypatch.setenv("VEGIDX_DEVICE", setting)
    # The warning gives the same reason as a call that insists on CUDA.
    reason = cuda_unusable_reason().split("CUDA cannot be used: ", 1)[1]
    with pytest.warns(RuntimeWarning,
                      match="^vegidx runs on the CPU: CUDA is not used because " + re.escape(reason)):
        vegidx.ndvi(scene, str(tmp_path / "out.tif"), 1, 2, verbose=False)
    assert os.path.exists(tmp_path / "out.tif")


@pytest.mark.usefixtures("no_cuda_device")
def test_fallback_warning_as_error_stops_the_call(tmp_path, scene, monkeypatch):
    monkeypatch.setenv("VEGIDX_DEVICE", "auto")
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            vegidx.ndvi(scene, str(tmp_path / "out.tif"), 1, 2)
    assert not os.path.exists(tmp_path / "out.tif")


def test_missing_gtiff_driver(tmp_path):
    # The input is ENVI, so only the output needs the GTiff driver.
    memory = gdal.GetDriverByName("MEM").Create("", 4, 4, 2, gdal.GDT_Float32)
    gdal.GetDriverByName("ENVI").CreateCopy(str(tmp_path / "in.bin"), memory)
    result = run_python(f"""
        import vegidx
        try:
            vegidx.ndvi({str(tmp_path / "in.bin")!r}, {str(tmp_path / "out.tif")!r}, 1, 2)
        except RuntimeError as error:
            print(error)
    """, env={"GDAL_SKIP": "GTiff", "VEGIDX_DEVICE": "cpu"})
    assert 'GDAL has no "GTiff" driver' in result.stdout, result.stdout + result.stderr
    assert not os.path.exists(tmp_path / "out.tif")


# A stand-in for the NVIDIA driver library: enough of the driver API for the
# CUDA runtime to load it, read its version and initialise it. Every entry
# point the runtime looks up answers CUDA_ERROR_NO_DEVICE, apart from the
# version query, which reports DRIVER_VERSION.
DRIVER_STUB = r"""
#include <string.h>
typedef int CUresult;
enum { NO_DEVICE = 100, NOT_FOUND = 500 };
static CUresult no_device(void) { return NO_DEVICE; }
CUresult cuInit(unsigned flags) { (void)flags; return NO_DEVICE; }
CUresult cuDriverGetVersion(int* version) { *version = DRIVER_VERSION; return 0; }
CUresult cuGetProcAddress(const char*, void**, int, unsigned long long);
CUresult cuGetProcAddress_v2(const char*, void**, int, unsigned long long, int*);
static void* entry_point(const char* name, int version) {
    if (!*name) return 0;
    if (!strcmp(name, "cuInit")) return (void*)cuInit;
    if (!strcmp(name, "cuDriverGetVersion")) return (void*)cuDriverGetVersion;
    if (!strcmp(name, "cuGetProcAddress"))
        return version >= 12000 ? (void*)cuGetProcAddress_v2 : (void*)cuGetProcAddress;
    return (void*)no_device;
}
CUresult cuGetProcAddress(const char* name, void** function, int version,
                          unsigned long long flags) {
    (void)flags;
    *function = entry_point(name, version);
    return *function ? 0 : NOT_FOUND;
}
CUresult cuGetProcAddress_v2(const char* name, void** function, int version,
                             unsigned long long flags, int* status) {
    CUresult result = cuGetProcAddress(name, function, version, flags);
    if (status) *status = result ? 1 : 0;
    return result;
}
"""


def driver_library_loads():
    result = run_python("import ctypes; ctypes.CDLL('libcuda.so.1')")
    return result.returncode == 0


# (the libcuda.so.1 found: None when there is none, "garbage" for a file that is
# no library, else a stub reporting that CUDA version; the warning's reason)
FALLBACK_REASONS = [
    (None, r"no NVIDIA driver is installed \(libcuda\.so\.1 was not found\); "
           r"install the NVIDIA driver"),
    ("garbage", r"the NVIDIA driver library cannot be loaded \(.*libcuda\.so\.1.*\); "
                r"reinstall the NVIDIA driver"),
    (9000, r"the NVIDIA driver is too old: it supports CUDA 9\.0, and this build of vegidx "
           r"needs CUDA \d+\.\d; update the NVIDIA driver \(cudaErrorInsufficientDriver\)"),
    (99990, r"the NVIDIA driver finds no GPU; check that one is installed and visible to this "
            r"process \(nvidia-smi, CUDA_VISIBLE_DEVICES\) \(cudaErrorNoDevice\)"),
]


@pytest.mark.usefixtures("no_cuda_device")
@pytest.mark.parametrize("driver, reason", FALLBACK_REASONS,
                         ids=["no driver", "broken driver", "old driver", "no device"])
def test_fallback_warning_names_what_to_fix(tmp_path, scene, driver, reason):
    if "no CUDA support" in cuda_unusable_reason():
        pytest.skip("built without CUDA")
    environment = {"VEGIDX_DEVICE": "auto"}
    if driver is None:
        if driver_library_loads():
            pytest.skip("an NVIDIA driver library is installed")
    else:
        library = tmp_path / "libcuda.so.1"
        if driver == "garbage":
            library.write_bytes(b"not a shared library\n" * 100)
        else:
            if shutil.which("gcc") is None:
                pytest.skip("gcc is not installed")
            source = tmp_path / "driver_stub.c"
            source.write_text(DRIVER_STUB)
            subprocess.run(["gcc", "-shared", "-fPIC", f"-DDRIVER_VERSION={driver}", "-o",
                            str(library), str(source)], check=True)
        environment["LD_LIBRARY_PATH"] = os.pathsep.join(
            filter(None, [str(tmp_path), os.environ.get("LD_LIBRARY_PATH")]))
    code = f"""
        import warnings
        import vegidx
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            vegidx.ndvi({scene!r}, {str(tmp_path / "out.tif")!r}, 1, 2, verbose=False)
        print(*(warning.message for warning in caught), sep="\\n")
    """
    result = run_python(code, env=environment)
    assert result.returncode == 0, result.stderr
    assert re.match("vegidx runs on the CPU: CUDA is not used because " + reason,
                    result.stdout.splitlines()[-1]), result.stdout
