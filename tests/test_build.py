"""What the build put into the compiled module."""
import os
import pathlib
import shutil
import struct
import subprocess
import sys

import pybind11
import pytest

import vegidx
from conftest import run_python

ARCHITECTURES = [75, 80, 86, 89, 90]
FATBIN_MAGIC = 0xBA55ED50
PTX, SASS = 1, 2


def fatbin_section():
    if shutil.which("objcopy") is None:
        pytest.skip("objcopy (binutils) is not installed")
    sections = subprocess.run(["objdump", "-h", vegidx.__file__], capture_output=True,
                              text=True, check=True).stdout
    if ".nv_fatbin" not in sections:
        pytest.skip("built without CUDA")
    dump = subprocess.run(["objcopy", "-O", "binary", "--only-section=.nv_fatbin",
                           vegidx.__file__, "/dev/stdout"], capture_output=True, check=True)
    return dump.stdout


def fatbin_entries(data):
    """(kind, architecture, payload) of each entry of the fat binary."""
    magic, version, header_size, body_size = struct.unpack_from("<IHHQ", data, 0)
    assert (magic, version) == (FATBIN_MAGIC, 1)
    entries = []
    position, end = header_size, header_size + body_size
    while position < end:
        kind, _, entry_header, payload_size = struct.unpack_from("<HHIQ", data, position)
        architecture = struct.unpack_from("<I", data, position + 28)[0]
        _, _, uncompressed = struct.unpack_from("<QQQ", data, position + 40)
        assert uncompressed == 0, "device code is compressed"
        start = position + entry_header
        entries.append((kind, architecture, data[start:start + payload_size]))
        position = start + payload_size
    return entries


@pytest.fixture(scope="module")
def entries():
    return fatbin_entries(fatbin_section())


def test_sass_and_ptx_for_each_architecture(entries):
    expected = [(kind, arch) for arch in ARCHITECTURES for kind in (PTX, SASS)]
    assert [(kind, arch) for kind, arch, _ in entries] == expected
    for kind, arch, payload in entries:
        if kind == SASS:
            assert payload.startswith(b"\x7fELF")


def test_ptx_uses_exact_arithmetic(entries):
    for kind, arch, payload in entries:
        if kind != PTX:
            continue
        ptx = payload.rstrip(b"\0").decode()
        assert f".target sm_{arch}" in ptx
        assert ".address_size 64" in ptx
        assert ".entry _Z12compute_ndviPKfS0_Pfi" in ptx
        assert "div.rn.f64" in ptx
        assert "0d3EB0C6F7A0B5ED8D" in ptx          # the denominator offset
        assert "cvt.rn.f32.f64" in ptx
        assert ".ftz" not in ptx
        assert "div.approx" not in ptx and "div.full" not in ptx


SOURCE_TREE = pathlib.Path(__file__).resolve().parent.parent


def test_builds_and_runs_without_cuda(tmp_path):
    """Without the CUDA compiler the module still builds, on the CPU path only."""
    source = SOURCE_TREE
    if not (source / "CMakeLists.txt").exists() or shutil.which("cmake") is None:
        pytest.skip("needs the source tree and cmake")
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-DVEGIDX_CUDA=OFF",
                    "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}",
                    f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "-j", "2"], check=True, capture_output=True)
    (module,) = build.glob("vegidx*.so")
    assert ".nv_fatbin" not in subprocess.run(["objdump", "-h", str(module)],
                                              capture_output=True, text=True).stdout
    code = """
        import warnings
        import numpy as np
        from osgeo import gdal
        import vegidx
        assert vegidx.__file__.startswith(%r), vegidx.__file__
        path = "/vsimem/in.tif"
        dataset = gdal.GetDriverByName("GTiff").Create(path, 3, 2, 2, gdal.GDT_Float32)
        dataset.GetRasterBand(2).Fill(1.0)
        dataset = None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            vegidx.ndvi(path, "/vsimem/out.tif", 1, 2, verbose=False)
        print(caught[0].message)
        result = gdal.Open("/vsimem/out.tif")
        print(result.GetRasterBand(1).ReadAsArray()[0, 0].view(np.uint32) == 0x3F7FFFEF)
    """ % str(build)
    result = run_python(code, env={
        "VEGIDX_DEVICE": "auto",
        "PYTHONPATH": os.pathsep.join([str(build), os.environ.get("PYTHONPATH", "")])})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == [
        "vegidx runs on the CPU: CUDA is not used because this build of vegidx has no CUDA "
        "support", "True"]


