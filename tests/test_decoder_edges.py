"""Files at the edges of what vegidx's own block decoding takes: what it
accepts it reads exactly as GDAL does, and what it cannot read exactly it
leaves to GDAL (or, for a block no one can read exactly, fails naming it)."""
import os
import struct
import zlib

import numpy as np
import pytest
from osgeo import gdal

import vegidx
from conftest import (ENGINE_IMPORTS, assert_bits_equal, engine_request, engine_run, read_band,
                      reference_ndvi, run_python, write_raster)

HEIGHT, WIDTH = 150, 200
TILED = ["COMPRESS=DEFLATE", "TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=48"]


def scene_bands(dtype=np.uint16, high=5000):
    rng = np.random.default_rng(7)
    return [rng.integers(1, high, (HEIGHT, WIDTH)).astype(dtype) for _ in range(2)]


def gdal_bands(path):
    """Bands 1 and 2 as GDAL reads them."""
    dataset = gdal.Open(str(path))
    return [dataset.GetRasterBand(n).ReadAsArray() for n in (1, 2)]


def directory(path):
    """{tag: (type, count, position of the entry)} of a little-endian classic
    TIFF's first directory."""
    with open(path, "rb") as handle:
        data = handle.read()
    assert data[:4] == b"II*\0"
    start = struct.unpack_from("<I", data, 4)[0]
    entries = {}
    for i in range(struct.unpack_from("<H", data, start)[0]):
        at = start + 2 + 12 * i
        tag, kind, count = struct.unpack_from("<HHI", data, at)
        entries[tag] = (kind, count, at)
    return entries


def patch_tag(path, tag, value, new_tag=None):
    """Sets every value of tag `tag` (one, or two SHORTs) to `value` (a
    single SHORT becomes a LONG when the value needs it), and renumbers it
    `new_tag` if given."""
    kind, count, at = directory(path)[tag]
    assert count == 1 or (kind == 3 and count == 2)
    if kind == 3 and count == 1 and value > 0xFFFF:
        kind = 4
    with open(path, "r+b") as handle:
        handle.seek(at)
        handle.write(struct.pack("<HHI", new_tag or tag, kind, count))
        handle.write(struct.pack("<HH", value, value if count == 2 else 0) if kind == 3
                     else struct.pack("<I", value))


def run(path, output, chunk_size=7, threads=None, options=(), nir_path=None, **env):
    """How the engine's call ends on bands 1 and 2 of `path` (or band 1 of
    `path` and of `nir_path`): ("ok", the NDVI) or (the exception's type
    name, its message)."""
    saved = {name: os.environ.get(name) for name in env}
    os.environ.update(env)
    try:
        engine_run(str(path), str(nir_path or path), str(output), 1, 1 if nir_path else 2,
                   chunk_size=chunk_size, threads=threads, verbose=False, announce=False, device="cpu",
                   creation_options=list(options))
        return "ok", read_band(output)
    except Exception as error:  # every failure is compared, whatever its type
        assert not os.path.exists(output)
        return type(error).__name__, str(error)
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def assert_same_end(ours, gdals):
    assert ours[0] == gdals[0]
    if ours[0] == "ok":
        assert_bits_equal(ours[1], gdals[1])
    else:
        assert ours[1] == gdals[1]


def ycbcr(path):
    # GDAL writes YCbCr only with JPEG: an RGB file relabelled. GDAL then
    # converts every pixel to RGB, which a neutral grey first block hides.
    rng = np.random.default_rng(3)
    bands = [rng.integers(0, 256, (HEIGHT, WIDTH)) for _ in range(3)]
    for band in bands:
        band[:48, :64] = 128
    write_raster(path, bands, dtype=gdal.GDT_Byte, options=TILED + ["PHOTOMETRIC=RGB"])
    patch_tag(path, 262, 6)
    # Chroma not subsampled (the default is 2 x 2): the predictor tag (1)
    # becomes YCbCrSubSampling 1, 1.
    with open(path, "r+b") as handle:
        handle.seek(directory(path)[317][2])
        handle.write(struct.pack("<HHIHH", 530, 3, 2, 1, 1))


def patched(tag, value, new_tag=None):
    def make(path):
        write_raster(path, scene_bands(), dtype=gdal.GDT_UInt16, options=TILED)
        patch_tag(path, tag, value, new_tag)
    return make


def cmyk(path):
    rng = np.random.default_rng(4)
    write_raster(path, [rng.integers(0, 256, (HEIGHT, WIDTH)) for _ in range(4)],
                 dtype=gdal.GDT_Byte, options=TILED + ["PHOTOMETRIC=RGB", "ALPHA=NO"])
    patch_tag(path, 262, 5)


def min_is_white(path):
    write_raster(path, scene_bands(np.uint8, 255), dtype=gdal.GDT_Byte,
                 options=TILED + ["PHOTOMETRIC=MINISWHITE"])


