"""The items of a composite: from STAC Items, ItemCollections, SAFE and
Landsat products and a STAC API's search (paged by GET and POST), with
their dates, footprints and cloud cover; filtered by dates, area and cloud
cover; their local solar day; the API's faults; and the protections a
stranger's item keeps when it is resolved."""
import datetime as dt
import json
import re
import socket
import urllib.parse

import pytest

from conftest import run_python
from stac_api_server import CORE, ITEM_SEARCH, stac_api  # noqa: F401  (the API fixture)
from test_products import LANDSAT_ID, mtl, mtl_text, mtl_xml
from vegidx_cli.composites import (CompositeItem, Dropped, StacApiError, collect_items,
                                  parse_datetime_range, solar_day)
from vegidx_cli.products import ItemReference, ProductOptions, resolve_product, resolve_with

UTC = dt.timezone.utc
COG = "image/tiff; application=geotiff; profile=cloud-optimized"
BOX = (10.0, 45.0, 11.0, 46.0)
QUERY = "https://api.stacspec.org/v1.0.0/item-search#query"


def polygon(*points):
    return {"type": "Polygon", "coordinates": [[*map(list, points), list(points[0])]]}


def box(west, south, east, north):
    return polygon((west, south), (east, south), (east, north), (west, north))


# Split at the antimeridian, as GeoJSON has it.
ACROSS = {"type": "MultiPolygon", "coordinates": [box(179.5, -17.0, 180.0, -16.0)["coordinates"],
                                                  box(-180.0, -17.0, -179.5, -16.0)["coordinates"]]}


def item(identifier, when, *, bbox=BOX, geometry="box", cloud=5.0, base="", self_href=None,
         collection="sentinel-2-l2a", **properties):
    """An Earth Search-like Sentinel-2 item: red and NIR assets with their
    raster:bands calibration, an SCL; `bbox` as its bbox field (and its
    geometry's box unless `geometry` is given; None: no bbox field)."""
    def band(name, common):
        return {"href": f"{base}{name}.tif", "type": COG,
                "eo:bands": [{"name": name, "common_name": common}],
                "raster:bands": [{"scale": 0.0001, "offset": -0.1, "nodata": 0,
                                  "data_type": "uint16"}]}
    document = {
        "type": "Feature", "stac_version": "1.0.0", "id": identifier, "collection": collection,
        "properties": {"platform": "sentinel-2b", "s2:processing_baseline": "05.10",
                       "datetime": when, **properties},
        "geometry": (box(*bbox) if bbox else None) if geometry == "box" else geometry,
        "assets": {"red": band("B04", "red"), "nir": band("B08", "nir"),
                   "scl": {"href": f"{base}SCL.tif", "type": COG}},
        "links": [] if self_href is None else [{"rel": "self", "href": self_href}]}
    if cloud is not None:
        document["properties"]["eo:cloud_cover"] = cloud
    if bbox is not None:
        document["bbox"] = list(bbox)
    return document


def collection(*features):
    return {"type": "FeatureCollection", "features": list(features)}


def write_json(path, document):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(document))
    return str(path)


# ----------------------------------------------------------- the sources --

S2_PRODUCT = "S2B_MSIL2A_20240612T100601_N0510_R022_T33UUP_20240612T150000"


def mtd_xml(start="2024-06-12T10:06:01.024Z",
            footprint="46.0 10.0 46.0 11.4 45.0 11.4 45.0 10.0 46.0 10.0", cloud="3.25"):
    """The parts of MTD_MSIL2A.xml that tell an item's time, footprint
    (EXT_POS_LIST: latitude, longitude, ...) and cloud cover."""
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<n1:Level-2A_User_Product xmlns:n1="https://psd-14.sentinel2.eo.esa.int/PSD/User_Product_Level-2A.xsd">
  <n1:General_Info><Product_Info>
    <PRODUCT_START_TIME>{start}</PRODUCT_START_TIME>
    <PRODUCT_URI>{S2_PRODUCT}.SAFE</PRODUCT_URI>
    <PROCESSING_BASELINE>05.10</PROCESSING_BASELINE>
  </Product_Info></n1:General_Info>
  <n1:Geometric_Info><Product_Footprint><Product_Footprint><Global_Footprint>
    <EXT_POS_LIST>{footprint}</EXT_POS_LIST>
  </Global_Footprint></Product_Footprint></Product_Footprint></n1:Geometric_Info>
  <n1:Quality_Indicators_Info><Cloud_Coverage_Assessment>{cloud}</Cloud_Coverage_Assessment>
  </n1:Quality_Indicators_Info>
