"""What the bench scripts share: the C++ helper programs, built on demand,
and warm inputs."""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def build_program(work_dir, name, *libraries):
    """bench/NAME.cpp, built against the system GDAL (and `libraries`) into
    work_dir/NAME when missing or older than its source; returns its path."""
    binary = os.path.join(work_dir, name)
    source = os.path.join(HERE, name + ".cpp")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        flags = [flag for option in ("--cflags", "--libs") for flag in subprocess.run(
            ["gdal-config", option], capture_output=True, text=True, check=True).stdout.split()]
        subprocess.run(["g++", "-O2", "-std=c++17", "-pthread", "-o", binary, source, *flags,
                        *(f"-l{library}" for library in libraries)], check=True)
    return binary


def warm(path):
    """Reads the file through, so that it is in the page cache. This VM
    reclaims pages of files left idle for a few seconds (DAMON): a tool that
    met them cold would read from disk, so every run starts warm."""
    with open(path, "rb") as handle:
        while handle.read(1 << 24):
            pass