# name: (how the file is made, why vegidx leaves it to GDAL, or "" when it
# decodes it itself)
TAGGED = {
    "ycbcr": (ycbcr, "a photometric interpretation GDAL converts"),
    "cmyk": (cmyk, "a photometric interpretation GDAL converts"),
    "palette": (patched(262, 3), "a photometric interpretation GDAL converts"),
    "min-is-white": (min_is_white, ""),
    # The predictor tag (a predictor of 1) becomes FillOrder 2.
    "fill-order-2": (patched(317, 2, new_tag=266), "bits in reverse order"),
    "void-sample-format": (patched(339, 4), "its samples are not what GDAL reads"),
}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("name", list(TAGGED))
def test_samples_gdal_reads_otherwise_are_left_to_it(name, threads, tmp_path):
    make, reason = TAGGED[name]
    path = tmp_path / "scene.tif"
    make(path)
    assert vegidx._direct_refusal(str(path), 1, 2) == reason
    ours = run(path, tmp_path / "out.tif", threads=threads)
    gdals = run(path, tmp_path / "out.tif", threads=threads, VEGIDX_DIRECT_DECODE="NO")
    assert_same_end(ours, gdals)
    # GDAL's libtiff reverses the bits of a FillOrder 2 block, which then
    # does not inflate; its threaded decoding takes them as they are.
    if name == "fill-order-2":
        assert ours[0] == ("RuntimeError" if threads == 1 else "ok")
    else:
        assert ours[0] == "ok"
        assert_bits_equal(ours[1], reference_ndvi(*gdal_bands(path)))