</n1:Level-2A_User_Product>
"""


def landsat_mtl():
    """A Landsat 9 MTL whose scene was taken 2024-06-10 10:02:31.123456 UTC,
    with its corners and its cloud cover."""
    document = mtl()[0]
    metadata = document["LANDSAT_METADATA_FILE"]
    metadata["IMAGE_ATTRIBUTES"].update(DATE_ACQUIRED="2024-06-10",
                                        SCENE_CENTER_TIME="10:02:31.1234560Z",
                                        CLOUD_COVER="12.50")
    metadata["PROJECTION_ATTRIBUTES"] = {
        "CORNER_UL_LAT_PRODUCT": "46.6", "CORNER_UL_LON_PRODUCT": "10.1",
        "CORNER_UR_LAT_PRODUCT": "46.5", "CORNER_UR_LON_PRODUCT": "11.6",
        "CORNER_LL_LAT_PRODUCT": "45.1", "CORNER_LL_LON_PRODUCT": "9.9",
        "CORNER_LR_LAT_PRODUCT": "45.0", "CORNER_LR_LON_PRODUCT": "11.4"}
    return document


SEASON = collection(
    item("b", "2024-06-02T10:00:00Z", cloud=None),
    item("a", "2024-06-01T10:00:00+02:00", bbox=None, geometry=ACROSS, cloud=40),
    item("c", None, start_datetime="2024-06-03T00:00:00Z", end_datetime="2024-06-04T00:00:00Z"),
    item("undated", None),
    {"type": "Polygon", "coordinates": []})

S2_ITEM = item("S2B_33UUP_20240612_0_L2A", "2024-06-12T10:06:01.024Z", cloud=3.5)

# What each source gives: its items as (id, time, bbox, cloud cover, product
# as "path-or-URL" or "location label"), and the ids it drops, with the
# start of their reasons; {name} is the source as named.
S2_ITEM_FOUND = [("S2B_33UUP_20240612_0_L2A", "2024-06-12T10:06:01.024000+00:00", BOX, 3.5,
                  "{name}")]
SEASON_FOUND = [
    ("a", "2024-06-01T08:00:00+00:00", (179.5, -17.0, -179.5, -16.0), 40.0, "{name} {name}#a"),
    ("b", "2024-06-02T10:00:00+00:00", BOX, None, "{name} {name}#b"),
    ("c", "2024-06-03T00:00:00+00:00", BOX, 5.0, "{name} {name}#c")]
SEASON_DROPPED = {"undated": "no acquisition time (properties.datetime and start_datetime",
                  "{name}#item4": "not a STAC Item (no type Feature)"}
SAFE_FOUND = [(S2_PRODUCT, "2024-06-12T10:06:01.024000+00:00", (10.0, 45.0, 11.4, 46.0), 3.25,
               "{name}")]
LANDSAT_FOUND = [(LANDSAT_ID, "2024-06-10T10:02:31.123456+00:00", (9.9, 45.0, 11.6, 46.6), 12.5,
                  "{name}")]


def make_sources(root):
    write_json(root / "item.json", S2_ITEM)
    write_json(root / "season.json", SEASON)
    (root / "S2.SAFE").mkdir()
    (root / "S2.SAFE" / "MTD_MSIL2A.xml").write_text(mtd_xml())
    (root / "landsat").mkdir()
    document = landsat_mtl()
    for suffix, writer in (("json", json.dumps), ("txt", mtl_text), ("xml", mtl_xml)):
        (root / "landsat" / f"{LANDSAT_ID}_MTL.{suffix}").write_text(writer(document))


@pytest.mark.parametrize("source, found, dropped", [
    ("{dir}/item.json", S2_ITEM_FOUND, {}),
    ("{url}/item.json", S2_ITEM_FOUND, {}),
    ("{dir}/season.json", SEASON_FOUND, SEASON_DROPPED),
    ("{url}/season.json", SEASON_FOUND, SEASON_DROPPED),
    ("{dir}/S2.SAFE", SAFE_FOUND, {}),
    ("{dir}/S2.SAFE/MTD_MSIL2A.xml", SAFE_FOUND, {}),
    ("{dir}/landsat", LANDSAT_FOUND, {}),
    (f"{{dir}}/landsat/{LANDSAT_ID}_MTL.txt", LANDSAT_FOUND, {}),
    (f"{{dir}}/landsat/{LANDSAT_ID}_MTL.xml", LANDSAT_FOUND, {}),
], ids=["item", "item-url", "collection", "collection-url", "safe", "mtd", "landsat-folder",
        "mtl-text", "mtl-xml"])
def test_sources_give_items(http_server, source, found, dropped):
    make_sources(http_server.root)
    name = source.format(dir=http_server.root, url=http_server.url("").rstrip("/"))
    items, left_out = collect_items([name])

    def described(product):
        if isinstance(product, ItemReference):
            return f"{product.location} {product.label}"
        return product
    assert [(i.id, i.datetime.isoformat(), i.bbox, i.cloud_cover, described(i.product))
            for i in items] == [(*fields, product.format(name=name))
                                for *fields, product in found]
    reasons = {key.format(name=name): value for key, value in dropped.items()}
    assert {d.id: d.reason[:len(reasons.get(d.id, ""))] for d in left_out} == reasons, left_out
    assert all(i.datetime.tzinfo is not None for i in items)
    assert all(i.geometry is not None and i.geometry["type"] in ("Polygon", "MultiPolygon")
               for i in items)


@pytest.mark.parametrize("source", [
    "missing.json", "raster.tif", "polygon.json", "empty-folder", "{url}/missing.json"])
def test_unreadable_sources_fail_as_products_do(http_server, tmp_path, monkeypatch, source):
    """The products package's own error, of the same type and text."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "raster.tif").write_bytes(b"II*\x00" + bytes(64))
    (tmp_path / "polygon.json").write_text(json.dumps(box(*BOX)))
    (tmp_path / "empty-folder").mkdir()
    name = source.format(url=http_server.url("").rstrip("/"))
    with pytest.raises((OSError, ValueError)) as collected:
        collect_items([name])
    with pytest.raises((OSError, ValueError)) as resolved:
        resolve_product(name)
    assert (type(collected.value), str(collected.value)) == (type(resolved.value),
                                                            str(resolved.value))


