"""The installed package's type information, as mypy sees it from a user's
code: the stub of the extension module and vegidx_cli's annotations."""
import subprocess
import sys
import textwrap

import pytest

CORRECT = """
    import pathlib
    import vegidx
    from vegidx_cli import BatchReport, ndvi_batch, ndvi_scene, write_preview

    vegidx.ndvi("in.tif", "out.tif", 3, 4)
    vegidx.ndvi(b"in.tif", "out.tif", red_band_index=3, nir_band_index=4, chunk_size=64,
                verbose=False)
    ndvi_scene("B04.tif", pathlib.Path("ndvi.tif"), nir_file="B08.tif", scale=1e-4,
               offset=-0.1, creation_options=["COMPRESS=DEFLATE"], format="COG",
               data_type="Int16", device="cpu", threads=2, mask=False)
    ndvi_scene("scene.tif", "ndvi.tif", 3, 4, band_scale_offset=True)
    size: tuple[int, int] = write_preview("ndvi.tif", "ndvi.png")
    report: BatchReport = ndvi_batch(None, "out", pairs=[("B04.tif", "B08.tif")])
    failed: list[tuple[str, str]] = report.failed
"""


def mypy(tmp_path, code):
    (tmp_path / "snippet.py").write_text(textwrap.dedent(code))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
         str(tmp_path / "cache"), "--no-error-summary", "snippet.py"],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)


def test_correct_calls_pass(tmp_path):
    result = mypy(tmp_path, CORRECT)
    assert (result.returncode, result.stdout) == (0, ""), result.stdout + result.stderr


@pytest.mark.parametrize("call, complaint", [
    ('vegidx.ndvi("in.tif", "out.tif", 3.0, 4)',
     'Argument 3 to "ndvi" has incompatible type "float"'),
    ('vegidx.ndvi("in.tif", "out.tif", 3, 4, chunk_size=25.6)',
     'Argument "chunk_size" to "ndvi" has incompatible type "float"'),
    ('vegidx_cli.ndvi_scene("in.tif", "out.tif", 3.0, 4)',
     'Argument 3 to "ndvi_scene" has incompatible type "float"'),
    ('vegidx_cli.ndvi_scene("B04.tif", "out.tif", nir_file="B08.tif", nir_band_index=1.5)',
     'Argument "nir_band_index" to "ndvi_scene" has incompatible type "float"'),
    ('vegidx_cli.ndvi_batch(["in.tif"], "out", 3, 4.0)',
     'Argument 4 to "ndvi_batch" has incompatible type "float"'),
    ('vegidx_cli.ndvi_scene("in.tif", "out.tif", 3, 4, format="PNG")',
     'Argument "format" to "ndvi_scene" has incompatible type'),
    ('vegidx.ndvi(42, "out.tif", 3, 4)', 'Argument 1 to "ndvi" has incompatible type "int"'),
])
def test_wrong_calls_are_rejected(tmp_path, call, complaint):
    result = mypy(tmp_path, f"import vegidx\nimport vegidx_cli\n{call}\n")
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout.startswith("snippet.py:3: error: ") and complaint in result.stdout, (
        result.stdout)
