"""The typed results of resolving a product, and the options that steer it."""
from __future__ import annotations

from collections.abc import Iterator, Mapping
from dataclasses import asdict, dataclass
from typing import Any, Literal, Union

from vegidx_cli.engine import EngineBand, EngineMask, SuspectValues
from vegidx_cli.products.bands import DEFAULT_BANDS, checked_bands, checked_indices, index_bands
from vegidx_cli.text import shown
from vegidx_cli.paths import AnyPath

Kind = Literal["stac-item", "sentinel-2-safe", "landsat-mtl"]
Mission = Literal["sentinel-2", "landsat"]

TIMEOUT = 30.0              # seconds for one read of a document by URL

# GDAL configuration options for reads through vegidx's GDAL (KEY, VALUE).
Config = tuple[tuple[str, str], ...]


@dataclass(frozen=True)
class ItemReference:
    """One item of an ItemCollection: the item itself and the location its
    relative hrefs resolve against. Passed to batch workers as it is."""
    item: dict[str, Any]
    location: str
    label: str

    def __repr__(self) -> str:
        return f"ItemReference({self.label!r})"


Product = Union[AnyPath, Mapping[str, Any], ItemReference]


# ----------------------------------------------------------------- results --

@dataclass(frozen=True)
class Band:
    """One band as the engine reads it."""
    href: str           # resolved against the product's location, as the product names it
    file: str           # the name GDAL opens (URLs through its network file systems)
    source: str         # the asset key, IMAGE_FILE or MTL entry it came from
    number: int         # band within the file, from 1
    scale: float
    offset: float
    nodata: float | None
    calibration_source: str
    # The pixel size in metres, as the product names it (a SAFE IMAGE_FILE's
    # or an asset key's _20m, an asset's gsd) or else the band's native one;
    # None when neither is known. Sentinel-2's 20 m bands lie on a grid
    # twice as coarse as its 10 m ones.
    resolution_m: float | None = None


@dataclass(frozen=True, eq=False)
class Bands(Mapping[str, Band]):
    """A scene's bands by role ("red", "nir", ...), in the order asked: a
    read-only mapping whose bands are dataclass fields, so that what rewrites
    a scene field by field (`dataclasses.replace`) reaches each band."""
    pairs: tuple[tuple[str, Band], ...]

    def __getitem__(self, role: str) -> Band:
        for name, band in self.pairs:
            if name == role:
                return band
        raise KeyError(role)

    def __iter__(self) -> Iterator[str]:
        return (name for name, _ in self.pairs)

    def __len__(self) -> int:
        return len(self.pairs)

    def __hash__(self) -> int:
        return hash(self.pairs)

    def __repr__(self) -> str:
        return f"Bands({dict(self.pairs)!r})"


@dataclass(frozen=True)
class CloudMask:
    """A cloud and shadow mask read in the same pass: pixels whose class is
    one of `values` (kind "classes", Sentinel-2 SCL) or with any of the bits
    `values` set (kind "bits", Landsat QA_PIXEL) come out NaN, grown by
    `dilate` pixels except for the `undilated` ones (no data)."""
    href: str
    file: str
    kind: Literal["classes", "bits"]
    values: tuple[int, ...]
    undilated: tuple[int, ...]
    dilate: int
    band: int = 1

    @property
    def rule(self) -> str:
        name = "SCL classes" if self.kind == "classes" else "QA_PIXEL bits"
        text = f"{name} {','.join(map(str, self.values))}"
        return text + (f", dilated by {self.dilate}" if self.dilate else "")

    @property
    def description(self) -> str:
        return f"{self.rule} ({self.href})"


