"""The bands a product can give, by their STAC common names, and the bands
each index reads."""
from __future__ import annotations

from collections.abc import Iterable, Sequence

# The bands products resolve, by STAC common name (Landsat's NIR, "nir08",
# is "nir" here, as Sentinel-2's B08 is).
BAND_NAMES: tuple[str, ...] = ("blue", "green", "red", "rededge1", "nir", "swir16", "swir22")

# What a product request reads unless told otherwise: NDVI's bands.
DEFAULT_BANDS: tuple[str, ...] = ("red", "nir")

# The bands each index reads, in the engine's order (the same as
# `vegidx._index_table()`, which the tests compare it with).
INDEX_BANDS: dict[str, tuple[str, ...]] = {
    "ndvi": ("red", "nir"),
    "evi": ("blue", "red", "nir"),
    "evi2": ("red", "nir"),
    "savi": ("red", "nir"),
    "msavi": ("red", "nir"),
    "ndwi": ("green", "nir"),
    "mndwi": ("green", "swir16"),
    "ndmi": ("nir", "swir16"),
    "nbr": ("nir", "swir22"),
    "nbr2": ("swir16", "swir22"),
    "ndre": ("nir", "rededge1"),
}


def _names(values: Iterable[str], what: str) -> tuple[str, ...]:
    """A sequence of names as a tuple; TypeError for a string or a name
    that is not one, ValueError for an empty or repeating one."""
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{what} is a sequence of names, not a string")
    names = tuple(values)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"{what} holds names, not {type(name).__name__}")
    if not names:
        raise ValueError(f"{what} is empty")
    repeated = sorted({name for name in names if names.count(name) > 1})
    if repeated:
        raise ValueError(f"{what} names {', '.join(repeated)} more than once")
    return names


def _known(given: Iterable[str], what: str, known: Iterable[str], one: str, many: str,
           listed: str) -> tuple[str, ...]:
    """`given` as a tuple of names from `known`; ValueError naming the others."""
    names = _names(given, what)
    known = tuple(known)
    unknown = [name for name in names if name not in known]
    if unknown:
        raise ValueError(f"unknown {many if len(unknown) > 1 else one} "
                         f"{', '.join(map(repr, unknown))}: {listed} {', '.join(known)}")
    return names


def checked_bands(bands: Iterable[str]) -> tuple[str, ...]:
    """`bands` as a tuple of known band names."""
    return _known(bands, "bands", BAND_NAMES, "band", "bands", "products give")


def checked_indices(indices: Iterable[str]) -> tuple[str, ...]:
    """`indices` as a tuple of known index names."""
    return _known(indices, "indices", INDEX_BANDS, "index", "indexes", "the indices are")


def index_bands(indices: Iterable[str]) -> tuple[str, ...]:
    """The bands `indices` read together: each band once, in the order the
    index table first names it (whatever the order of `indices`)."""
    wanted = set(checked_indices(indices))
    bands: list[str] = []
    for index, names in INDEX_BANDS.items():
        if index in wanted:
            bands += [name for name in names if name not in bands]
    return tuple(bands)


def needing(bands: str | Sequence[str], indices: Sequence[str] | None) -> str:
    """The requested `indices` that read one of `bands`, as ' (for ndmi,
    nbr2)', for messages about a band a product lacks; '' when none do."""
    wanted = {bands} if isinstance(bands, str) else set(bands)
    users = [index for index in indices or ()
             if wanted.intersection(INDEX_BANDS.get(index, ()))]
    return f" (for {', '.join(users)})" if users else ""
