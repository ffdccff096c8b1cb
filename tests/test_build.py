"""What the build put into the compiled module."""
import shutil
import struct
import subprocess

import pytest

import vegidx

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
        flags, _, uncompressed = struct.unpack_from("<QQQ", data, position + 40)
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
