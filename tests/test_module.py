"""The module surface: documentation, argument conversion, import behaviour."""
import pathlib
import sys

import numpy as np
import pytest

import vegidx
from conftest import HEADER, PROGRESS, read_band, reference_ndvi, run_python, write_raster

SIGNATURE = (
    "ndvi(input_file: str, output_file: str, "
    "red_band_index: typing.SupportsInt | typing.SupportsIndex, "
    "nir_band_index: typing.SupportsInt | typing.SupportsIndex, "
    "chunk_size: typing.SupportsInt | typing.SupportsIndex = 256, "
    "verbose: bool = True) -> None")

DOCSTRING_LINES = [
    "Computes the Normalized Difference Vegetation Index (NDVI) from a raster file.",
    "",
    "This function reads the specified red and near-infrared (NIR) bands from the input",
    "raster, processes the NDVI on the GPU, and writes the results directly to disk.",
    "",
    "Args:",
    "    input_file (str): Path to the input GeoTIFF file.",
    "    output_file (str): Path where the resulting NDVI GeoTIFF will be saved.",
    "    red_band_index (int): The index of the Red band.",
    "    nir_band_index (int): The index of the Near-Infrared band.",
    "    chunk_size (int, optional): The height of the chunk to process in memory at once. "
    "Defaults to 256.",
    "    verbose (bool, optional): If True, displays a progress bar. Defaults to True.",
]


def test_module_documentation():
    assert vegidx.__doc__ == "CUDA-accelerated Raster Algebra Calculator."


def test_ndvi_docstring_byte_for_byte():
    docstring = "\n" + "".join(line + "\n" for line in DOCSTRING_LINES)
    assert len(docstring) == 682
    assert vegidx.ndvi.__doc__ == SIGNATURE + "\n\n" + docstring + "\n"


@pytest.fixture
def scene(tmp_path):
    return write_raster(tmp_path / "in.tif", [np.full((3, 4), 2.0, np.float32),
                                              np.full((3, 4), 3.0, np.float32)])


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Number:
    """No __index__, but int() works on it."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize("arguments, keywords", [
    ((), {}),
    ((1, 2), {}),
    ((1, 2, 256, True), {}),
    ((True, 2), {}),                                  # True counts as 1
    ((np.int64(1), np.int32(2)), {}),
    ((Index(1), Index(2), Index(3)), {}),
    ((Number(1), 2), {"chunk_size": Number(2)}),
    ((1, 2), {"verbose": None}),
    ((1, 2), {"verbose": 0}),
    ((1, 2), {"verbose": np.bool_(False)}),
])
def test_accepted_arguments(tmp_path, scene, arguments, keywords):
    output = str(tmp_path / "out.tif")
    if not arguments:
        keywords = {"verbose": False, "chunk_size": 2, "nir_band_index": 2, "red_band_index": 1,
                    "output_file": output, "input_file": scene}
        vegidx.ndvi(**keywords)
    else:
        vegidx.ndvi(scene, output, *arguments, **keywords)
    assert read_band(output)[0, 0] == reference_ndvi(2.0, 3.0)


@pytest.mark.parametrize("as_bytes", [bytes, bytearray])
def test_paths_as_bytes(tmp_path, scene, as_bytes):
    output = tmp_path / "out.tif"
    vegidx.ndvi(as_bytes(scene.encode()), as_bytes(str(output).encode()), 1, 2, verbose=False)
    assert output.exists()


def test_defaults_are_256_rows_and_verbose(tmp_path, scene, capfd):
    vegidx.ndvi(scene, str(tmp_path / "out.tif"), 1, 2)
    assert capfd.readouterr().out == HEADER + PROGRESS


@pytest.mark.parametrize("arguments, keywords", [
    ((1.0, 2), {}),                          # a float, even when integral
    ((1, 2.5), {}),
    ((1, 2), {"chunk_size": 2**31}),         # outside 32 bits: TypeError, not OverflowError
    ((1, 2), {"chunk_size": -2**31 - 1}),
    ((1, 2), {"verbose": "yes"}),
    ((1, 2), {"verbose": []}),
    (("1", 2), {}),
    ((1,), {}),                              # missing argument
    ((1, 2, 3, True, "extra"), {}),          # too many
    ((1, 2), {"chunksize": 3}),              # unknown keyword
    ((1, 2, 3), {"chunk_size": 3}),          # given twice
])
def test_rejected_arguments_raise_type_error_before_opening(tmp_path, arguments, keywords,
                                                            capfd):
    # The input does not exist: reaching the pipeline would raise FileNotFoundError.
    with pytest.raises(TypeError) as raised:
        vegidx.ndvi(str(tmp_path / "missing.tif"), str(tmp_path / "out.tif"), *arguments,
                    **keywords)
    assert "ndvi(): incompatible function arguments" in str(raised.value)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("make_path", [pathlib.Path, lambda p: 42])
def test_path_objects_are_rejected(tmp_path, make_path):
    with pytest.raises(TypeError):
        vegidx.ndvi(make_path(tmp_path / "missing.tif"), str(tmp_path / "out.tif"), 1, 2)


def test_reimport_returns_the_cached_module():
    original = sys.modules.pop("vegidx")
    original_doc = original.__doc__
    original.__doc__ = "changed by the user"
    try:
        import vegidx as again
        assert again is original
        assert again.__doc__ == "changed by the user"   # the body did not run again
    finally:
        original.__doc__ = original_doc
        sys.modules["vegidx"] = original


def test_import_in_a_subinterpreter_fails():
    result = run_python("""
        import _interpreters
        interpreter = _interpreters.create()
        try:
            failure = _interpreters.exec(interpreter, "import vegidx")
        finally:
            _interpreters.destroy(interpreter)
        print(failure.type.__name__, failure.msg)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError"), result.stdout
    assert "subinterpreter" in result.stdout
