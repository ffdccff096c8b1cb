"""Products in: a STAC Item, a Sentinel-2 L2A SAFE product or a Landsat
Collection 2 Level-2 MTL, resolved to what one engine call needs.

A product names its own red and NIR files, their calibration, their nodata
and a cloud mask. `resolve_product` finds them and returns a `ProductScene`;
`vegidx ndvi PRODUCT OUTPUT` and `vegidx info PRODUCT` are built on it.

What is a product is decided by content: a JSON document that is a STAC Item
(or an ItemCollection, for batches) or a Landsat MTL, an XML document that is
a Sentinel-2 L2A MTD_MSIL2A.xml or a Landsat MTL, an MTL text file, or a
folder holding one of those. A name that looks like one (.json, .xml, .SAFE,
*_MTL.*) is taken as one even when it cannot be read, so that its own error
is reported (see `is_product`).

Calibration (reflectance = DN x scale + offset), first source that has it:
explicit scale/offset; the item's raster:bands (or STAC 1.1 raster:scale and
raster:offset); the product's metadata (MTD_MSIL2A.xml, the MTL's
LEVEL2_SURFACE_REFLECTANCE_PARAMETERS), also when an item only links it as an
asset; the product's published rule.
"""
from __future__ import annotations

import contextlib
import json
import http.client
import math
import os
import posixpath
import re
import socket
import threading
import urllib.error
import urllib.parse
import urllib.request
import warnings
import xml.etree.ElementTree as ElementTree
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import asdict, dataclass
from typing import Any, Literal, Union

from vegidx_cli.paths import AnyPath, absolute, expand_user, gdal_name, is_local, url_scheme
from vegidx_cli.text import shown

Kind = Literal["stac-item", "sentinel-2-safe", "landsat-mtl"]
Mission = Literal["sentinel-2", "landsat"]

# Sentinel-2 scene classification classes masked by default: no data,
# saturated or defective, cloud shadow, cloud medium and high probability,
# thin cirrus. Class 0 (no data) is never dilated.
SCL_CLASSES: tuple[int, ...] = (0, 1, 3, 8, 9, 10)
# Landsat QA_PIXEL bits masked by default: fill, dilated cloud, cirrus,
# cloud, cloud shadow. Bit 0 (fill) is never dilated.
QA_BITS: tuple[int, ...] = (0, 1, 2, 3, 4)

# Sentinel-2 L2A from processing baseline 04.00 on: DN x 0.0001 - 0.1.
S2_SCALE = 0.0001
S2_OFFSET = -0.1
S2_OFFSET_BASELINE = (4, 0)
# Landsat Collection 2 Level-2 surface reflectance: DN x 0.0000275 - 0.2.
LANDSAT_SCALE = 0.0000275
LANDSAT_OFFSET = -0.2

# The band_id of B04 and B08 in MTD_MSIL2A.xml (B01 is 0, ..., B8A is 8).
S2_BAND_IDS = {"red": 3, "nir": 7}

TIMEOUT = 30.0              # seconds for one read of a document by URL
DEADLINE = 60.0             # seconds for the whole fetch of one document by URL
# The GDAL configuration key (--config) or environment variable that sets it.
DEADLINE_KEY = "VEGIDX_DOCUMENT_DEADLINE"
MAX_DOCUMENT = 64 << 20     # bytes: a product's metadata, never a raster
SNIFF_BYTES = 4096          # what is read of a name to tell whether it is a product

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
    red: Band
    nir: Band
    processing_baseline: str | None
    cloud_mask: CloudMask | None
    suspect_red_range: tuple[int, int] | None
    strict_calibration: bool = False
    # The metadata documents read on the local disk (the product's own, and
    # one it links), and the product's folder (SAFE, Landsat): no output may
    # replace any of them, nor an existing file in the folder.
    documents: tuple[str, ...] = ()
    folder: str | None = None

    @property
    def calibration_source(self) -> str:
        if self.red.calibration_source == self.nir.calibration_source:
            return self.red.calibration_source
        return f"red: {self.red.calibration_source}; nir: {self.nir.calibration_source}"

    def metadata(self) -> list[tuple[str, str]]:
        """The provenance items written into the output's metadata."""
        items = [("SOURCE", self.source), ("RED_FILE", self.red.href),
                 ("NIR_FILE", self.nir.href), ("RED_SCALE", repr(self.red.scale)),
                 ("RED_OFFSET", repr(self.red.offset)), ("NIR_SCALE", repr(self.nir.scale)),
                 ("NIR_OFFSET", repr(self.nir.offset)),
                 ("CALIBRATION_SOURCE", self.calibration_source)]
        if self.processing_baseline is not None:
            items.append(("PROCESSING_BASELINE", self.processing_baseline))
        items.append(("CLOUD_MASK", "none" if self.cloud_mask is None
                      else self.cloud_mask.description))
        return items

    def engine_arguments(self) -> dict[str, Any]:
        """The engine's keywords for this product (the files and band
        numbers aside)."""
        arguments: dict[str, Any] = {
            "scale": self.red.scale, "offset": self.red.offset,
            "nir_scale": self.nir.scale, "nir_offset": self.nir.offset,
            "band_scale_offset": False,
            "red_nodata": self.red.nodata, "nir_nodata": self.nir.nodata,
            "metadata": self.metadata(),
            "suspect_red_range": self.suspect_red_range,
            "strict_calibration": self.strict_calibration,
        }
        mask = self.cloud_mask
        if mask is not None:
            arguments.update(
                mask_file=mask.file, mask_band=mask.band,
                mask_classes=list(mask.values) if mask.kind == "classes" else None,
                mask_bits=list(mask.values) if mask.kind == "bits" else None,
                mask_undilated=list(mask.undilated), mask_dilate=mask.dilate,
                mask_description=mask.description)
        return arguments

    def to_dict(self) -> dict[str, Any]:
        """The resolution as plain data (what `vegidx info --json` prints)."""
        data = asdict(self)
        data["calibration_source"] = self.calibration_source
        data["metadata"] = dict(self.metadata())
        if self.cloud_mask is not None:
            data["cloud_mask"]["rule"] = self.cloud_mask.rule
        return data

    def describe(self) -> str:
        """The resolution as lines of text (what `vegidx info` prints)."""
        lines = [f"{'KIND':<20} {self.kind} ({self.mission})", f"{'ID':<20} {self.id}"]
        lines += [f"{key:<20} {value}" for key, value in self.metadata()]
        for name, band in (("RED", self.red), ("NIR", self.nir)):
            lines.append(f"{name + '_NODATA':<20} "
                         f"{'none' if band.nodata is None else repr(band.nodata)}")
        if self.suspect_red_range is not None:
            low, high = self.suspect_red_range
            lines.append(f"{'SUSPECT_RED':<20} {low}..{high}"
                         f"{' (an error)' if self.strict_calibration else ''}")
        return "\n".join(lines)


@dataclass(frozen=True)
class ProductOptions:
    """How a product is resolved: explicit calibration, and the cloud mask."""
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

    def __post_init__(self) -> None:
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


# ------------------------------------------------------------- documents --

@dataclass
class _Document:
    kind: Literal["stac-item", "item-collection", "mtd", "mtl"]
    data: Any               # dict (JSON, MTL) or an ElementTree root (MTD)
    location: str           # what relative hrefs resolve against
    source: str             # as the user named it


