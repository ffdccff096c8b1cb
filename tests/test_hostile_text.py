"""Products come from strangers. Their ids, hrefs and values reach the
terminal and the log only as text that cannot act on either (escape
sequences, bidirectional overrides and lone surrogates shown escaped), and an
id no encoder can write fails nothing; no output replaces a product's
metadata documents or a file of its folder; a malformed value is one error
line. And every worker of a batch's own cluster, a replacement for one that
crashed included, is quiet and leaves Ctrl-C to the batch."""
import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import vegidx_cli
from conftest import write_raster
from test_products import (LANDSAT_ID, S2_ID, earth_search_item, jp2_driver,  # noqa: F401
                           landsat_values, make_landsat, make_safe, mtd_xml, planetary_item,
                           s2_cogs, s2_values, save_item)
from vegidx_cli.text import shown

VEGIDX = os.path.join(os.path.dirname(sys.executable), "vegidx")

HOSTILE = [
    pytest.param("\x1b]0;owned\x07", id="osc-title"),
    pytest.param("\x1b[2J\x1b[H", id="csi-clear"),
    pytest.param("\x9b31m", id="c1-csi"),
    pytest.param("\u202egpj.exe", id="bidi-override"),
    pytest.param("\ud800", id="lone-surrogate"),
    pytest.param("a\nCLOUD_MASK          none", id="line-break"),
]


def run_cli(*arguments, env=None, timeout=300):
    """`vegidx` in a subprocess; output as bytes, as the terminal gets it."""
    return subprocess.run([sys.executable, "-m", "vegidx_cli", *map(str, arguments)],
                          capture_output=True, timeout=timeout,
                          env={**os.environ, "VEGIDX_DEVICE": "cpu", **(env or {})})


def assert_harmless(data):
    """Bytes a terminal only shows: UTF-8, every character printable but the
    line ends."""
    text = data.decode("utf-8")
    bad = [c for c in text if c != "\n" and not c.isprintable()]
    assert not bad, (bad, text)
    return text


def item_with(**changes):
    item = earth_search_item()
    for key, value in changes.items():
        if key == "red_href":
            item["assets"]["red"]["href"] = value
        elif key == "baseline":
            item["properties"]["s2:processing_baseline"] = value
        else:
            item[key] = value
    return item


# ------------------------------------------------------------ shown text --

@pytest.mark.parametrize("hostile", HOSTILE)
def test_info_shows_ids_and_hrefs_escaped(s2_cogs, hostile):
    plain = run_cli("info", save_item(s2_cogs, earth_search_item(), "plain.json"))
    item = item_with(id=f"S2{hostile}", baseline=f"05.10{hostile}")
    path = save_item(s2_cogs, item)
    result = run_cli("info", path)
    assert result.returncode == 0, result.stderr
    text = assert_harmless(result.stdout)
    assert f"S2{shown(hostile)}\n" in text and f"05.10{shown(hostile)}\n" in text
    # One line per entry, whatever the values hold.
    assert text.count("\n") == plain.stdout.count(b"\n")
    result = run_cli("info", path, "--json")
    assert result.returncode == 0, result.stderr
    assert result.stdout.isascii()
    data = json.loads(result.stdout)
    assert (data["id"], data["processing_baseline"]) == (
        item["id"], item["properties"]["s2:processing_baseline"])


@pytest.mark.parametrize("hostile", HOSTILE)
def test_an_error_naming_a_file_is_one_harmless_line(tmp_path, s2_cogs, hostile):
    path = save_item(s2_cogs, item_with(red_href=f"missing{hostile}.tif"))
    result = run_cli("ndvi", path, tmp_path / "out.tif")
    assert result.returncode in (1, 2)
    assert result.stdout == b""
    text = assert_harmless(result.stderr)
    assert text.startswith("vegidx: error: ") and text.count("\n") == 1, text
    assert not (tmp_path / "out.tif").exists()