@pytest.fixture
def configure(tmp_path):
    """Runs CMake's configure step on the source tree with extra arguments and
    environment; returns the completed process."""
    if not (SOURCE_TREE / "CMakeLists.txt").exists() or shutil.which("cmake") is None:
        pytest.skip("needs the source tree and cmake")

    def run(arguments, environment):
        return subprocess.run(
            ["cmake", "-S", str(SOURCE_TREE), "-B", str(tmp_path / "build"), *arguments,
             f"-DPython_EXECUTABLE={sys.executable}",
             f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
            capture_output=True, text=True,
            env={**{name: value for name, value in os.environ.items() if name != "CUDAARCHS"},
                 **environment})
    return run


NO_NVCC = {"CUDACXX": "/nonexistent/nvcc"}
# Where CMake looks for nvcc when CUDACXX is unset.
NVCC_FOUND = bool(os.environ.get("CUDACXX") or shutil.which("nvcc")
                  or os.path.exists("/usr/local/cuda/bin/nvcc"))

# (arguments, environment, needs nvcc, configure succeeds, line in its output)
CONFIGURATIONS = [
    ([], {}, True, True, "vegidx: CUDA path for architectures 75;80;86;89;90"),
    (["-DCMAKE_CUDA_ARCHITECTURES=86"], {}, True, True, "vegidx: CUDA path for architectures 86"),
    ([], {"CUDAARCHS": "80-real"}, True, True, "vegidx: CUDA path for architectures 80-real"),
    ([], NO_NVCC, False, True, "vegidx: CPU path only"),
    (["-DVEGIDX_REQUIRE_CUDA=ON"], NO_NVCC, False, False,
     "VEGIDX_REQUIRE_CUDA=ON, but no working CUDA compiler was found"),
    (["-DVEGIDX_REQUIRE_CUDA=ON", "-DVEGIDX_CUDA=OFF"], {}, False, False,
     "VEGIDX_REQUIRE_CUDA=ON contradicts VEGIDX_CUDA=OFF"),
]


@pytest.mark.parametrize("arguments, environment, needs_nvcc, succeeds, line", CONFIGURATIONS,
                         ids=["default", "user architectures", "CUDAARCHS", "no nvcc",
                              "required without nvcc", "required but disabled"])
def test_cuda_configuration(configure, arguments, environment, needs_nvcc, succeeds, line):
    if needs_nvcc and not NVCC_FOUND:
        pytest.skip("nvcc is not installed")
    result = configure(arguments, environment)
    output = " ".join((result.stdout + result.stderr).split())
    assert (result.returncode == 0) == succeeds, output
    assert line in output


def test_cpu_sources_compile_for_aarch64(tmp_path):
    script = SOURCE_TREE / "scripts" / "aarch64_compile.py"
    if not script.exists():
        pytest.skip("needs the source tree")
    if shutil.which("aarch64-linux-gnu-g++") is None:
        pytest.skip("the aarch64 cross compiler (g++-aarch64-linux-gnu) is not installed")
    result = subprocess.run([sys.executable, str(script), "--out", str(tmp_path)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    compiled = [line.split()[1] for line in result.stdout.splitlines()
                if line.startswith("compiled")]
    assert {"src/engine/compute/ndvi_cpu.cpp", "src/engine/compute/device.cpp"} <= set(compiled)
    assert len(list(tmp_path.glob("*.o"))) == len(compiled)