def _join(location: str, href: str) -> str:
    """`href` resolved against the document at `location`. Against an
    http(s) URL as a browser would (a leading "/" is host-relative); against
    s3:// and other object-storage URLs within the bucket (a leading "/"
    starts at the bucket, ".." stops there); else as a local path."""
    if href.startswith("file://"):
        href = urllib.parse.unquote(urllib.parse.urlparse(href).path)
    if "://" in href:
        return href
    scheme = url_scheme(location)
    if scheme in ("http", "https"):
        return urllib.parse.urljoin(location, href)
    if "://" in location:
        prefix, rest = location.split("://", 1)
        bucket, _, key = rest.partition("/")
        joined = href if href.startswith("/") else posixpath.join(
            "/" + posixpath.dirname(key), href)
        # normpath of a rooted path never climbs above the root.
        return f"{prefix}://{bucket}/{posixpath.normpath('/' + joined).lstrip('/')}"
    if href.startswith("/"):
        return href
    return os.path.normpath(os.path.join(os.path.dirname(location), href))


class _Deadline:
    """The sockets of one document's fetch, shut down when its deadline
    passes: a server that sends a byte now and then never trips the timeout
    of a single read, but the whole fetch still ends."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.passed = False
        self._sockets: list[socket.socket] = []
        self._lock = threading.Lock()
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True

    def watch(self, sock: socket.socket) -> None:
        with self._lock:
            self._sockets.append(sock)
            if not self.passed:
                return
        self._shut(sock)

    def _expire(self) -> None:
        with self._lock:
            self.passed = True
            sockets = list(self._sockets)
        for sock in sockets:
            self._shut(sock)

    @staticmethod
    def _shut(sock: socket.socket) -> None:
        with contextlib.suppress(OSError):
            sock.shutdown(socket.SHUT_RDWR)

    def __enter__(self) -> "_Deadline":
        self._timer.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._timer.cancel()


def _opener(deadline: _Deadline) -> urllib.request.OpenerDirector:
    """urllib's opener whose connections `deadline` watches."""
    def watched(base: type[http.client.HTTPConnection]) -> type[http.client.HTTPConnection]:
        class Connection(base):  # type: ignore[valid-type, misc]
            def connect(self) -> None:
                super().connect()
                deadline.watch(self.sock)
        return Connection

    class HTTP(urllib.request.HTTPHandler):
        def http_open(self, req: urllib.request.Request) -> http.client.HTTPResponse:
            return self.do_open(watched(http.client.HTTPConnection), req)

    class HTTPS(urllib.request.HTTPSHandler):
        def https_open(self, req: urllib.request.Request) -> http.client.HTTPResponse:
            return self.do_open(watched(http.client.HTTPSConnection), req,
                                context=getattr(self, "_context", None))

    return urllib.request.build_opener(HTTP(), HTTPS())


def _deadline(config: Config) -> float:
    """Seconds for the whole fetch of one document: --config or the
    environment's VEGIDX_DOCUMENT_DEADLINE, else DEADLINE."""
    text = dict(config).get(DEADLINE_KEY, os.environ.get(DEADLINE_KEY))
    if text is None or not text.strip():
        return DEADLINE
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value <= 0:
        raise ValueError(f"{DEADLINE_KEY} must be a number of seconds above 0, not {text!r}")
    return value


# The URL schemes a document may name its files by (file:// only resolved as
# a path, against a remote document's server).
_HREF_SCHEMES = frozenset({"http", "https", "s3", "gs", "az", "abfs", "file"})
_URL = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*)://")
# NETCDF:, GTIFF_DIR:, MEM:::, HDF5:, ...: a GDAL driver's syntax, not a file.
_DRIVER_PREFIX = re.compile(r"[A-Za-z][A-Za-z0-9_+.-]*:")


def _refusal(name: str, written: bool) -> str | None:
    """Why `name`, as a document writes it (`written`) or as it resolves, is
    not taken for a file; None when it is. A resolved name may be a /vsi
    name: that of a document the user named by one, joined with a relative
    href."""
    if not name.isprintable():
        return "it holds control or format characters"
    if "<" in name or ">" in name:
        return "inline XML is not a file"
    if written and name.startswith("/vsi"):
        return "GDAL /vsi names are not taken from documents"
    url = _URL.match(name)
    if url is not None:
        if url.group(1).lower() not in _HREF_SCHEMES:
            return f"{url.group(1)}:// is not an http(s)://, s3://, gs:// or az:// URL"
        return None
    if _DRIVER_PREFIX.match(name):
        return "a GDAL driver prefix is not a file"
    return None


def _href(location: str, href: Any, where: str) -> str:
    """A file named by the document at `location`, resolved against it
    (`_join`): an http(s)://, s3://, gs:// or az:// URL, or, for a document
    read from the local disk, a local path. Anything else GDAL would take
    for a dataset description (inline XML, MEM:::, VRT://, /vsi names,
    driver prefixes) is refused with a ValueError naming `where`; so is a
    local path named by a document read from the network."""
    if not isinstance(href, str):
        raise ValueError(f"{where}: href is {_json_type(href)}, not a string")
    if not href.strip():
        raise ValueError(f"{where}: href is empty")
    reason = _refusal(href, written=True)
    joined = _join(location, href) if reason is None else ""
    if reason is None:
        reason = _refusal(joined, written=False)
    if reason is None and not is_local(location) and is_local(joined):
        reason = "a document read from the network names no local files"
    if reason is not None:
        raise ValueError(f"{where}: href {href!r} refused: {reason}")
    return joined


def _fetch(url: str, timeout: float, limit: int = MAX_DOCUMENT,
           config: Config = ()) -> tuple[bytes, str]:
    """A document by URL, at most 4096 + `limit` bytes, and the URL it was
    finally read from (after redirects), which its relative hrefs resolve
    against. Each read waits at most `timeout` seconds, the whole fetch at
    most its deadline (`_deadline`)."""
    headers = {"User-Agent": "vegidx"}
    if limit <= 0:
        headers["Range"] = "bytes=0-4095"
    request = urllib.request.Request(url, headers=headers)
    deadline = _Deadline(_deadline(config))

    def read(response: http.client.HTTPResponse, count: int) -> bytes:
        parts: list[bytes] = []
        size = 0
        while size < count:
            part = response.read1(min(1 << 16, count - size))
            if not part:
                break
            parts.append(part)
            size += len(part)
        return b"".join(parts)

    try:
        with deadline, _opener(deadline).open(request, timeout=timeout) as response:
            head = read(response, 4096)
            if _binary(head):
                raise ValueError(f"{url} is not a product: not a JSON, XML or MTL document")
            data: bytes = head + (read(response, limit) if limit > 0 else b"")
            if deadline.passed:
                raise TimeoutError
            # A read returns what came before the connection closed, even
            # short of the Content-Length promised.
            remaining = getattr(response, "length", None)
            if limit > 0 and remaining and len(data) < 4096 + limit:
                raise http.client.IncompleteRead(data, remaining)
            return data, str(response.geturl() or url)
    except ValueError:
        raise
    except Exception as error:
        if deadline.passed:
            raise OSError(f"cannot fetch {url}: not complete after {deadline.seconds:g} s (the "
                          f"deadline of one document; --config {DEADLINE_KEY}=SECONDS sets "
                          "it)") from None
        if isinstance(error, urllib.error.HTTPError):
            raise OSError(f"cannot fetch {url}: HTTP {error.code} {error.reason}") from None
        if isinstance(error, urllib.error.URLError):
            raise OSError(f"cannot fetch {url}: {error.reason}") from None
        if isinstance(error, TimeoutError):
            raise OSError(f"cannot fetch {url}: timed out after {timeout:g} s") from None
        if isinstance(error, (http.client.HTTPException, ConnectionError)):
            # A body cut short (IncompleteRead), a malformed answer, a reset.
            raise OSError(f"cannot fetch {url}: {type(error).__name__}: {error}") from None
        raise


def _binary(head: bytes) -> bool:
    return b"\0" in head[:4096]