# ---------------------------------------------------------------- the API --

def served(base, count=5):
    """`count` items a day apart from 2024-06-01, assets on `base`."""
    return [item(f"i{n}", f"2024-06-{n + 1:02d}T10:00:00Z", base=base) for n in range(count)]


@pytest.mark.parametrize("methods, used", [
    (("GET",), "GET"), (("POST",), "POST"), (("GET", "POST"), "POST")])
def test_api_search_pages_through_next_links(stac_api, http_server, tmp_path, methods, used):
    base = http_server.url("s2/")
    stac_api.items = served(base)
    stac_api.methods = methods
    stac_api.max_limit = 2                              # 5 items: 3 pages
    given = write_json(tmp_path / "i2.json", stac_api.items[2])
    items, dropped = collect_items([given], stac_api=stac_api.url())

    assert [i.id for i in items] == ["i0", "i1", "i2", "i3", "i4"]
    assert stac_api.count(used, "/search") == 3 and stac_api.count(path="/search") == 3
    assert stac_api.count("GET", "/") == 1
    assert dropped == [Dropped("i2", f"a duplicate of {given}")]
    assert items[2].product == given
    found = [i for i in items if i.id != "i2"]
    assert all(isinstance(i.product, ItemReference) and i.product.label == i.id
               and i.product.item["assets"]["red"]["href"] == f"{base}B04.tif" for i in found)
    # Each item is located at the page that listed it (by GET, its token).
    tokens = [urllib.parse.parse_qs(urllib.parse.urlsplit(i.product.location).query)
              .get("token") for i in found]
    assert all(i.product.location.startswith(stac_api.url("search")) for i in found)
    assert tokens == ([None, None, ["2"], ["4"]] if used == "GET" else [None] * 4)


