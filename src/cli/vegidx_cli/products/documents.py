"""A product's documents: fetched, read and parsed; the files they name checked and resolved."""
from __future__ import annotations

import json
import math
import os
import posixpath
import re
import urllib.parse
import xml.etree.ElementTree as ElementTree
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Literal

from vegidx_cli.engine import engine
from vegidx_cli.paths import AnyPath, absolute, expand_user, gdal_name, is_local, url_scheme
from vegidx_cli.products.model import TIMEOUT, Config, ItemReference, Product

DEADLINE = 60.0             # seconds for the whole fetch of one document by URL
# The GDAL configuration key (--config) or environment variable that sets it.
DEADLINE_KEY = "VEGIDX_DOCUMENT_DEADLINE"
MAX_DOCUMENT = 64 << 20     # bytes: a product's metadata, never a raster
SNIFF_BYTES = 4096          # what is read of a name to tell whether it is a product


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


def _binary(head: bytes) -> bool:
    return b"\0" in head[:4096]


def _read_through_gdal(href: str, limit: int, config: Config) -> bytes:
    # Through vegidx's own GDAL, with the settings its network reads get.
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
        # urllib and http.client (a tenth of a second to import) only for
        # documents fetched by URL.
        from vegidx_cli.products.fetch import fetch
        return fetch(href, timeout, config=config)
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
        # A megabyte at a time: read(MAX_DOCUMENT) would first allocate all of
        # it, for every document, however small.
        pieces = [head]
        left = MAX_DOCUMENT
        while left > 0:
            piece = stream.read(min(left, 1 << 20))
            if not piece:
                break
            pieces.append(piece)
            left -= len(piece)
        return b"".join(pieces), href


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
            from vegidx_cli.products.fetch import fetch
            head = fetch(name, timeout, limit=0, config=config)[0]
        else:
            head = _read_through_gdal(name, SNIFF_BYTES, config)
    except ValueError:      # binary
        return False
    except OSError:
        return scheme is not None
    return _reads_like_a_product(head)


def _local_documents(*locations: str) -> tuple[str, ...]:
    """The local files among the locations of documents read (an item given
    as a dict has a folder for its location, and no file)."""
    return tuple(location for location in locations
                 if is_local(location) and not location.endswith(("/", os.sep)))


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
