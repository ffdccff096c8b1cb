"""The per-pixel arithmetic, bit for bit, through the public call."""
import numpy as np
import pytest

import vegidx
from conftest import assert_bits_equal, read_band, reference_ndvi, write_raster

F32_NEAR_MINUS_1E6 = float(np.float32(-1e-6))
NAN = float("nan")
INF = float("inf")

# (red, nir, expected float32 bit pattern, or None where only NaN is required)
CASES = [
    (0.0, 0.0, 0x00000000),
    (100.0, 100.0, 0x00000000),
    (-100.0, -100.0, 0x80000000),            # -0.0, sign bit kept
    (0.0, 1.0, 0x3F7FFFEF),                  # 1 / (1 + 1e-6) with a double denominator
    (1.0, 0.0, 0xBF7FFFEF),
    (2000.0, 3000.0, 0x3E4CCCCD),            # 0.2
    (2.0**24, 1.0, 0xBF7FFFFF),              # the float sum rounds before widening
    (-0.5, 0.5, 0x49742400),                 # zero sum: 1e6 exactly
    (-1.0, 0.0, 0xBF800008),                 # outside [-1, 1], not clamped
    (0.0, F32_NEAR_MINUS_1E6, None),         # tiny denominator, checked below
    (NAN, 1.0, None),
    (1.0, NAN, None),
    (1.0, INF, None),                        # inf / inf
    (-3e38, 3e38, 0x7F800000),               # the difference overflows to +inf
    (3e38, 3e38, 0x00000000),                # the sum overflows to +inf
    (1e-40, 2e-40, None),                    # subnormal operands are not flushed
]


@pytest.fixture
def table_output(tmp_path, backend):
    red = np.array([[case[0] for case in CASES]], dtype=np.float32)
    nir = np.array([[case[1] for case in CASES]], dtype=np.float32)
    source = write_raster(tmp_path / "table.tif", [red, nir])
    vegidx.ndvi(source, str(tmp_path / "ndvi.tif"), 1, 2, verbose=False)
    return red[0], nir[0], read_band(tmp_path / "ndvi.tif")[0]


def test_documented_cases_bit_for_bit(table_output):
    _, _, output = table_output
    bits = output.view(np.uint32)
    for index, (red, nir, expected) in enumerate(CASES):
        if expected is not None:
            assert bits[index] == expected, (red, nir, hex(bits[index]))


def test_nan_and_infinite_inputs_give_nan(table_output):
    red, nir, output = table_output
    for index, (r, n, _) in enumerate(CASES):
        if np.isnan(r) or np.isnan(n) or np.isinf(n) and np.isfinite(r):
            assert np.isnan(output[index]), (r, n, output[index])


def test_tiny_denominator_is_not_zero(table_output):
    _, _, output = table_output
    value = output[[i for i, case in enumerate(CASES) if case[1] == F32_NEAR_MINUS_1E6][0]]
    assert -4.0e8 < value < -3.9e8


def test_subnormal_difference_survives(table_output):
    red, nir, output = table_output
    index = [i for i, case in enumerate(CASES) if case[0] == 1e-40][0]
    assert output[index] != 0.0
    assert_bits_equal(output[index], reference_ndvi(red[index], nir[index]))


def test_whole_table_matches_reference(table_output):
    red, nir, output = table_output
    assert_bits_equal(output, reference_ndvi(red, nir))


def test_random_values_match_reference(tmp_path, backend):
    rng = np.random.default_rng(7)
    shape = (37, 53)
    # Mixed magnitudes, signs and specials, including subnormals.
    red = (rng.standard_normal(shape) * 10.0 ** rng.integers(-42, 38, shape)).astype(np.float32)
    nir = (rng.standard_normal(shape) * 10.0 ** rng.integers(-42, 38, shape)).astype(np.float32)
    red.flat[::17] = np.nan
    nir.flat[::23] = np.inf
    nir.flat[5::29] = -red.flat[5::29]
    source = write_raster(tmp_path / "random.tif", [red, nir])
    vegidx.ndvi(source, str(tmp_path / "ndvi.tif"), 1, 2, chunk_size=5, verbose=False)
    assert_bits_equal(read_band(tmp_path / "ndvi.tif"), reference_ndvi(red, nir))


def test_large_chunks_split_over_cores_give_the_same_bits(tmp_path):
    # 517 x 1031 = 533,027 pixels in one chunk: large enough to be shared out
    # between threads, with a remainder that is not a multiple of the vector width.
    rng = np.random.default_rng(21)
    shape = (517, 1031)
    red = (rng.standard_normal(shape) * 10.0 ** rng.integers(-40, 38, shape)).astype(np.float32)
    nir = (rng.standard_normal(shape) * 10.0 ** rng.integers(-40, 38, shape)).astype(np.float32)
    red.flat[::101] = np.nan
    source = write_raster(tmp_path / "large.tif", [red, nir])
    vegidx.ndvi(source, str(tmp_path / "ndvi.tif"), 1, 2, chunk_size=517, verbose=False)
    assert_bits_equal(read_band(tmp_path / "ndvi.tif"), reference_ndvi(red, nir))