@dataclass(frozen=True)
class ProductScene:
    """A product resolved: what to read, how to calibrate it, what to mask,
    and the provenance the output records."""
    source: str
    kind: Kind
    mission: Mission
    id: str
    bands: Mapping[str, Band]       # by role ("red", "nir", ...), in the order asked
    processing_baseline: str | None
    cloud_mask: CloudMask | None
    suspect_red_range: tuple[int, int] | None
    strict_calibration: bool = False
    # The metadata documents read on the local disk (the product's own, and
    # one it links), and the product's folder (SAFE, Landsat): no output may
    # replace any of them, nor an existing file in the folder.
    documents: tuple[str, ...] = ()
    folder: str | None = None

    def __post_init__(self) -> None:
        if not isinstance(self.bands, Bands):
            object.__setattr__(self, "bands", Bands(tuple(self.bands.items())))

    @property
    def red(self) -> Band:
        return self.bands["red"]

    @property
    def nir(self) -> Band:
        return self.bands["nir"]

    def _provenance_order(self) -> list[tuple[str, Band]]:
        """The bands in the order provenance lists them: red and NIR first
        (as NDVI's outputs always have), then the others as asked."""
        first = [(role, self.bands[role]) for role in ("red", "nir") if role in self.bands]
        return first + [(role, band) for role, band in self.bands.items()
                        if role not in ("red", "nir")]

    @property
    def calibration_source(self) -> str:
        bands = self._provenance_order()
        sources = {band.calibration_source for _, band in bands}
        if len(sources) == 1:
            return sources.pop()
        return "; ".join(f"{role}: {band.calibration_source}" for role, band in bands)

    def metadata(self) -> list[tuple[str, str]]:
        """The provenance items written into the output's metadata: for red
        and NIR their files, then their scales and offsets; for each other
        band its file, scale and offset."""
        pair = [(role.upper(), self.bands[role]) for role in ("red", "nir")
                if role in self.bands]
        items = [("SOURCE", self.source)]
        items += [(f"{name}_FILE", band.href) for name, band in pair]
        for name, band in pair:
            items += [(f"{name}_SCALE", repr(band.scale)), (f"{name}_OFFSET", repr(band.offset))]
        for role, band in self.bands.items():
            if role not in ("red", "nir"):
                name = role.upper()
                items += [(f"{name}_FILE", band.href), (f"{name}_SCALE", repr(band.scale)),
                          (f"{name}_OFFSET", repr(band.offset))]
        items.append(("CALIBRATION_SOURCE", self.calibration_source))
        if self.processing_baseline is not None:
            items.append(("PROCESSING_BASELINE", self.processing_baseline))
        items.append(("CLOUD_MASK", "none" if self.cloud_mask is None
                      else self.cloud_mask.description))
        return items

    # The engine's request (vegidx_cli.engine), the part a product gives:
    # its bands with their own calibration and nodata (radiometry
    # "explicit"), its cloud mask, the guard on its offset and its
    # provenance.

    def engine_bands(self) -> tuple[EngineBand, ...]:
        return tuple(EngineBand(role, band.file, band.number, band.scale, band.offset,
                                band.nodata) for role, band in self.bands.items())

    def engine_mask(self) -> EngineMask | None:
        mask = self.cloud_mask
        if mask is None:
            return None
        return EngineMask(mask.kind, mask.file, mask.values, mask.band, mask.undilated,
                          mask.dilate, mask.description)

    def engine_suspect_red(self) -> SuspectValues | None:
        if self.suspect_red_range is None:
            return None
        low, high = self.suspect_red_range
        return SuspectValues(low, high, strict=self.strict_calibration)

    def engine_metadata(self) -> tuple[tuple[str, str], ...]:
        # GeoTIFF metadata is text: what cannot be written (a lone surrogate
        # from a name that is not UTF-8) is written escaped.
        return tuple((key, shown(value)) for key, value in self.metadata())

    def to_dict(self) -> dict[str, Any]:
        """The resolution as plain data (what `vegidx info --json` prints)."""
        data: dict[str, Any] = {}
        # Red and NIR alone, as NDVI reads them, show no pixel sizes.
        plain = tuple(self.bands) == DEFAULT_BANDS
        for key, value in asdict(self).items():
            if key == "bands":      # each band under its role, in the place of `bands`
                for role, band in self.bands.items():
                    fields = asdict(band)
                    if plain:
                        del fields["resolution_m"]
                    data[role] = fields
            else:
                data[key] = value
        data["calibration_source"] = self.calibration_source
        data["metadata"] = dict(self.metadata())
        if self.cloud_mask is not None:
            data["cloud_mask"]["rule"] = self.cloud_mask.rule
        return data

    def describe(self) -> str:
        """The resolution as lines of text (what `vegidx info` prints)."""
        lines = [f"{'KIND':<20} {self.kind} ({self.mission})", f"{'ID':<20} {self.id}"]
        lines += [f"{key:<20} {value}" for key, value in self.metadata()]
        for role, band in self._provenance_order():
            lines.append(f"{role.upper() + '_NODATA':<20} "
                         f"{'none' if band.nodata is None else repr(band.nodata)}")
        if self.suspect_red_range is not None:
            low, high = self.suspect_red_range
            lines.append(f"{'SUSPECT_RED':<20} {low}..{high}"
                         f"{' (an error)' if self.strict_calibration else ''}")
        return "\n".join(lines)