@pytest.mark.parametrize("hostile", HOSTILE)
def test_batch_lines_and_log_show_ids_escaped(tmp_path, s2_cogs, hostile):
    """A good item and a bad one (no NIR) whose ids are hostile, and a plain
    item: each scene runs, the summary is printed, nothing reaches the
    terminal or the log unescaped."""
    good = item_with(id=f"good{hostile}")
    bad = item_with(id=f"bad{hostile}")
    del bad["assets"]["nir"], bad["assets"]["nir-jp2"]
    collection = save_item(s2_cogs, {"type": "FeatureCollection",
                                     "features": [good, bad, earth_search_item()]}, "search.json")
    log = tmp_path / "batch.log"
    result = run_cli("ndvi-batch", collection, "--out-dir", tmp_path / "out", "--workers", "1",
                     "--log", log)
    assert result.returncode == 1, result.stderr
    assert result.stderr == b""
    lines = assert_harmless(result.stdout).splitlines()
    assert len(lines) == 4, lines
    assert f"done   {collection}#good{shown(hostile)} -> " in lines[0] + lines[1] + lines[2]
    failed = [line for line in lines if line.startswith("FAILED ")]
    assert len(failed) == 1 and failed[0].startswith(
        f"FAILED {collection}#bad{shown(hostile)}: ValueError: "), failed
    assert lines[3].startswith("3 scenes: 2 done, 1 failed; ")
    assert len(os.listdir(tmp_path / "out")) == 2
    assert_harmless(log.read_bytes())
    assert f"#bad{shown(hostile)}:\n" in log.read_text()


# -------------------------------------------------- documents stay as they are --

def snapshot(folder):
    """Every file under `folder` (links as their targets) with its bytes."""
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = (
                os.readlink(path) if os.path.islink(path) else open(path, "rb").read())
    return found


def make_product(kind, tmp_path, s2_cogs, s2_values, landsat_values):
    """A product of `kind`: its name, the document it was resolved from, a
    file of its folder that is not a document (None for an item), one of
    its bands."""
    if kind == "item":
        item = save_item(s2_cogs, earth_search_item())
        return item, item, None, str(s2_cogs / "B04.tif")
    if kind == "linked-mtd":    # an item whose calibration comes from its MTD
        (s2_cogs / "MTD_MSIL2A.xml").write_text(mtd_xml("05.10"))
        item = planetary_item()
        del item["properties"]["s2:processing_baseline"]
        item["assets"]["product-metadata"] = {"href": "./MTD_MSIL2A.xml",
                                              "type": "application/xml"}
        return save_item(s2_cogs, item), str(s2_cogs / "MTD_MSIL2A.xml"), None, \
            str(s2_cogs / "B04.tif")
    if kind in ("safe", "safe-mtd"):
        safe = make_safe(tmp_path, s2_values, "05.10")
        (safe / "manifest.safe").write_text("<manifest/>")
        mtd = str(safe / "MTD_MSIL2A.xml")
        return (str(safe) if kind == "safe" else mtd), mtd, str(safe / "manifest.safe"), None
    folder = make_landsat(tmp_path / "landsat", landsat_values)
    (folder / f"{LANDSAT_ID}_ANG.txt").write_text("GROUP = FILE_HEADER\n")
    mtl = str(folder / f"{LANDSAT_ID}_MTL.json")
    return (str(folder) if kind == "landsat" else mtl), mtl, \
        str(folder / f"{LANDSAT_ID}_ANG.txt"), str(folder / f"{LANDSAT_ID}_SR_B4.TIF")


def _hard_link(tmp_path, target):
    link = tmp_path / "hard.tif"
    os.link(target, link)
    return str(link)


def _soft_link(tmp_path, target):
    link = tmp_path / "soft.tif"
    os.symlink(target, link)
    return str(link)


def _spelt_longer(tmp_path, target):
    (tmp_path / "sub").mkdir()
    return os.path.join(tmp_path, "sub", "..", os.path.relpath(target, tmp_path))