def test_tiles_far_taller_than_the_raster(tmp_path):
    # 64 x 50 in tiles of 16 x 4194304: a cache sized by the tiles' rows
    # would be 2 GB; by the raster's, 25 KB. Under a 1.5 GB address space.
    path = tmp_path / "tall.tif"
    rng = np.random.default_rng(5)
    bands = [rng.integers(1, 255, (50, 64)) for _ in range(2)]
    write_raster(path, bands, dtype=gdal.GDT_Byte,
                 options=["COMPRESS=DEFLATE", "TILED=YES", "BLOCKXSIZE=16",
                          "BLOCKYSIZE=4194304", "INTERLEAVE=BAND"])
    assert vegidx._direct_refusal(str(path), 1, 2) == ""
    result = run_python(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1500 << 20, 1500 << 20))
        {ENGINE_IMPORTS}
        run({engine_request(str(path), str(path), str(tmp_path / 'out.tif'), 1, 2,
                            chunk_size=7, threads=2, verbose=False, announce=False,
                            device="cpu")!r})
        """)
    assert result.returncode == 0, result.stderr
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(*gdal_bands(path)))


@pytest.mark.parametrize("options", [["COMPRESS=DEFLATE", "BLOCKYSIZE=8"], TILED],
                         ids=["strips", "tiles"])
def test_a_height_of_2_to_the_31_minus_1(options, tmp_path):
    path = tmp_path / "scene.tif"
    write_raster(path, scene_bands(), dtype=gdal.GDT_UInt16, options=options)
    patch_tag(path, 257, 2**31 - 1)
    assert gdal.Open(str(path)).RasterYSize == 2**31 - 1
    assert vegidx._direct_refusal(str(path), 1, 2) == "a block is missing or lies outside the file"
    if options == TILED:
        return  # GDAL reads the missing tiles as zeros: 2^31 rows of them
    # A tiled output: a striped one 2^31 rows tall takes GDAL seconds to
    # set up and take down.
    ours = run(path, tmp_path / "out.tif", options=["TILED=YES"])
    gdals = run(path, tmp_path / "out.tif", options=["TILED=YES"], VEGIDX_DIRECT_DECODE="NO")
    assert_same_end(ours, gdals)
    assert ours[0] == "RuntimeError"


def test_a_file_renamed_over_the_input_once_gdal_has_it_open(tmp_path):
    path = tmp_path / "scene.tif"
    write_raster(path, scene_bands(), dtype=gdal.GDT_UInt16, options=TILED)
    other = write_raster(tmp_path / "other.tif", [band[::-1] for band in scene_bands()],
                         dtype=gdal.GDT_UInt16, options=TILED)
    assert vegidx._direct_refusal(str(path), 1, 2) == ""
    assert vegidx._direct_refusal(str(path), 1, 2, replaced_by=other) == \
        "not the file GDAL opened"


# The Nth allocation of decoding space fails. With 4 decoding threads, 1 is
# the asking thread's scratch space, 2 to 4 the helpers', 5 the first-block
# check's, the later ones a thread's buffer of compressed bytes growing as it
# decodes.
@pytest.mark.parametrize("failing", [1, 2, 3, 4, 5, 6, 7, 8, 9])
def test_an_allocation_failure_in_the_decoding_leaves_the_rows_to_gdal(failing, tmp_path):
    path = tmp_path / "scene.tif"
    bands = scene_bands()
    write_raster(path, bands, dtype=gdal.GDT_UInt16, options=TILED)
    result = run_python(f"""
        {ENGINE_IMPORTS}
        run({engine_request(str(path), str(path), str(tmp_path / 'out.tif'), 1, 2,
                            chunk_size=7, verbose=False, announce=False, device="cpu")!r})
        """, env={"VEGIDX_DECODER_FAILING_ALLOCATION": str(failing),
                  "VEGIDX_DECODER_THREADS": "4"})
    assert result.returncode == 0, result.stderr
    assert_bits_equal(read_band(tmp_path / "out.tif"), reference_ndvi(*bands))


def replace_block(path, column, row, stream):
    """Makes block (column, row) of a pixel-interleaved tiled file `stream`,
    written at the end of the file."""
    entries = directory(path)
    across = -(-WIDTH // 64)
    index = row * across + column
    with open(path, "r+b") as handle:
        handle.seek(0, os.SEEK_END)
        offset = handle.tell()
        handle.write(stream)
        for tag, value in ((324, offset), (325, len(stream))):
            kind, count, at = entries[tag]
            assert kind in (3, 4) and count > 1
            form = "<H" if kind == 3 else "<I"
            handle.seek(at + 8)
            table = struct.unpack("<I", handle.read(4))[0]
            handle.seek(table + struct.calcsize(form) * index)
            handle.write(struct.pack(form, value))


def overlong_scene(path, column, row, garbage):
    """A scene whose block (column, row) inflates past its size: the last
    rows of its block row hold one value, and the stream goes on with it, so
    that a match runs over the block's end. With `garbage`, the stream then
    goes on with bytes that do not inflate."""
    bands = scene_bands()
    bands[0][48 * row + 32:48 * row + 48] = 1000
    bands[1][48 * row + 32:48 * row + 48] = 3000
    write_raster(path, bands, dtype=gdal.GDT_UInt16, options=TILED)
    block = gdal.Open(str(path)).ReadRaster(64 * column, 48 * row, 64, 48, band_list=[1, 2],
                                            buf_pixel_space=4, buf_line_space=256,
                                            buf_band_space=2)
    compressor = zlib.compressobj(9)
    stream = compressor.compress(block + block[-4:] * 300)
    if garbage:
        stream += compressor.flush(zlib.Z_FULL_FLUSH) + b"\xff" * 16
    else:
        stream += compressor.flush()
    replace_block(path, column, row, stream)
    return bands


# Files of one kind (their tags alike but for where their blocks lie) are
# checked against GDAL once a call: a later one's first block, overlong and
# then not inflating, fails its read in the words the check fails with.
@pytest.mark.parametrize("damaged", ["red", "nir"], ids=["checked", "not-checked"])
def test_a_first_block_no_one_reads_fails_alike_checked_or_not(damaged, tmp_path):
    paths = {}
    for name, band in zip(("red", "nir"), scene_bands()):
        band[32:48] = 2000
        paths[name] = tmp_path / f"{name}.tif"
        write_raster(paths[name], [band], dtype=gdal.GDT_UInt16, options=TILED)
    path = paths[damaged]
    block = gdal.Open(str(path)).ReadRaster(0, 0, 64, 48)
    compressor = zlib.compressobj(9)
    replace_block(path, 0, 0, compressor.compress(block + block[-2:] * 600) +
                  compressor.flush(zlib.Z_FULL_FLUSH) + b"\xff" * 16)
    for chunk_size in (1, 7, 256):
        for threads in (1, 2):
            assert run(paths["red"], tmp_path / "out.tif", chunk_size, threads,
                       nir_path=paths["nir"]) == (
                "RuntimeError", f"failed to read rows 0 to 47 of band 1 of '{path}': block 0 "
                "inflates past its size, into data that does not inflate")


# The first block is the one checked against GDAL's reading: one that
# inflates past its size is passed over for the next.
@pytest.mark.parametrize("column, row, number", [(0, 0, 0), (1, 1, 5)],
                         ids=["first-block", "a-later-block"])
@pytest.mark.parametrize("garbage", [False, True], ids=["decodes", "then-garbage"])
def test_a_block_that_inflates_past_its_size_reads_the_same_every_way(column, row, number,
                                                                      garbage, tmp_path):
    path = tmp_path / "scene.tif"
    bands = overlong_scene(path, column, row, garbage)
    ends = {(chunk_size, threads): run(path, tmp_path / "out.tif", chunk_size, threads)
            for chunk_size in (1, 7, 256) for threads in (1, 2)}
    for end in ends.values():
        if garbage:
            assert end == ("RuntimeError", f"failed to read rows {48 * row} to {48 * row + 47} "
                           f"of band 1 of '{path}': block {number} inflates past its size, "
                           "into data that does not inflate")
        else:
            # GDAL's own reading leaves the end of the block as earlier
            # reads left it; vegidx gives the block's bytes.
            assert end[0] == "ok"
            assert_bits_equal(end[1], reference_ndvi(*bands))