def _read_through_gdal(href: str, limit: int, config: Config) -> bytes:
    # Through vegidx's own GDAL, with the settings its network reads get.
    from vegidx_cli.api import engine
    try:
        data: bytes = engine()._read_document(os.fsdecode(gdal_name(href)), limit,
                                              list(config))
    except (OSError, ValueError) as error:
        raise OSError(f"cannot read {href}: {error}") from None
    return data


def _read(href: str, timeout: float, config: Config = ()) -> tuple[bytes, str]:
    """A document's bytes and the location its relative hrefs resolve
    against: by URL through urllib, s3:// and other GDAL file systems
    through vegidx's GDAL (under the `config` GDAL options), else a local
    file."""
    scheme = url_scheme(href)
    if scheme in ("http", "https"):
        return _fetch(href, timeout, config=config)
    if not is_local(href):
        data = _read_through_gdal(href, MAX_DOCUMENT + 4096 + 1, config)
        if _binary(data[:4096]):
            raise ValueError(f"{href} is not a product: not a JSON, XML or MTL document")
        if len(data) > MAX_DOCUMENT + 4096:
            raise OSError(f"cannot read {href}: more than {MAX_DOCUMENT + 4096} bytes, too "
                          "large for a product's document")
        return data, href
    with open(os.fsdecode(expand_user(href)), "rb") as stream:
        head = stream.read(4096)
        if _binary(head):
            raise ValueError(f"{href} is not a product: not a JSON, XML or MTL document")
        return head + stream.read(MAX_DOCUMENT), href


def _local_name(tag: str) -> str:
    return tag.rsplit("}", 1)[-1].rsplit(":", 1)[-1]


# What parsing one document may take, beyond a few times its size: JSON of
# nothing but empty arrays would take twenty times its size as Python objects.
PARSE_BUDGET = 256 << 20


def _parse(raw: bytes, location: str, source: str) -> _Document:
    what = f"{source!r} is not a product" if not source.isprintable() \
        else f"{source} is not a product"
    try:
        return _parse_document(raw, location, source, what)
    except RecursionError:
        raise ValueError(f"{what}: nested too deeply") from None


def _parse_document(raw: bytes, location: str, source: str, what: str) -> _Document:
    text = raw.decode("utf-8-sig", errors="replace").lstrip()
    if text.startswith("{"):
        # Roughly what the objects would take: arrays and objects about 100
        # bytes each, other values 40.
        containers = raw.count(b"[") + raw.count(b"{")
        estimate = containers * 100 + (raw.count(b",") + 1) * 40
        if estimate > max(PARSE_BUDGET, 8 * len(raw)):
            raise ValueError(f"{what}: {containers} arrays and objects in {len(raw)} bytes, "
                             "too many for a product's document")
        try:
            data = json.loads(text)
        except json.JSONDecodeError as error:
            raise ValueError(f"{what}: not valid JSON ({error})") from None
        if isinstance(data, dict) and isinstance(data.get("LANDSAT_METADATA_FILE"), dict):
            return _Document("mtl", data["LANDSAT_METADATA_FILE"], location, source)
        if isinstance(data, dict) and data.get("type") == "Feature":
            return _Document("stac-item", data, location, source)
        if isinstance(data, dict) and data.get("type") == "FeatureCollection":
            return _Document("item-collection", data, location, source)
        raise ValueError(f"{what}: JSON that is neither a STAC Item, an ItemCollection "
                         "nor a Landsat MTL")
    if text.startswith("<"):
        try:
            root = ElementTree.fromstring(text)
        except ElementTree.ParseError as error:
            raise ValueError(f"{what}: not valid XML ({error})") from None
        name = _local_name(root.tag)
        if name == "Level-2A_User_Product":
            return _Document("mtd", root, location, source)
        if name == "LANDSAT_METADATA_FILE":
            return _Document("mtl", _xml_tree(root), location, source)
        raise ValueError(f"{what}: XML <{name}> is neither a Sentinel-2 L2A MTD_MSIL2A.xml "
                         "nor a Landsat MTL")
    if text.startswith("GROUP = LANDSAT_METADATA_FILE"):
        return _Document("mtl", _odl(text).get("LANDSAT_METADATA_FILE", {}), location, source)
    raise ValueError(f"{what}: not a JSON, XML or MTL document")


def _xml_tree(element: ElementTree.Element) -> dict[str, Any]:
    tree: dict[str, Any] = {}
    for child in element:
        tree[_local_name(child.tag)] = (_xml_tree(child) if len(child)
                                        else (child.text or "").strip())
    return tree


def _odl(text: str) -> dict[str, Any]:
    """The groups and values of an MTL text file (GROUP = ..., KEY = VALUE,
    END_GROUP = ...) as nested dictionaries."""
    root: dict[str, Any] = {}
    stack = [root]
    for line in text.splitlines():
        key, equals, value = line.partition("=")
        key, value = key.strip(), value.strip()
        if not equals:
            continue
        if key == "GROUP":
            group: dict[str, Any] = {}
            stack[-1][value] = group
            stack.append(group)
        elif key == "END_GROUP":
            if len(stack) > 1:
                stack.pop()
        else:
            stack[-1][key] = value[1:-1] if len(value) >= 2 and value[0] == value[-1] == '"' \
                else value
    return root


def _folder_document(folder: str) -> str | None:
    """The metadata file of a SAFE folder or a Landsat product folder."""
    mtd = os.path.join(folder, "MTD_MSIL2A.xml")
    if os.path.isfile(mtd):
        return mtd
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return None
    for suffix in ("_MTL.json", "_MTL.xml", "_MTL.txt"):
        for name in names:
            if name.endswith(suffix):
                return os.path.join(folder, name)
    return None


def _absolute_location(location: str) -> str:
    """A local location made absolute (~ expanded) here, so that it means
    the same in another process or folder; URLs and /vsi names as they are."""
    if not is_local(location):
        return location
    expanded = os.fsdecode(expand_user(location))
    # Joined rather than abspath'd: a trailing "/" (a folder) is kept.
    return expanded if os.path.isabs(expanded) else os.path.join(os.getcwd(), expanded)


def _load(product: Product, timeout: float, config: Config = ()) -> _Document:
    if isinstance(product, ItemReference):
        return _Document("stac-item", product.item, product.location, product.label)
    if isinstance(product, Mapping):
        if product.get("type") != "Feature":
            raise ValueError("a product given as a dict is a STAC Item (type Feature)")
        return _Document("stac-item", dict(product), os.path.join(os.getcwd(), ""),
                         str(product.get("id", "<item>")))
    source = os.fsdecode(os.fspath(product))
    href = source
    if is_local(source):
        href = absolute(source)
        if os.path.isdir(href):
            found = _folder_document(href)
            if found is None:
                raise ValueError(f"{source} is not a product: a folder without "
                                 "MTD_MSIL2A.xml or a Landsat *_MTL.json/.txt/.xml")
            href = found
    data, location = _read(href, timeout, config)
    return _parse(data, location, source)


# The names of products: STAC Items (.json), MTD_MSIL2A.xml, SAFE folders,
# Landsat MTLs.
_PRODUCT_NAME = re.compile(r"(\.json|\.xml|\.safe|_mtl\.(txt|json|xml))$", re.IGNORECASE)


def _named_like_a_product(name: str) -> bool:
    return _PRODUCT_NAME.search(name.split("?")[0].rstrip("/")) is not None


def _reads_like_a_product(head: bytes) -> bool:
    """Whether the first bytes of a document are those of a JSON, XML or MTL
    text document, rather than a raster's."""
    text = head.decode("utf-8-sig", errors="replace").lstrip()
    return not _binary(head) and text.startswith(("{", "<", "GROUP = LANDSAT_METADATA_FILE"))


