"""Compiles vegidx's CPU sources for aarch64 with a cross compiler.

The CPU path must build on ARM hosts (Grace Hopper, Jetson) as well. Every
engine source (the list in src/engine/sources.cmake) that needs neither GDAL,
Python nor the CUDA toolkit is compiled, with the module's own flags, and the object checked
to be AArch64 code. Sources that need those headers are listed as skipped:
their aarch64 versions are not installed beside a cross compiler.

    python scripts/aarch64_compile.py [--compiler aarch64-linux-gnu-g++] [--out DIR]

Exit status 0 when every eligible source compiles, 1 otherwise, 2 when the
cross compiler is missing.
"""
import argparse
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE_ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE_LIST = "src/engine/sources.cmake"
# The same code generation flags as the module's CMakeLists.txt.
FLAGS = ["-std=c++17", "-O3", "-fPIC", "-ffp-contract=off", "-fno-fast-math", "-Wall"]
# Headers of libraries whose aarch64 builds a cross toolchain does not carry.
HOST_ONLY = re.compile(r"(^|/)(gdal|cpl_|ogr_|ogrsf_|Python\.h|pybind11/|cuda|cuda_runtime)")
EM_AARCH64 = 183


def dependencies(compiler, source):
    """The headers the preprocessor pulls in, missing ones included by name."""
    result = subprocess.run([compiler, *FLAGS, "-I", str(SOURCE_ROOT / "src"), "-M", "-MG",
                             str(source)], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"preprocessing {source} failed:\n{result.stderr}")
    return result.stdout.replace("\\\n", " ").split(":", 1)[1].split()


def engine_sources(name):
    """The source paths of one of the lists in src/engine/sources.cmake, as
    CMake reads it."""
    result = subprocess.run(["cmake", f"-DLIST={name}", "-P", SOURCE_LIST], cwd=SOURCE_ROOT,
                            capture_output=True, text=True, check=True)
    return [line.strip() for line in result.stderr.splitlines() if line.strip()]


def is_aarch64_object(path):
    header = path.read_bytes()[:20]
    return header[:4] == b"\x7fELF" and int.from_bytes(header[18:20], "little") == EM_AARCH64


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--compiler", default="aarch64-linux-gnu-g++")
    parser.add_argument("--out", help="directory for the objects (default: a temporary one)")
    arguments = parser.parse_args(argv)

    compiler = shutil.which(arguments.compiler)
    if compiler is None:
        print(f"aarch64: {arguments.compiler} not found (Debian: apt-get install "
              "g++-aarch64-linux-gnu)", file=sys.stderr)
        return 2

    sources = sorted(SOURCE_ROOT / path for path in engine_sources("VEGIDX_ENGINE_SOURCES"))
    with tempfile.TemporaryDirectory() as scratch:
        out = pathlib.Path(arguments.out or scratch)
        out.mkdir(parents=True, exist_ok=True)
        failed = False
        for source in sources:
            name = source.relative_to(SOURCE_ROOT)
            host_only = [header for header in dependencies(compiler, source)
                         if HOST_ONLY.search(header)]
            if host_only:
                print(f"skipped  {name} (needs {host_only[0]})")
                continue
            target = out / (source.parent.name + "_" + source.stem + ".o")
            result = subprocess.run([compiler, *FLAGS, "-I", str(SOURCE_ROOT / "src"), "-c",
                                     str(source), "-o", str(target)],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                print(f"FAILED   {name}\n{result.stderr}", end="")
                failed = True
            elif not is_aarch64_object(target):
                print(f"FAILED   {name}: {target.name} is not an AArch64 object")
                failed = True
            else:
                print(f"compiled {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