@pytest.mark.parametrize("options, conformance, sent", [
    (dict(collections=["sentinel-2-l2a", "landsat-c2-l2"]), [],
     {"collections": ["sentinel-2-l2a", "landsat-c2-l2"]}),
    (dict(datetime_range=parse_datetime_range("2024-06-01/2024-06-30")), [],
     {"datetime": "2024-06-01T00:00:00Z/2024-06-30T23:59:59.999999Z"}),
    (dict(datetime_range=parse_datetime_range("../2024-06-30T12:00:00+02:00")), [],
     {"datetime": "../2024-06-30T10:00:00Z"}),
    (dict(bbox=BOX), [], {"bbox": list(BOX)}),
    (dict(bbox=BOX, intersects=box(10.2, 45.2, 10.4, 45.4)), [],
     {"intersects": box(10.2, 45.2, 10.4, 45.4)}),
    (dict(max_cloud=20), [], {}),
    (dict(max_cloud=20), [QUERY], {"query": {"eo:cloud_cover": {"lte": 20.0}}}),
], ids=["collections", "dates", "open-start", "bbox", "intersects-over-bbox", "cloud",
        "cloud-query"])
def test_api_search_sends_the_filters(stac_api, options, conformance, sent):
    stac_api.methods = ("POST",)
    stac_api.conformance = [CORE, ITEM_SEARCH, *conformance]
    collect_items([], stac_api=stac_api.url(), **options)
    assert [r.parameters for r in stac_api.searches()] == [{"limit": 100, **sent}]


@pytest.mark.parametrize("setup, path, fragments", [
    (dict(fail=500), "", ["POST", "/search: HTTP 500", "failing on purpose (500)"]),
    (dict(fail=503, fault_page=1, methods=("GET",)), "", ["GET", "token=2", "HTTP 503"]),
    (dict(), "missing/", ["GET", "/missing/: HTTP 404"]),
    (dict(malformed="not-json"), "", ["/search: malformed page: not a JSON object"]),
    (dict(malformed="truncated"), "", ["/search: malformed page: not valid JSON"]),
    (dict(malformed="no-features"), "", ['/search: malformed page: no "features" array']),
    (dict(malformed="not-an-item", fault_page=1), "",
     ["malformed page: feature 1 is not a STAC Item (no type Feature)"]),
    (dict(malformed="next-loops", fault_page=1), "",
     ["malformed page: its next link repeats an earlier page's"]),
    (dict(conformance=[CORE]), "", ["no item search"]),
    (dict(), "conformance", ["/conformance: malformed page: not a STAC API landing page"]),
], ids=["http-500", "http-503-page-2", "no-landing-page", "not-json", "truncated",
        "no-features", "not-an-item", "next-loops", "no-item-search", "not-a-landing-page"])
def test_api_faults_are_stac_api_errors(stac_api, setup, path, fragments):
    stac_api.items = served("http://127.0.0.1:9/")
    stac_api.max_limit = 2
    for name, value in setup.items():
        setattr(stac_api, name, value)
    with pytest.raises(StacApiError) as raised:
        collect_items([], stac_api=stac_api.url(path))
    message = str(raised.value)
    assert isinstance(raised.value, OSError)
    assert f"http://127.0.0.1:{stac_api.port}/" in message
    assert all(fragment in message for fragment in fragments), message