# (product kind, output, --preview) from (tmp_path, document, folder file, band);
# None for no --preview.
REFUSED = [
    ("item", lambda d, doc, other, band: doc, None),
    ("item", lambda d, doc, other, band: _hard_link(d, doc), None),
    ("item", lambda d, doc, other, band: _soft_link(d, doc), None),
    ("item", lambda d, doc, other, band: _spelt_longer(d, doc), None),
    ("item", lambda d, doc, other, band: str(d / "out.tif"), lambda d, doc, other, band: doc),
    ("item", lambda d, doc, other, band: str(d / "out.tif"), lambda d, doc, other, band: band),
    ("linked-mtd", lambda d, doc, other, band: doc, None),
    ("linked-mtd", lambda d, doc, other, band: str(d / "out.tif"),
     lambda d, doc, other, band: _hard_link(d, doc)),
    ("safe", lambda d, doc, other, band: doc, None),
    ("safe-mtd", lambda d, doc, other, band: doc, None),
    ("safe", lambda d, doc, other, band: other, None),
    ("safe-mtd", lambda d, doc, other, band: _soft_link(d, other), None),
    ("safe", lambda d, doc, other, band: str(d / "out.tif"), lambda d, doc, other, band: other),
    ("landsat", lambda d, doc, other, band: doc, None),
    ("landsat", lambda d, doc, other, band: other, None),
    ("landsat-mtl", lambda d, doc, other, band: other, None),
    ("landsat-mtl", lambda d, doc, other, band: str(d / "out.tif"),
     lambda d, doc, other, band: band),
]
REFUSED_IDS = ["item", "item-hard-link", "item-symlink", "item-spelt-longer", "preview-item",
               "preview-band", "linked-mtd", "preview-linked-mtd-hard-link", "safe-mtd",
               "mtd-itself", "safe-folder-file", "mtd-folder-file-symlink",
               "preview-safe-folder-file", "landsat-mtl", "landsat-folder-file",
               "mtl-folder-file", "preview-landsat-band"]


@pytest.mark.parametrize("kind, output, preview", REFUSED, ids=REFUSED_IDS)
def test_no_output_replaces_a_document_or_a_file_of_the_product(
        request, tmp_path, s2_cogs, s2_values, landsat_values, kind, output, preview):
    if kind.startswith("safe"):
        request.getfixturevalue("jp2_driver")
    product, document, other, band = make_product(kind, tmp_path, s2_cogs, s2_values,
                                                  landsat_values)
    target = output(tmp_path, document, other, band)
    extra = [] if preview is None else ["--preview", preview(tmp_path, document, other, band)]
    before = snapshot(tmp_path)
    result = run_cli("ndvi", product, target, *extra)
    assert result.returncode == 2, result.stderr
    assert result.stdout == b""
    assert result.stderr.startswith(b"vegidx: ") and result.stderr.count(b"\n") == 1, \
        result.stderr
    assert snapshot(tmp_path) == before
    if preview is None:
        with pytest.raises(ValueError, match="would destroy|would replace|is the input"):
            vegidx_cli.ndvi_product(product, target, verbose=False)
        assert snapshot(tmp_path) == before


def test_a_new_file_in_the_product_folder_is_written(tmp_path, landsat_values):
    folder = make_landsat(tmp_path / "landsat", landsat_values)
    result = run_cli("ndvi", folder, folder / "ndvi.tif", "--quiet")
    assert (result.returncode, result.stderr) == (0, b"")
    assert (folder / "ndvi.tif").exists()


def test_batch_outputs_that_would_replace_a_document_fail_alone(tmp_path, s2_cogs,
                                                                landsat_values):
    """Into a Landsat folder: its own output would replace a file the folder
    holds; an item saved under the name of its own output would be
    replaced; a third product is written."""
    folder = make_landsat(tmp_path / "landsat", landsat_values)
    (folder / f"{LANDSAT_ID}_ndvi.tif").write_bytes(b"not vegidx's")
    item = earth_search_item()
    item["id"] = "S2X"
    for asset in item["assets"].values():
        asset["href"] = str(s2_cogs / asset["href"])
    itself = save_item(folder, item, "S2X_ndvi.tif")
    other = save_item(s2_cogs, earth_search_item())
    before = snapshot(tmp_path)
    result = run_cli("ndvi-batch", folder, itself, other, "--out-dir", folder, "--workers", "1")
    assert result.returncode == 1, result.stderr
    lines = result.stdout.decode().splitlines()
    assert sorted(line.split(" ", 1)[0] for line in lines[:3]) == ["FAILED", "FAILED", "done"]
    for name in (str(folder), itself):
        assert any(line.startswith(f"FAILED {name}: ValueError: output_file ") for line in lines)
    assert lines[3].startswith("3 scenes: 1 done, 2 failed; ")
    after = snapshot(tmp_path)
    assert after.pop(os.path.relpath(folder / f"{S2_ID}_ndvi.tif", tmp_path))
    assert after == before