def is_product(product: AnyPath, timeout: float = TIMEOUT, config: Config = ()) -> bool:
    """Whether `product` is to be taken as a product (or an ItemCollection).
    A name that looks like one (.json, .xml, .SAFE, *_MTL.txt/.json/.xml)
    is, even when it cannot be read, so that its own load error is reported.
    Otherwise a local file is read, and of a remote name at most its first
    few KiB; a URL that cannot be fetched counts as a product (its fetch
    error is then reported)."""
    name = os.fsdecode(os.fspath(product))
    if _named_like_a_product(name):
        return True
    scheme = url_scheme(name)
    if is_local(name):
        try:
            _load(name, timeout, config)
        except (OSError, ValueError):
            return False
        return True
    try:
        if scheme in ("http", "https"):
            head = _fetch(name, timeout, limit=0, config=config)[0]
        else:
            head = _read_through_gdal(name, SNIFF_BYTES, config)
    except ValueError:      # binary
        return False
    except OSError:
        return scheme is not None
    return _reads_like_a_product(head)


# -------------------------------------------------------------- resolving --

def _number(value: Any) -> float | None:
    if value is None or isinstance(value, bool):
        return None
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def _baseline_key(baseline: str) -> tuple[int, int] | None:
    """(major, minor) of a processing baseline as products write it:
    "05.10", "N0510" (the product name's field), "0510", 5.1 (a number: the
    minor version's two digits, 5.1 is 05.10), "4" or 4 (04.00). None when
    it reads as none of them."""
    text = baseline.strip()
    match = re.fullmatch(r"[Nn]?(\d{2})(\d{2})", text)
    if match:
        return int(match.group(1)), int(match.group(2))
    match = re.fullmatch(r"(\d{1,2})(?:\.(\d{1,2}))?", text)
    if match:
        return int(match.group(1)), int((match.group(2) or "0").ljust(2, "0"))
    return None


def _s2_rule(baseline: str | None, offset_applied: bool, where: str) -> tuple[float, float, str]:
    if baseline is None:
        raise ValueError(f"{where}: cannot tell the calibration: no raster:bands scale/offset, "
                         "no MTD_MSIL2A.xml and no processing baseline (give --scale and "
                         "--offset)")
    key = _baseline_key(baseline)
    if key is None:
        raise ValueError(f"{where}: cannot tell the calibration: processing baseline "
                         f"{baseline!r} is not a baseline (such as 05.10 or N0510), and no "
                         "raster:bands scale/offset or MTD_MSIL2A.xml says it (give --scale "
                         "and --offset)")
    source = f"processing baseline {baseline}"
    if key < S2_OFFSET_BASELINE:
        return S2_SCALE, 0.0, source
    if offset_applied:
        return S2_SCALE, 0.0, source + ", BOA offset already applied " \
                                       "(earthsearch:boa_offset_applied)"
    return S2_SCALE, S2_OFFSET, source


@dataclass
class _Calibration:
    scale: float
    offset: float
    source: str
    # The fields, as the document names them, with their values: what a
    # message about an absurd calibration quotes.
    fields: str = ""


def _explicit(options: ProductOptions) -> _Calibration | None:
    if options.scale is None and options.offset is None:
        return None
    scale = 1.0 if options.scale is None else float(options.scale)
    offset = 0.0 if options.offset is None else float(options.offset)
    return _Calibration(scale, offset, "explicit", f"--scale {scale!r} and --offset {offset!r}")