@pytest.mark.parametrize("url, error, message", [
    ("http://127.0.0.1:{closed}/", StacApiError, "STAC API GET http://127.0.0.1:{closed}/: "),
    ("file:///etc/", ValueError, "stac_api 'file:///etc/' is not an http(s):// URL"),
    ("catalog.json", ValueError, "stac_api 'catalog.json' is not an http(s):// URL"),
], ids=["nothing-listening", "file-url", "local-path"])
def test_api_urls_that_cannot_be_searched(url, error, message):
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        closed = unused.getsockname()[1]
    with pytest.raises(error, match=re.escape(message.format(closed=closed))):
        collect_items([], stac_api=url.format(closed=closed), timeout=5)


@pytest.mark.parametrize("href, self_link, result", [
    ("{local}", None, "{host}{local}"),
    ("file://{local}", None, "{host}{local}"),
    ("/vsimem/B04.tif", None, "refused: GDAL /vsi names are not taken from documents"),
    ("B04.tif", "{files}items/S2.json", "{files}items/B04.tif"),
    ("B04.tif", "{local_dir}/S2.json", "{api}B04.tif"),
    ("../B04.tif", None, "{api}B04.tif"),
], ids=["local-path", "file-url", "vsi-name", "relative-to-self", "local-self-link-ignored",
        "relative-to-page"])
def test_api_items_never_name_local_files(stac_api, http_server, tmp_path, href, self_link,
                                          result):
    """A found item is a stranger's document: resolved, its hrefs are
    remote or refused, whatever its self link says."""
    local = tmp_path / "B04.tif"
    local.write_bytes(b"II*\x00")
    names = dict(local=str(local), local_dir=str(tmp_path), files=http_server.url(""),
                 api=stac_api.url(""), host=stac_api.url("").rstrip("/"))
    document = item("S2", "2024-06-01T10:00:00Z", base=http_server.url(""),
                    self_href=None if self_link is None else self_link.format(**names))
    document["assets"]["red"]["href"] = href.format(**names)
    stac_api.items = [document]
    items, _ = collect_items([], stac_api=stac_api.url())
    options = ProductOptions(cloud_mask=False)
    if result.startswith("refused"):
        with pytest.raises(ValueError, match=result):
            resolve_with(items[0].product, options)
    else:
        assert resolve_with(items[0].product, options).red.href == result.format(**names)