@dataclass(frozen=True)
class ProductOptions:
    """How a product is resolved: the bands to read, explicit calibration,
    and the cloud mask.

    `bands` are STAC common names (blue, green, red, rededge1, nir, swir16,
    swir22), resolved in that order. `indices` (such as ("ndvi", "evi")),
    when given, choose the bands instead: those the indices read, each once,
    in the index table's order; `bands` given with them must be the default
    or the same."""
    scale: float | None = None
    offset: float | None = None
    cloud_mask: bool = True
    mask_classes: tuple[int, ...] | None = None
    qa_bits: tuple[int, ...] | None = None
    mask_dilate: int = 0
    strict_calibration: bool = False
    timeout: float = TIMEOUT
    # GDAL configuration options for the product's documents read through
    # vegidx's GDAL (s3:// and other object storage), as (KEY, VALUE) pairs.
    config: Config = ()
    bands: tuple[str, ...] = DEFAULT_BANDS
    indices: tuple[str, ...] | None = None

    def __post_init__(self) -> None:
        bands = checked_bands(self.bands)
        if self.indices is not None:
            indices = checked_indices(self.indices)
            needed = index_bands(indices)
            if bands not in (DEFAULT_BANDS, needed):
                raise ValueError(f"bands {', '.join(bands)} are not those of the indices "
                                 f"{', '.join(indices)} ({', '.join(needed)}): give bands "
                                 "or indices")
            object.__setattr__(self, "indices", indices)
            bands = needed
        object.__setattr__(self, "bands", bands)
        if isinstance(self.config, (str, bytes)):
            raise TypeError("config is a sequence of (KEY, VALUE) pairs, not a string")
        pairs = tuple(tuple(pair) for pair in self.config)
        for pair in pairs:
            if len(pair) != 2 or not all(isinstance(part, str) for part in pair):
                raise TypeError(f"config holds (KEY, VALUE) pairs of strings, not {pair!r}")
        object.__setattr__(self, "config", pairs)
        for name in ("mask_classes", "qa_bits"):
            values = getattr(self, name)
            if values is None:
                continue
            if isinstance(values, (str, bytes)):
                raise TypeError(f"{name} is a sequence of integers, not a string")
            values = tuple(values)
            for value in values:
                if isinstance(value, bool) or not isinstance(value, int):
                    raise TypeError(f"{name} holds integers, not {type(value).__name__}")
                if value < 0 or (name == "qa_bits" and value > 15):
                    raise ValueError(f"{name}: {value} is out of range")
            if not values:
                raise ValueError(f"{name} is empty")
            object.__setattr__(self, name, values)
        if isinstance(self.mask_dilate, bool) or not isinstance(self.mask_dilate, int):
            raise TypeError(f"mask_dilate must be an integer, not "
                            f"{type(self.mask_dilate).__name__}")
        if self.mask_dilate < 0:
            raise ValueError(f"mask_dilate must be 0 or more, not {self.mask_dilate}")
