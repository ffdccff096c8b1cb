"""The indices' arithmetic: each formula in float64 from float32 band values,
rounded once to float32, equal bit for bit to numpy evaluating the same
expression; a zero or non-finite denominator gives the canonical NaN."""
import numpy as np
import pytest

import vegidx
from conftest import CANONICAL_NAN, assert_bits_equal, reference_ndvi


def nd(a, b):
    return (a - b) / (a + b)


# name: (bands in the engine's order, the numpy float64 reference)
REFERENCES = {
    "evi": (("blue", "red", "nir"),
            lambda b, r, n: 2.5 * (n - r) / (n + 6 * r - 7.5 * b + 1)),
    "evi2": (("red", "nir"), lambda r, n: 2.5 * (n - r) / (n + 2.4 * r + 1)),
    "savi": (("red", "nir"), lambda r, n: 1.5 * (n - r) / (n + r + 0.5)),
    "msavi": (("red", "nir"),
              lambda r, n: (2 * n + 1 - np.sqrt((2 * n + 1) ** 2 - 8 * (n - r))) / 2),
    "ndwi": (("green", "nir"), nd),
    "mndwi": (("green", "swir16"), nd),
    "ndmi": (("nir", "swir16"), nd),
    "nbr": (("nir", "swir22"), nd),
    "nbr2": (("swir16", "swir22"), nd),
    "ndre": (("nir", "rededge1"), nd),
}


def denominator(name, planes):
    """The formula's denominator in float64 (None: it has none)."""
    p = [plane.astype(np.float64) for plane in planes]
    if name == "evi":
        return p[2] + 6 * p[1] - 7.5 * p[0] + 1
    if name == "evi2":
        return p[1] + 2.4 * p[0] + 1
    if name == "savi":
        return p[1] + p[0] + 0.5
    if name == "msavi":
        return None
    return p[0] + p[1]


def expected(name, planes):
    bands, formula = REFERENCES[name]
    with np.errstate(all="ignore"):
        result = formula(*(plane.astype(np.float64) for plane in planes))
        below = denominator(name, planes)
        if below is not None:
            result = np.where((below == 0) | ~np.isfinite(below), np.nan, result)
        result = result.astype(np.float32)
    return np.where(np.isnan(result), CANONICAL_NAN, result)


def computed(name, planes):
    raw = vegidx._index_values(name, [np.ascontiguousarray(p, np.float32).tobytes()
                                      for p in planes])
    return np.frombuffer(raw, np.float32)


def band_values(count, size, seed):
    """Reflectances as calibration gives them, with the values that make
    denominators zero or not finite, and specials."""
    rng = np.random.default_rng(seed)
    planes = [rng.uniform(-0.2, 1.2, size).astype(np.float32) for _ in range(count)]
    specials = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 1e-30, -1e-30, 3e38, 0.5,
                         -0.5, 1e-45], np.float32)
    for k, plane in enumerate(planes):
        plane[:len(specials)] = np.roll(specials, k)
        plane[len(specials):2 * len(specials)] = specials
    # Exact zero denominators: a + b == 0, and EVI's n + 6r - 7.5b + 1 == 0.
    planes[0][40] = 0.25
    planes[1][40] = -0.25
    if count == 3:
        planes[0][41], planes[1][41], planes[2][41] = 0.4, 0.25, 0.5   # 0.5 + 1.5 - 3 + 1
    return planes


@pytest.mark.parametrize("name", sorted(REFERENCES))
def test_each_index_equals_numpy_bit_for_bit(name):
    bands, _ = REFERENCES[name]
    planes = band_values(len(bands), 20000, seed=len(name))
    assert_bits_equal(computed(name, planes), expected(name, planes))


def test_ndvi_keeps_its_own_arithmetic():
    red, nir = band_values(2, 5000, seed=3)
    assert_bits_equal(computed("ndvi", [red, nir]), reference_ndvi(red, nir))


def test_the_table_names_each_index_and_its_bands():
    table = dict(vegidx._index_table())
    assert list(table) == ["ndvi", *REFERENCES]
    assert table["ndvi"] == ["red", "nir"]
    for name, (bands, _) in REFERENCES.items():
        assert table[name] == list(bands)


@pytest.mark.parametrize("name, planes, message", [
    ("ndxi", 2, "unknown index 'ndxi' \\(known: ndvi, evi, evi2, savi, msavi, ndwi, mndwi, "
                "ndmi, nbr, nbr2, ndre\\)"),
    ("evi", 2, "evi takes 3 bands"),
])
def test_bad_requests(name, planes, message):
    with pytest.raises(ValueError, match=message):
        vegidx._index_values(name, [bytes(8)] * planes)