def test_without_pystac_client_the_error_names_the_extra(tmp_path):
    given = write_json(tmp_path / "item.json", S2_ITEM)
    result = run_python(f"""
        import sys
        sys.modules["pystac_client"] = None         # as if it were not installed
        from vegidx_cli.composites import collect_items
        items, _ = collect_items([{given!r}])
        print([i.id for i in items])
        try:
            collect_items([], stac_api="http://127.0.0.1:9/")
        except ImportError as error:
            print("ImportError:", error)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['S2B_33UUP_20240612_0_L2A']",
        "ImportError: searching a STAC API needs pystac-client, which vegidx's \"stac\" extra "
        "installs: pip install 'vegidx[stac]'"]


# -------------------------------------------------------------- the dates --

def utc(*fields):
    return dt.datetime(*fields, tzinfo=UTC)


@pytest.mark.parametrize("text, wanted", [
    ("2024-06-01/2024-06-30", (utc(2024, 6, 1), utc(2024, 6, 30, 23, 59, 59, 999999))),
    ("2024-06-01", (utc(2024, 6, 1), utc(2024, 6, 1, 23, 59, 59, 999999))),
    ("2024-06-01T10:30:00Z/..", (utc(2024, 6, 1, 10, 30), None)),
    ("../2024-06-30T12:00:00+02:00", (None, utc(2024, 6, 30, 10))),
    ("2024-06-01T10:30:00.5-07:00/2024-06-02", (utc(2024, 6, 1, 17, 30, 0, 500000),
                                                utc(2024, 6, 2, 23, 59, 59, 999999))),
    ("2024-06-01t10:30:00z/2024-06-01 11:00:00Z", (utc(2024, 6, 1, 10, 30),
                                                   utc(2024, 6, 1, 11))),
    (" 2024-02-29 / ", (utc(2024, 2, 29), None)),
    ("2024-06-01T10:30:00Z", (utc(2024, 6, 1, 10, 30), utc(2024, 6, 1, 10, 30))),
    ("../..", (None, None)),
    ("9999-12-31/9999-12-31", (utc(9999, 12, 31), utc(9999, 12, 31, 23, 59, 59, 999999))),
])
def test_datetime_ranges(text, wanted):
    assert parse_datetime_range(text) == wanted


@pytest.mark.parametrize("text, message", [
    ("", "not START/END"),
    ("2024-06-01/2024-06-02/2024-06-03", "not START/END"),
    ("..", "a single .. names no dates"),
    ("2024-06", "is neither a date (2024-06-01), an RFC 3339 date and time"),
    ("20240601/..", "'20240601' is neither a date"),
    ("yesterday/today", "'yesterday' is neither a date"),
    ("2024-06-31/..", "'2024-06-31' is not a date"),
    ("2024-06-01T25:00:00Z/..", "is not a date and time"),
    ("2024-06-01T10:00:00/..", "has no UTC offset: end it with Z or +HH:MM"),
    ("2024-06-30/2024-06-01", "the start 2024-06-30T00:00:00Z is after the end "
                              "2024-06-01T23:59:59.999999Z"),
])
def test_datetime_ranges_rejected(text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        parse_datetime_range(text)


# ---------------------------------------------------------- the filtering --

CANDIDATES = {
    "early": item("early", "2024-05-31T23:59:59Z"),
    "first": item("first", "2024-06-01T00:00:00Z"),
    "last": item("last", "2024-06-30T23:59:59.999Z"),
    "late": item("late", "2024-07-01T00:00:00Z"),
    "cloudy": item("cloudy", "2024-06-10T10:00:00Z", cloud=80.5),
    "clear": item("clear", "2024-06-10T10:00:00Z", cloud=20),
    "far": item("far", "2024-06-11T10:00:00Z", bbox=(100.0, 10.0, 101.0, 11.0)),
    # A thin triangle along the diagonal of (10, 45)-(12, 47): its box
    # covers much that it misses.
    "sliver": item("sliver", "2024-06-12T10:00:00Z", bbox=None,
                   geometry=polygon((10.0, 45.0), (12.0, 47.0), (11.9, 47.0))),
    "dateline": item("dateline", "2024-06-13T10:00:00Z", bbox=(179.5, -17.0, -179.5, -16.0),
                     geometry=ACROSS),
    "nowhere": item("nowhere", "2024-06-14T10:00:00Z", bbox=None, geometry=None, cloud=None),
    # What is not a footprint or a cloud cover tells nothing.
    "odd": {**item("odd", "2024-06-15T10:00:00Z", bbox=None, cloud="many",
                   geometry={"type": ["Polygon"], "coordinates": [[[1e999, 0]]]}),
            "bbox": ["west", 45, 11, 46]},
}
JUNE = "outside the dates 2024-06-01T00:00:00Z/2024-06-30T23:59:59.999999Z"


@pytest.mark.parametrize("names, options, kept, dropped", [
    (["late", "early", "last", "first"], dict(datetime_range="2024-06-01/2024-06-30"),
     ["first", "last"], {"late": f"{JUNE} (acquired 2024-07-01T00:00:00Z)",
                         "early": f"{JUNE} (acquired 2024-05-31T23:59:59Z)"}),
    (["early", "first", "late"], dict(datetime_range="../2024-05-31T23:59:59Z"), ["early"],
     {"first": "outside the dates ../2024-05-31T23:59:59Z (acquired 2024-06-01T00:00:00Z)",
      "late": "outside the dates ../2024-05-31T23:59:59Z (acquired 2024-07-01T00:00:00Z)"}),
    (["far", "nowhere", "sliver", "first"], dict(bbox=(10.45, 45.4, 10.6, 45.6)),
     ["first", "sliver", "nowhere"], {"far": "misses the area"}),
    (["sliver", "first"], dict(bbox=(10.7, 45.0, 11.5, 45.3)), ["first"],
     {"sliver": "misses the area"}),
    (["first", "far", "sliver"], dict(intersects=polygon((100.5, 9.0), (102.0, 10.5),
                                                         (100.5, 10.5))),
     ["far"], {"first": "misses the area", "sliver": "misses the area"}),
    (["first", "dateline"], dict(bbox=(179.0, -16.5, -179.8, -15.0)), ["dateline"],
     {"first": "misses the area"}),
    (["first", "dateline"], dict(intersects=box(-179.9, -16.9, -179.6, -16.1)), ["dateline"],
     {"first": "misses the area"}),
    (["cloudy", "nowhere", "clear"], dict(max_cloud=20), ["clear", "nowhere"],
     {"cloudy": "cloud cover 80.5% above 20%"}),
    (["late", "cloudy"], dict(max_cloud=20, datetime_range="2024-06-01/2024-06-30"), [],
     {"late": f"{JUNE} (acquired 2024-07-01T00:00:00Z)",
      "cloudy": "cloud cover 80.5% above 20%"}),
    (["odd", "far"], dict(bbox=BOX, max_cloud=10), ["odd"], {"far": "misses the area"}),
    (["first", "clear", "first"], dict(), ["first", "clear"],
     {"first": "a duplicate of {collection}#first"}),
], ids=["dates-inclusive", "open-start", "bbox", "bbox-misses-the-footprint", "intersects",
        "bbox-across-the-antimeridian", "intersects-across-the-antimeridian", "cloud-cover",
        "first-reason", "unreadable-footprint", "duplicates"])
def test_filters(tmp_path, names, options, kept, dropped):
    path = write_json(tmp_path / "season.json", collection(*(CANDIDATES[n] for n in names)))
    if "datetime_range" in options:
        options = {**options, "datetime_range": parse_datetime_range(options["datetime_range"])}
    items, left_out = collect_items([path], **options)
    assert [i.id for i in items] == kept
    assert left_out == [Dropped(key, reason.format(collection=path))
                        for key, reason in dropped.items()]


def test_the_same_product_given_twice_is_kept_once(tmp_path):
    path = write_json(tmp_path / "item.json", S2_ITEM)
    items, dropped = collect_items([path, path])
    assert [(i.id, i.product) for i in items] == [(S2_ITEM["id"], path)]
    assert dropped == [Dropped(S2_ITEM["id"], f"a duplicate of {path}")]


# ---------------------------------------------------------- the solar day --

@pytest.mark.parametrize("when, bbox, day", [
    (utc(2024, 6, 1, 23, 30), (-120.5, 35.0, -119.5, 36.0), "2024-06-01"),   # 15:30 there
    (utc(2024, 6, 2, 3, 0), (-120.5, 35.0, -119.5, 36.0), "2024-06-01"),     # 19:00 the eve
    (utc(2024, 6, 1, 11, 0), (-180.0, -15.0, -179.8, -14.0), "2024-05-31"),  # 23:00:24
    (utc(2024, 6, 1, 13, 0), (178.5, -17.0, 179.5, -16.0), "2024-06-02"),    # 00:56
    (utc(2024, 6, 1, 12, 30), (179.5, -17.0, -179.5, -16.0), "2024-06-02"),  # centre 180: +12 h
    (utc(2024, 6, 1, 11, 30), (179.0, -17.0, -179.0, -16.0), "2024-06-01"),  # 23:30
    (utc(2024, 6, 1, 0, 1), (-1.0, 50.0, 0.0, 51.0), "2024-05-31"),          # 23:59 the eve
    (utc(2024, 6, 1, 0, 10), None, "2024-06-01"),                            # UTC without one
    (dt.datetime(2024, 6, 1, 1, 0, tzinfo=dt.timezone(dt.timedelta(hours=5))), None,
     "2024-05-31"),
])
def test_solar_day(when, bbox, day):
    composite_item = CompositeItem("x", when, "x.json", bbox)
    assert solar_day(composite_item).isoformat() == day