# ------------------------------------------------------- malformed values --

@pytest.mark.parametrize("scale", ["abc", {}, [], [0.5], True, "NaN"])
@pytest.mark.parametrize("command", ["info", "ndvi"])
def test_a_malformed_value_is_one_error_line(tmp_path, s2_cogs, scale, command):
    item = earth_search_item()
    item["assets"]["red"]["raster:bands"][0]["scale"] = scale
    path = save_item(s2_cogs, item)
    result = run_cli(command, path, *([tmp_path / "out.tif"] if command == "ndvi" else []))
    assert result.returncode == 2, result.stderr
    assert result.stdout == b""
    text = assert_harmless(result.stderr)
    assert text.startswith("vegidx: error: ") and text.count("\n") == 1, text
    assert S2_ID in text and "scale" in text
    assert not (tmp_path / "out.tif").exists()


def test_a_malformed_item_collection_is_one_error_line(tmp_path):
    path = save_item(tmp_path, {"type": "FeatureCollection", "features": 5}, "search.json")
    result = run_cli("ndvi-batch", path, "--out-dir", tmp_path / "out", "--workers", "1")
    assert result.returncode == 2, result.stderr
    assert result.stdout == b""
    text = assert_harmless(result.stderr)
    assert text.startswith("vegidx: error: ") and text.count("\n") == 1, text


# ----------------------------------------------- replacement Dask workers --

def _workers(parent):
    """The worker processes a batch's local cluster spawned."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as handle:
                parent_pid = int(handle.read().rsplit(b")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as handle:
                command = handle.read()
        except (OSError, ValueError, IndexError):
            continue
        if parent_pid == parent and b"spawn_main" in command:
            found.append(int(entry))
    return found


def _ignores_sigint(pid):
    with open(f"/proc/{pid}/status") as handle:
        for line in handle:
            if line.startswith("SigIgn:"):
                return bool(int(line.split()[1], 16) >> (signal.SIGINT - 1) & 1)
    raise AssertionError(f"no SigIgn for {pid}")


def test_a_replacement_worker_is_quiet_and_leaves_ctrl_c_to_the_batch(tmp_path):
    """A worker killed mid-batch: the scenes left run on the worker that
    replaces it, which ignores SIGINT as the first did (a Ctrl-C sent to it
    changes nothing) and writes nothing on the terminal, not even Dask's
    error line for the broken scene that comes last."""
    values = np.full((3000, 3000), 1000.0, np.float32)
    sources = [write_raster(tmp_path / f"s{index}.tif", [values, values * 2],
                            options=["COMPRESS=DEFLATE", "TILED=YES"]) for index in range(6)]
    (tmp_path / "broken.tif").write_bytes(b"II*\x00 truncated")
    sources.append(tmp_path / "broken.tif")
    process = subprocess.Popen(
        [VEGIDX, "ndvi-batch", *sources, "--out-dir", tmp_path / "out", "--red", "1", "--nir",
         "2", "--workers", "1", "--chunk-size", "1", "--device", "cpu"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = process.stdout.readline()
        assert first.startswith("done   "), first + process.stderr.read()
        [crashed] = _workers(process.pid)
        assert _ignores_sigint(crashed)
        os.kill(crashed, signal.SIGKILL)
        second = process.stdout.readline()   # a scene of the replacement
        assert second.startswith("done   "), second + process.stderr.read()
        [replacement] = _workers(process.pid)
        assert replacement != crashed
        assert _ignores_sigint(replacement)
        os.kill(replacement, signal.SIGINT)
        rest, error = process.communicate(timeout=240)
    finally:
        process.kill()
        process.wait()
    assert (process.returncode, error) == (1, "")
    assert rest.splitlines()[-1].startswith("7 scenes: 6 done, 1 failed; ")
    assert sorted(os.listdir(tmp_path / "out")) == [f"s{index}_ndvi.tif" for index in range(6)]