def _document_number(value: Any, where: str, field: str) -> float:
    """A number a document gives for `field`: a JSON number, or a string
    that reads as one; ValueError naming `where` and the field otherwise."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    if isinstance(value, str):
        try:
            return float(value)
        except ValueError:
            pass
        raise ValueError(f"{where}: {field} {value!r} is not a number")
    raise ValueError(f"{where}: {field} is {_json_type(value)}, not a number")


# Where each data type's values lie; None for the floating-point types, whose
# range says nothing of a calibration.
_TYPE_RANGES: dict[str, tuple[int, int] | None] = {
    "uint8": (0, 255), "int8": (-128, 127), "uint16": (0, 65535), "int16": (-32768, 32767),
    "uint32": (0, 2**32 - 1), "int32": (-2**31, 2**31 - 1), "float16": None,
    "float32": None, "float64": None}
# The reflectance a calibrated band must reach somewhere in its type's range.
PLAUSIBLE_REFLECTANCE = (-1.0, 2.0)
_FLOAT32_MAX = 3.4028234663852886e38


def _checked(calibration: _Calibration, data_type: str, where: str) -> _Calibration:
    """`calibration` if it can calibrate a band of `data_type`: scale and
    offset finite, the scale above 0 (or, given explicitly, not 0), and the
    type's range calibrated reaching plausible reflectance (-1..2) without
    overflowing float32. ValueError naming `where`, the fields and their
    values otherwise."""
    scale, offset = calibration.scale, calibration.offset
    what = f"{where}: calibration {calibration.fields or calibration.source}"
    if not (math.isfinite(scale) and math.isfinite(offset)):
        raise ValueError(f"{what}: scale {scale!r} and offset {offset!r} must be finite")
    if scale == 0:
        raise ValueError(f"{what}: a scale of 0 leaves no reflectance")
    if scale < 0 and calibration.source != "explicit":
        raise ValueError(f"{what}: a negative scale ({scale!r}) turns bright into dark")
    limits = _TYPE_RANGES.get(data_type, _TYPE_RANGES["uint16"])
    if limits is None:
        return calibration
    low, high = sorted(value * scale + offset for value in limits)
    plausible_low, plausible_high = PLAUSIBLE_REFLECTANCE
    if high < plausible_low or low > plausible_high or max(-low, high) > _FLOAT32_MAX:
        raise ValueError(f"{what}: {data_type} values {limits[0]}..{limits[1]} become "
                         f"{low:g}..{high:g}, not reflectance (which lies within "
                         f"{plausible_low:g}..{plausible_high:g})")
    return calibration


def _fitting_nodata(value: Any, data_type: str, where: str, default: float) -> float:
    """The nodata a document gives a band of `data_type`, or `default` when
    it gives none. One the type cannot hold (NaN or a fraction for an
    integer band, a value outside its range, text that is no number) would
    leave the band's real nodata unmasked: it is ignored, with a warning,
    and `default` stays."""
    if value is None:
        return default
    number = _number(value)
    limits = _TYPE_RANGES.get(data_type, _TYPE_RANGES["uint16"])
    fits = number is not None and (limits is None and not isinstance(value, bool) or (
        limits is not None and math.isfinite(number) and number == int(number)
        and limits[0] <= number <= limits[1]))
    if fits:
        assert number is not None
        return number
    warnings.warn(f"{where}: nodata {value!r} does not fit a {data_type} band: ignored, "
                  f"nodata stays {default:g}", stacklevel=2)
    return default


def _suspect(mission: Mission, red: Band) -> tuple[int, int] | None:
    """Stored red values that mean negative reflectance when a Sentinel-2
    offset is applied (1..999 for -0.1 at 0.0001): many of them mean the
    offset is wrong for these data."""
    if mission != "sentinel-2" or red.offset >= 0 or red.scale <= 0:
        return None
    high = round(-red.offset / red.scale) - 1
    return (1, high) if high >= 1 else None


@dataclass(frozen=True)
class _MaskRule:
    """How a mission's cloud mask is read: by class or by bit, the option
    that chooses them and its default, and the words for messages."""
    kind: Literal["classes", "bits"]
    option: str
    default: tuple[int, ...]
    mission: str
    by: str       # "SCL class"
    asset: str    # "SCL asset (scl/SCL)"


_MASK_RULES: dict[Mission, _MaskRule] = {
    "sentinel-2": _MaskRule("classes", "mask_classes", SCL_CLASSES, "Sentinel-2", "SCL class",
                            "SCL asset (scl/SCL)"),
    "landsat": _MaskRule("bits", "qa_bits", QA_BITS, "Landsat", "QA_PIXEL bit",
                         "QA_PIXEL asset (qa_pixel)"),
}


def _mask_for(mission: Mission, href: str | None, options: ProductOptions,
              where: str) -> CloudMask | None:
    if not options.cloud_mask:
        return None
    rule = _MASK_RULES[mission]
    other = _MASK_RULES["landsat" if mission == "sentinel-2" else "sentinel-2"]
    if getattr(options, other.option) is not None:
        raise ValueError(f"{other.option} applies to {other.mission}; {rule.mission} masks by "
                         f"{rule.by} ({rule.option})")
    if href is None:
        raise ValueError(f"{where}: no {rule.asset} for the cloud mask "
                         "(--no-cloud-mask computes without one)")
    values = getattr(options, rule.option) or rule.default
    return CloudMask(href=href, file=os.fsdecode(gdal_name(href)), kind=rule.kind,
                     values=tuple(values), undilated=tuple(v for v in values if v == 0),
                     dilate=options.mask_dilate)


def _band(href: str, source: str, calibration: _Calibration, nodata: float | None) -> Band:
    return Band(href=href, file=os.fsdecode(gdal_name(href)), source=source, number=1,
                scale=calibration.scale, offset=calibration.offset, nodata=nodata,
                calibration_source=calibration.source)


# Sentinel-2 L2A ---------------------------------------------------------------

@dataclass
class _Mtd:
    baseline: str | None
    product_id: str | None
    quantification: str | None          # as written; checked where it is used
    offsets: dict[int, str]
    nodata: str | None                  # as written; checked where it is used
    image_files: list[str]


def _mtd(root: ElementTree.Element) -> _Mtd:
    def first(name: str) -> str | None:
        for element in root.iter():
            if _local_name(element.tag) == name and element.text:
                return element.text.strip()
        return None
    offsets: dict[int, float] = {}
    nodata = None
    image_files = []
    for element in root.iter():
        name = _local_name(element.tag)
        if name == "BOA_ADD_OFFSET":
            band_id, value = element.get("band_id"), (element.text or "").strip()
            if band_id is not None and band_id.isdigit() and value:
                offsets[int(band_id)] = value
        elif name == "IMAGE_FILE" and element.text:
            image_files.append(element.text.strip())
        elif name == "Special_Values":
            fields = {_local_name(child.tag): (child.text or "").strip() for child in element}
            if fields.get("SPECIAL_VALUE_TEXT") == "NODATA":
                nodata = fields.get("SPECIAL_VALUE_INDEX")
    uri = first("PRODUCT_URI")
    return _Mtd(baseline=first("PROCESSING_BASELINE"),
                product_id=None if uri is None else re.sub(r"\.SAFE$", "", uri),
                quantification=first("BOA_QUANTIFICATION_VALUE"),
                offsets=offsets, nodata=nodata, image_files=image_files)


def _mtd_calibration(mtd: _Mtd, role: str, where: str) -> _Calibration | None:
    """Calibration from MTD_MSIL2A.xml: the band's BOA_ADD_OFFSET, or (before
    baseline 04.00, which has none) the quantification alone. Values that
    are not numbers are errors naming the field."""
    if mtd.quantification is None:
        return None
    where = f"{where}: MTD_MSIL2A.xml"
    quantification = _document_number(mtd.quantification, where, "BOA_QUANTIFICATION_VALUE")
    if not math.isfinite(quantification) or quantification <= 0:
        raise ValueError(f"{where}: BOA_QUANTIFICATION_VALUE {mtd.quantification!r} is not a "
                         "number above 0")
    scale = 1.0 / quantification
    band_id = S2_BAND_IDS[role]
    fields = f"BOA_QUANTIFICATION_VALUE {mtd.quantification}"
    if band_id in mtd.offsets:
        field = f"BOA_ADD_OFFSET band_id {band_id}"
        offset = _document_number(mtd.offsets[band_id], where, field)
        return _Calibration(scale, offset / quantification, "MTD_MSIL2A.xml BOA_ADD_OFFSET",
                            f"{fields} and {field} {mtd.offsets[band_id]}")
    key = None if mtd.baseline is None else _baseline_key(mtd.baseline)
    if key is not None and key < S2_OFFSET_BASELINE:
        return _Calibration(scale, 0.0, "MTD_MSIL2A.xml BOA_QUANTIFICATION_VALUE", fields)
    return None


def _image_file(mtd: _Mtd, suffix: str, what: str, where: str, required: bool = True
                ) -> str | None:
    for entry in mtd.image_files:
        if entry.endswith(suffix):
            return entry
    if required:
        raise ValueError(f"{where}: no {what} in the IMAGE_FILE list (an entry ending in "
                         f"{suffix})")
    return None


def _local_documents(*locations: str) -> tuple[str, ...]:
    """The local files among the locations of documents read (an item given
    as a dict has a folder for its location, and no file)."""
    return tuple(location for location in locations
                 if is_local(location) and not location.endswith(("/", os.sep)))


def _resolve_safe(document: _Document, options: ProductOptions) -> ProductScene:
    mtd = _mtd(document.data)
    where = document.source
    bands = {}
    for role, suffix in (("red", "_B04_10m"), ("nir", "_B08_10m")):
        entry = _image_file(mtd, suffix, f"{role} band ({suffix[1:]})", where)
        assert entry is not None
        calibration = _checked(_explicit(options) or _mtd_calibration(mtd, role, where)
                               or _Calibration(*_s2_rule(mtd.baseline, False, where)),
                               "uint16", where)
        bands[role] = _band(_href(document.location, entry + ".jp2",
                                  f"{where}: IMAGE_FILE {entry!r}"), entry, calibration,
                            _fitting_nodata(mtd.nodata, "uint16",
                                            f"{where}: MTD_MSIL2A.xml NODATA", 0.0))
    scl = _image_file(mtd, "_SCL_20m", "SCL", where, required=False)
    mask = _mask_for("sentinel-2", None if scl is None else _href(
        document.location, scl + ".jp2", f"{where}: IMAGE_FILE {scl!r}"), options, where)
    identifier = mtd.product_id or os.path.basename(os.path.dirname(document.location))
    documents = _local_documents(document.location)
    return ProductScene(source=document.source, kind="sentinel-2-safe", mission="sentinel-2",
                        id=identifier, red=bands["red"], nir=bands["nir"],
                        processing_baseline=mtd.baseline, cloud_mask=mask,
                        suspect_red_range=_suspect("sentinel-2", bands["red"]),
                        strict_calibration=options.strict_calibration, documents=documents,
                        folder=os.path.dirname(documents[0]) if documents else None)


# Landsat Collection 2 Level-2 ---------------------------------------------------

def _landsat_bands(sensor: str) -> dict[str, int]:
    """Red and NIR band numbers: OLI 4 and 5, TM and ETM+ 3 and 4."""
    if "OLI" in sensor.upper() or re.search(r"LANDSAT[_-]?(8|9)|\bL?C0?[89]", sensor.upper()):
        return {"red": 4, "nir": 5}
    return {"red": 3, "nir": 4}


def _mtl_sensor(mtl: Mapping[str, Any]) -> str:
    attributes = mtl.get("IMAGE_ATTRIBUTES", {})
    return f"{attributes.get('SENSOR_ID', '')} {attributes.get('SPACECRAFT_ID', '')}"


def _mtl_calibration(mtl: Mapping[str, Any], band: int, where: str) -> _Calibration | None:
    # Only the Level-2 surface reflectance factors: LEVEL1_RADIOMETRIC_RESCALING
    # holds top-of-atmosphere factors under the same key names.
    parameters = mtl.get("LEVEL2_SURFACE_REFLECTANCE_PARAMETERS")
    if not isinstance(parameters, Mapping):
        return None
    names = (f"REFLECTANCE_MULT_BAND_{band}", f"REFLECTANCE_ADD_BAND_{band}")
    values = [parameters.get(name) for name in names]
    if any(value is None for value in values):
        return None
    where = f"{where}: MTL"
    scale, offset = (_document_number(value, where, name) for value, name in zip(values, names))
    return _Calibration(scale, offset, "MTL LEVEL2_SURFACE_REFLECTANCE_PARAMETERS",
                        f"{names[0]} {values[0]} and {names[1]} {values[1]}")


LANDSAT_RULE = "Landsat Collection 2 Level-2 rule"

# Names of Level-2 surface reflectance: the processing level (L2SP, L2SR),
# the collection (landsat-c2l2-sr, landsat-c2-l2) and the band files (SR_B4).
_LEVEL2_TEXT = re.compile(r"L2S[PR]|SR_B\d|C2-?L2", re.IGNORECASE)


def _level2(level: Any, *texts: Any) -> bool:
    """Whether Landsat data are Collection 2 Level-2 surface reflectance, the
    only data the Level-2 rule calibrates: as their processing level says,
    or, without one, as their names say."""
    if level:
        return re.fullmatch(r"L2(S[PR])?", str(level).strip(), re.IGNORECASE) is not None
    return any(_LEVEL2_TEXT.search(str(text)) for text in texts if text)


def _landsat_rule(level2: bool, level: Any, where: str) -> _Calibration:
    if not level2:
        what = f"processing level {level}" if level else "no Level-2 names"
        raise ValueError(f"{where}: cannot tell the calibration: not Landsat Collection 2 "
                         f"Level-2 surface reflectance ({what}) and no scale/offset of its "
                         "own (give --scale and --offset)")
    return _Calibration(LANDSAT_SCALE, LANDSAT_OFFSET, LANDSAT_RULE)


def _qa_beside(location: str, options: ProductOptions) -> str | None:
    """The QA_PIXEL file beside a local MTL that does not name one; only
    looked for when the cloud mask is on."""
    if not options.cloud_mask or not is_local(location):
        return None
    try:
        names = sorted(os.listdir(os.path.dirname(location)))
    except OSError:
        return None
    found = [name for name in names if name.endswith("_QA_PIXEL.TIF")]
    return found[0] if found else None


def _resolve_mtl(document: _Document, options: ProductOptions) -> ProductScene:
    mtl = document.data
    where = document.source
    contents = mtl.get("PRODUCT_CONTENTS", {})
    if not isinstance(contents, Mapping):
        raise ValueError(f"{where}: PRODUCT_CONTENTS is not a group")
    numbers = _landsat_bands(_mtl_sensor(mtl))
    level = contents.get("PROCESSING_LEVEL")
    bands = {}
    for role, number in numbers.items():
        name = contents.get(f"FILE_NAME_BAND_{number}")
        if not name:
            raise ValueError(f"{where}: no {role} band (FILE_NAME_BAND_{number}) in "
                             "PRODUCT_CONTENTS")
        calibration = _checked(
            _explicit(options) or _mtl_calibration(mtl, number, where)
            or _landsat_rule(_level2(level, contents.get("LANDSAT_PRODUCT_ID"), name),
                             level, where), "uint16", where)
        bands[role] = _band(_href(document.location, name,
                                  f"{where}: FILE_NAME_BAND_{number}"),
                            f"FILE_NAME_BAND_{number}", calibration, 0.0)
    qa = contents.get("FILE_NAME_QUALITY_L1_PIXEL") or _qa_beside(document.location, options)
    mask = _mask_for("landsat", _href(document.location, qa,
                                      f"{where}: FILE_NAME_QUALITY_L1_PIXEL") if qa else None,
                     options, where)
    identifier = contents.get("LANDSAT_PRODUCT_ID") or re.sub(
        r"_MTL\.\w+$", "", os.path.basename(document.location))
    documents = _local_documents(document.location)
    return ProductScene(source=document.source, kind="landsat-mtl", mission="landsat",
                        id=identifier, red=bands["red"], nir=bands["nir"],
                        processing_baseline=None, cloud_mask=mask, suspect_red_range=None,
                        strict_calibration=options.strict_calibration, documents=documents,
                        folder=os.path.dirname(documents[0]) if documents else None)


# STAC Items -------------------------------------------------------------------

def _asset_bands(asset: Mapping[str, Any]) -> list[Mapping[str, Any]]:
    """The band objects of an asset: STAC 1.1 `bands`, else `eo:bands`."""
    for key in ("bands", "eo:bands"):
        value = asset.get(key)
        if isinstance(value, list) and value:
            return [band for band in value if isinstance(band, Mapping)]
    return []


def _common_names(asset: Mapping[str, Any]) -> list[str]:
    names = [str(band.get("eo:common_name", band.get("common_name", "")))
             for band in _asset_bands(asset)]
    if not names and asset.get("eo:common_name"):
        names = [str(asset["eo:common_name"])]
    return names


def _raster_band(asset: Mapping[str, Any]) -> dict[str, Any]:
    """Scale, offset and nodata of a single-band asset: raster:bands, or the
    STAC 1.1 band (or asset) fields raster:scale, raster:offset, nodata."""
    result: dict[str, Any] = {}
    raster = asset.get("raster:bands")
    if isinstance(raster, list) and raster and isinstance(raster[0], Mapping):
        result.update({key: raster[0].get(key)
                       for key in ("scale", "offset", "nodata", "data_type")})
    bands = asset.get("bands")
    places = [asset] + ([bands[0]] if isinstance(bands, list) and bands
                        and isinstance(bands[0], Mapping) else [])
    for place in places:
        for key, name in (("raster:scale", "scale"), ("raster:offset", "offset"),
                          ("nodata", "nodata"), ("data_type", "data_type")):
            if place.get(key) is not None:
                result[name] = place[key]
    return {key: value for key, value in result.items() if value is not None}


def _is_jp2(asset: Mapping[str, Any]) -> bool:
    return "jp2" in str(asset.get("type", "")).lower() or str(
        asset.get("href", "")).lower().endswith(".jp2")


def _find_asset(assets: Mapping[str, Mapping[str, Any]], common_name: str,
                keys: Sequence[str]) -> tuple[str, Mapping[str, Any]] | None:
    """The asset of one band whose common name is `common_name`, else one of
    the well-known `keys` that does not declare another common name. COGs
    before JPEG 2000 copies; well-known keys first."""
    found = [(key, asset) for key, asset in assets.items()
             if _common_names(asset) == [common_name]]
    if not found:
        found = [(key, assets[key]) for key in keys if key in assets
                 and _common_names(assets[key]) in ([], [common_name])]
    if not found:
        return None
    found.sort(key=lambda pair: (pair[0] not in keys, _is_jp2(pair[1]), pair[0]))
    return found[0]


def _mask_asset(assets: Mapping[str, Mapping[str, Any]], keys: Sequence[str]) -> str | None:
    """The key of the cloud mask's asset: one of the well-known `keys`, else
    one of them with a resolution (SCL_20m, the finest first), else the
    asset whose one band is named as the last key (SCL, QA_PIXEL)."""
    for key in keys:
        if key in assets:
            return key
    pattern = re.compile(rf"(?:{'|'.join(map(re.escape, keys))})_(\d+)m", re.IGNORECASE)
    sized = sorted((int(match.group(1)), key) for key in assets
                   if (match := pattern.fullmatch(key)) is not None)
    if sized:
        return sized[0][1]
    name = keys[-1].upper()
    for key, asset in assets.items():
        if [str(band.get("name", "")).upper() for band in _asset_bands(asset)] == [name]:
            return key
    return None


def _checked_item(item: Mapping[str, Any], where: str
                  ) -> tuple[Mapping[str, Any], Mapping[str, Mapping[str, Any]]]:
    """An item's properties and assets, each of the form STAC gives it
    (objects, the assets objects too); ValueError naming what is not."""
    properties = item.get("properties")
    if properties is None and "properties" not in item:
        properties = {}
    if not isinstance(properties, Mapping):
        raise ValueError(f"{where}: \"properties\" is {_json_type(properties)}, not an object")
    assets = item.get("assets")
    if not isinstance(assets, Mapping):
        raise ValueError(f"{where}: no assets" if assets is None else
                         f"{where}: \"assets\" is {_json_type(assets)}, not an object")
    for key, asset in assets.items():
        if not isinstance(asset, Mapping):
            raise ValueError(f"{where}: asset {key!r} is {_json_type(asset)}, not an object")
    return properties, assets


def _json_type(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, (list, tuple)):
        return "an array"
    return f"a {type(value).__name__}"


def _item_mission(item: Mapping[str, Any], properties: Mapping[str, Any],
                  assets: Mapping[str, Any]) -> Mission:
    text = " ".join(str(value) for value in (
        properties.get("platform"), properties.get("constellation"), item.get("collection"),
        properties.get("mission"))).lower()
    if "sentinel-2" in text or "sentinel2" in text:
        return "sentinel-2"
    if "landsat" in text:
        return "landsat"
    if any(key in assets for key in ("B04", "SCL", "scl")):
        return "sentinel-2"
    if any(key in assets for key in ("qa_pixel", "QA_PIXEL", "SR_B4")):
        return "landsat"
    raise ValueError(f"item {item.get('id')!r}: neither Sentinel-2 nor Landsat (no platform, "
                     "constellation or collection names either)")


def _metadata_asset(assets: Mapping[str, Mapping[str, Any]], mission: Mission
                    ) -> tuple[str, str] | None:
    """(key, href) of the product metadata an item links: MTD_MSIL2A.xml or
    the MTL (JSON before XML before text)."""
    hrefs = {key: str(asset.get("href", "")) for key, asset in assets.items()}
    if mission == "sentinel-2":
        for key, href in hrefs.items():
            if key.lower().replace("-", "_") == "product_metadata" or \
                    href.split("?")[0].endswith("MTD_MSIL2A.xml"):
                return key, href
        return None
    for suffix in ("json", "xml", "txt"):
        for key, href in hrefs.items():
            if key.lower() == f"mtl.{suffix}" or href.split("?")[0].endswith(
                    f"_MTL.{suffix}"):
                return key, href
    return None


def _landsat_band_number(name: str, asset: Mapping[str, Any], role: str,
                         sensor: str) -> int:
    texts = [str(band.get("name", "")) for band in _asset_bands(asset)]
    texts += [name, str(asset.get("href", ""))]
    for text in texts:
        match = re.search(r"SR_B(\d+)", text)
        if match:
            return int(match.group(1))
    return _landsat_bands(sensor)[role]


def _resolve_item(document: _Document, options: ProductOptions) -> ProductScene:
    item = document.data
    identifier = str(item.get("id", ""))
    where = f"item {identifier!r}" if identifier else document.source
    properties, assets = _checked_item(item, where)
    mission = _item_mission(item, properties, assets)
    instruments = properties.get("instruments") or []
    if isinstance(instruments, str) or not isinstance(instruments, (list, tuple)):
        instruments = [instruments]
    sensor = " ".join([str(properties.get("platform", ""))] +
                      [str(name) for name in instruments])
    if mission == "sentinel-2":
        wanted = {"red": ("red", ("red", "B04")), "nir": ("nir", ("nir", "B08"))}
        mask_keys: tuple[str, ...] = ("scl", "SCL")
    else:
        oli = _landsat_bands(sensor)["red"] == 4
        wanted = {"red": ("red", ("red", "SR_B4" if oli else "SR_B3")),
                  "nir": ("nir08", ("nir08", "SR_B5" if oli else "SR_B4"))}
        mask_keys = ("qa_pixel", "QA_PIXEL")
    found = {role: _find_asset(assets, name, keys) for role, (name, keys) in wanted.items()}
    missing = [f"{role} (common name {wanted[role][0]!r} or asset "
               f"{' / '.join(wanted[role][1])})" for role, hit in found.items() if hit is None]
    if missing:
        raise ValueError(f"{where}: no {' and no '.join(missing)} asset")

    baseline = properties.get("s2:processing_baseline", properties.get("processing:version"))
    baseline = None if baseline is None else str(baseline)
    offset_applied = properties.get("earthsearch:boa_offset_applied") is True
    metadata_link = _metadata_asset(assets, mission)
    metadata: dict[str, Any] = {}   # the linked product metadata, read once if needed
    read: list[str] = []            # where it was read from

    def linked() -> _Mtd | Mapping[str, Any] | None:
        if metadata_link is None:
            return None
        if "document" not in metadata:
            href = _href(document.location, assets[metadata_link[0]].get("href"),
                         f"{where}: asset {metadata_link[0]!r}")
            data, location = _read(href, options.timeout, options.config)
            read.append(location)
            parsed = _parse(data, location, href)
            metadata["document"] = _mtd(parsed.data) if parsed.kind == "mtd" else (
                parsed.data if parsed.kind == "mtl" else None)
        value: _Mtd | Mapping[str, Any] | None = metadata["document"]
        return value

    bands = {}
    for role, hit in found.items():
        assert hit is not None
        key, asset = hit
        raster = _raster_band(asset)
        here = f"{where}: asset {key!r}"
        data_type = str(raster.get("data_type", "uint16")).lower()
        calibration = _explicit(options)
        if calibration is None and ("scale" in raster or "offset" in raster):
            scale = _document_number(raster.get("scale", 1.0), here, "raster:bands scale")
            offset = _document_number(raster.get("offset", 0.0), here, "raster:bands offset")
            calibration = _Calibration(scale, offset, "item raster:bands",
                                       f"raster:bands scale {raster.get('scale', 1.0)!r} and "
                                       f"offset {raster.get('offset', 0.0)!r}")
        if calibration is None:
            product = linked()
            if isinstance(product, _Mtd):
                calibration = _mtd_calibration(product, role, where)
                baseline = baseline or product.baseline
                if calibration is not None and offset_applied:
                    # The COGs already hold the MTD's BOA_ADD_OFFSET: only
                    # the quantification is left to apply.
                    calibration = _Calibration(
                        calibration.scale, 0.0, "MTD_MSIL2A.xml BOA_QUANTIFICATION_VALUE, "
                        "BOA offset already applied (earthsearch:boa_offset_applied)",
                        calibration.fields.split(" and ")[0])
            elif isinstance(product, Mapping):
                calibration = _mtl_calibration(
                    product, _landsat_band_number(key, asset, role, sensor), where)
        if calibration is None:
            if mission == "sentinel-2":
                calibration = _Calibration(*_s2_rule(baseline, offset_applied, where))
            else:
                level = properties.get("landsat:correction",
                                       properties.get("processing:level"))
                calibration = _landsat_rule(
                    _level2(level, item.get("collection"), identifier, key,
                            asset.get("href"), *(band.get("name")
                                                 for band in _asset_bands(asset))),
                    level, where)
        calibration = _checked(calibration, data_type, here)
        # Sentinel-2 NODATA and Landsat fill: 0, unless the item says otherwise.
        nodata = _fitting_nodata(raster.get("nodata"), data_type, here, 0.0)
        bands[role] = _band(_href(document.location, asset.get("href"),
                                  f"{where}: asset {key!r}"), key, calibration, nodata)
    mask_key = _mask_asset(assets, mask_keys)
    mask_href = None if mask_key is None else _href(
        document.location, assets[mask_key].get("href"), f"{where}: asset {mask_key!r}")
    mask = _mask_for(mission, mask_href, options, where)
    return ProductScene(source=document.source, kind="stac-item", mission=mission,
                        id=identifier or os.path.basename(document.location),
                        red=bands["red"], nir=bands["nir"], processing_baseline=baseline,
                        cloud_mask=mask, suspect_red_range=_suspect(mission, bands["red"]),
                        strict_calibration=options.strict_calibration,
                        documents=_local_documents(document.location, *read))


_RESOLVERS: dict[str, Callable[[_Document, ProductOptions], ProductScene]] = {
    "stac-item": _resolve_item, "mtd": _resolve_safe, "mtl": _resolve_mtl}


def resolve_product(product: Product, *, scale: float | None = None,
                    offset: float | None = None, cloud_mask: bool = True,
                    mask_classes: Iterable[int] | None = None,
                    qa_bits: Iterable[int] | None = None, mask_dilate: int = 0,
                    strict_calibration: bool = False,
                    timeout: float = TIMEOUT,
                    config: Iterable[tuple[str, str]] = ()) -> ProductScene:
    """Resolves a product to its red and NIR files, calibration, nodata and
    cloud mask, reading nothing but its metadata.

    Args:
        product: a STAC Item (a JSON file, an http(s):// URL to one, or the
            item as a dict; relative hrefs of a dict resolve against the
            current folder), a Sentinel-2 L2A ``.SAFE`` folder or its
            ``MTD_MSIL2A.xml``, a Landsat Collection 2 Level-2
            ``*_MTL.json``/``.txt``/``.xml`` or the folder holding it.
        scale, offset: explicit calibration for both bands, before anything
            the product says (either alone leaves the other at 1 or 0).
        cloud_mask: mask clouds and shadows with the product's SCL
            (Sentinel-2) or QA_PIXEL (Landsat) file.
        mask_classes: SCL classes to mask (default 0,1,3,8,9,10).
        qa_bits: QA_PIXEL bits to mask (default 0,1,2,3,4).
        mask_dilate: grow cloud and shadow pixels by this many pixels.
        strict_calibration: make the engine's warning about red values that
            an offset turns negative an error.
        timeout: seconds for each document fetched by URL.
        config: GDAL configuration options, as (KEY, VALUE) pairs, for the
            documents read through GDAL (s3:// and other object storage).

    Raises:
        ValueError: not a product, or it lacks a band, its mask or what
            tells its calibration.
        OSError: it cannot be read (by URL: the status is named).
    """
    options = ProductOptions(scale=scale, offset=offset, cloud_mask=cloud_mask,
                             mask_classes=None if mask_classes is None else tuple(mask_classes),
                             qa_bits=None if qa_bits is None else tuple(qa_bits),
                             mask_dilate=mask_dilate, strict_calibration=strict_calibration,
                             timeout=timeout,
                             config=tuple((str(key), str(value)) for key, value in config))
    return resolve_with(product, options)


def resolve_with(product: Product, options: ProductOptions) -> ProductScene:
    """`resolve_product` with its options as one object."""
    document = _load(product, options.timeout, options.config)
    if document.kind == "item-collection":
        count = len(document.data.get("features") or [])
        raise ValueError(f"{document.source} is an ItemCollection of {count} items, not one "
                         "product (ndvi-batch takes it)")
    return _RESOLVERS[document.kind](document, options)


# ------------------------------------------------------------------ batches --

def _document_id(document: _Document) -> str | None:
    if document.kind == "stac-item":
        return str(document.data.get("id") or "") or None
    if document.kind == "mtd":
        return _mtd(document.data).product_id
    if document.kind == "mtl":
        value = document.data.get("PRODUCT_CONTENTS", {}).get("LANDSAT_PRODUCT_ID")
        return None if value is None else str(value)
    return None


def _stem(name: str) -> str:
    base = os.path.basename(name.split("?")[0].rstrip("/"))
    return _safe_stem(re.sub(r"(\.SAFE|_MTL\.(json|txt|xml)|\.json|\.xml)$", "", base))


def _safe_stem(name: str) -> str:
    """An id made fit to start a file name in the output folder: no path
    separators or control characters, no leading dots (so neither "..",
    nor a hidden file that could pass for a leftover temporary)."""
    stem = "".join("_" if c in "/\\" or not c.isprintable() else c for c in name).lstrip(".")
    return stem or "product"


def batch_entries(products: Iterable[Product], timeout: float = TIMEOUT,
                  config: Config = ()) -> list[tuple[str, Product, str]]:
    """The scenes of a batch of products as (label, product, output stem):
    an ItemCollection (FeatureCollection) gives one entry per item, named
    after the item's id. A product that cannot be read still gives an entry
    (named after its file), so that its own task reports the failure.

    Items given as dicts or ItemReferences come back as ItemReferences whose
    location is absolute, so that their relative hrefs resolve as they do
    here wherever the entry is resolved (a worker in another folder)."""
    entries: list[tuple[str, Product, str]] = []
    for product in products:
        if isinstance(product, ItemReference):
            identifier = product.item.get("id")
            entries.append((product.label, ItemReference(
                product.item, _absolute_location(product.location), product.label),
                _safe_stem(str(identifier)) if identifier else _stem(product.label)))
            continue
        if isinstance(product, Mapping):
            label = str(product.get("id", "<item>"))
            if product.get("type") != "Feature":    # its task reports it
                entries.append((label, dict(product), _safe_stem(label)))
                continue
            entries.append((label, ItemReference(dict(product), os.path.join(os.getcwd(), ""),
                                                 label), _safe_stem(label)))
            continue
        source = os.fsdecode(os.fspath(product))
        try:
            document = _load(source, timeout, config)
        except (OSError, ValueError):
            entries.append((source, source, _stem(source)))
            continue
        if document.kind != "item-collection":
            identifier = _document_id(document)
            entries.append((source, source,
                            _safe_stem(identifier) if identifier else _stem(source)))
            continue
        for index, feature in enumerate(document.data.get("features") or []):
            name = str(feature.get("id") or f"item{index}") if isinstance(feature, Mapping) \
                else f"item{index}"
            label = f"{source}#{name}"
            item = feature if isinstance(feature, Mapping) else {"id": name}
            entries.append((label, ItemReference(dict(item), document.location, label),
                            _safe_stem(name)))
    return entries


def product_task(product: Product, output: str, options: ProductOptions,
                 arguments: dict[str, Any], stop: str | None = None) -> int:
    """One product of a batch, on a Dask worker: resolved there, so that a
    bad item fails its own task only; returns the pixel count. It stops, as
    the batch's other scenes do, once the batch's stop event is set."""
    from vegidx_cli.batch import _scene_task
    scene = resolve_with(product, options)
    merged = {**arguments, **scene.engine_arguments()}
    return _scene_task(scene.red.file, scene.nir.file, output, scene.red.number,
                       scene.nir.number, merged, stop)


Job = tuple[str, str, Callable[..., int], tuple[Any, ...]]


def batch_jobs(products: Iterable[Product], out_dir: str,
               options: ProductOptions | None = None) -> list[Job]:
    """A batch's tasks for products: (label, output, task, task arguments),
    outputs ``OUT_DIR/<item id>_ndvi.tif``. Two scenes that would write one
    output are refused (ValueError)."""
    options = options or ProductOptions()
    jobs: list[Job] = []
    seen: dict[str, str] = {}
    folder = os.path.abspath(out_dir)
    for label, product, stem in batch_entries(products, options.timeout, options.config):
        output = os.path.join(out_dir, f"{stem}_ndvi.tif")
        if os.path.dirname(os.path.abspath(output)) != folder:
            raise ValueError(f"{label}: its output {output} would not be in {out_dir}")
        if output in seen:
            raise ValueError(f"{seen[output]} and {label} would both write {output}")
        seen[output] = label
        jobs.append((label, output, product_task, (product, output, options)))
    return jobs
