"""A real STAC API on 127.0.0.1 for tests of item search: a landing page
with its conformance classes (core, item-search) and search links,
/conformance, /collections, and /search by GET and POST with collections,
bbox, intersects (by the geometry's bounds), datetime and limit, paged
through next links (GET: ?token=N; POST: a next link with method POST and
the body to send). Requests are counted; faults are chosen per test.

    from stac_api_server import stac_api

    def test_something(stac_api):
        stac_api.items = [item, ...]          # dicts: the STAC Items served
        stac_api.max_limit = 2                # at most 2 items a page
        stac_api.methods = ("GET",)           # the search links offered
        url = stac_api.url()                  # http://127.0.0.1:PORT/
        ...
        assert stac_api.count("POST", "/search") == 3

Faults, on /search from page `fault_page` on (0: the first):
    fail = 500          answer with that HTTP status (a JSON error body)
    malformed = MODE    "not-json" (an HTML page), "truncated" (JSON cut
                        short), "no-features", "not-an-item" (a feature
                        that is a Collection), "next-loops" (the next link
                        names the first page again)

The server runs on threads of the test's process: nothing it serves is read
while a vegidx engine call holds the GIL.
"""
from __future__ import annotations

import dataclasses
import datetime as dt
import http.server
import json
import threading
import urllib.parse
from typing import Any

import pytest

CORE = "https://api.stacspec.org/v1.0.0/core"
ITEM_SEARCH = "https://api.stacspec.org/v1.0.0/item-search"
GEOJSON = "application/geo+json"


@dataclasses.dataclass
class Request:
    method: str
    path: str
    parameters: dict[str, Any]      # the query's (GET) or the body's (POST)


class BadRequest(Exception):
    pass


class StacApiServer:
    """The API; see the module's text. Attributes set by the test: items,
    max_limit, methods, conformance, fail, malformed, fault_page."""

    def __init__(self) -> None:
        self.items: list[dict[str, Any]] = []
        self.max_limit = 10
        self.methods: tuple[str, ...] = ("GET", "POST")
        self.conformance = [CORE, ITEM_SEARCH]
        self.fail: int | None = None
        self.malformed: str | None = None
        self.fault_page = 0
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.owner = self  # type: ignore[attr-defined]
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)

    def start(self) -> StacApiServer:
        self._thread.start()
        return self

    def stop(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=10)

    def url(self, path: str = "") -> str:
        """http://127.0.0.1:PORT/path"""
        return f"http://127.0.0.1:{self.port}/{path.lstrip('/')}"

    def count(self, method: str | None = None, path: str | None = None) -> int:
        with self._lock:
            return sum(1 for r in self.requests if (method is None or r.method == method)
                       and (path is None or r.path == path))

    def searches(self) -> list[Request]:
        with self._lock:
            return [r for r in self.requests if r.path == "/search"]

    def _record(self, request: Request) -> None:
        with self._lock:
            self.requests.append(request)

    # --------------------------------------------------------- documents --

    def landing(self) -> dict[str, Any]:
        root = self.url()
        links = [{"rel": "self", "href": root, "type": "application/json"},
                 {"rel": "root", "href": root, "type": "application/json"},
                 {"rel": "conformance", "href": self.url("conformance"),
                  "type": "application/json"},
                 {"rel": "data", "href": self.url("collections"), "type": "application/json"}]
        links += [{"rel": "search", "href": self.url("search"), "type": GEOJSON, "method": method}
                  for method in self.methods]
        return {"type": "Catalog", "stac_version": "1.0.0", "id": "vegidx-test-api",
                "description": "A STAC API for vegidx's tests", "conformsTo": self.conformance,
                "links": links}

    def collections(self) -> dict[str, Any]:
        names = sorted({str(item.get("collection")) for item in self.items
                        if item.get("collection")})
        return {"collections": [{
            "type": "Collection", "stac_version": "1.0.0", "id": name, "description": name,
            "license": "proprietary", "links": [],
            "extent": {"spatial": {"bbox": [[-180, -90, 180, 90]]},
                       "temporal": {"interval": [[None, None]]}}} for name in names],
            "links": [{"rel": "self", "href": self.url("collections")}]}

    def search(self, method: str, parameters: dict[str, Any],
               sent: dict[str, Any]) -> tuple[int, Any]:
        """The status and the document /search answers with: `parameters`
        as POST sends them, `sent` as the request sent them."""
        limit = parameters.get("limit")
        limit = min(self.max_limit, int(limit)) if limit is not None else self.max_limit
        token = int(parameters.get("token", 0))
        page = token // max(limit, 1)
        if page >= self.fault_page and self.fail is not None:
            return self.fail, {"code": "ServerError", "description": f"failing on purpose "
                               f"({self.fail})"}
        found = [item for item in self.items if _matches(item, parameters)]
        features = found[token:token + limit]
        links: list[dict[str, Any]] = []
        following = token + limit if token + limit < len(found) else None
        if page >= self.fault_page and self.malformed == "next-loops":
            following = 0
        if following is not None:
            if method == "GET":
                query = {**sent, "token": following}
                links.append({"rel": "next", "type": GEOJSON, "href": self.url(
                    "search") + "?" + urllib.parse.urlencode(query)})
            else:
                links.append({"rel": "next", "type": GEOJSON, "href": self.url("search"),
                              "method": "POST", "merge": False,
                              "body": {**sent, "token": following}})
        document: Any = {"type": "FeatureCollection", "features": features, "links": links,
                         "numberMatched": len(found), "numberReturned": len(features)}
        if page >= self.fault_page and self.malformed is not None:
            mode = self.malformed
            if mode == "not-json":
                document = b"<html><body>Gateway error</body></html>"
            elif mode == "truncated":
                document = json.dumps(document).encode()[:40]
            elif mode == "no-features":
                del document["features"]
            elif mode == "not-an-item":
                document["features"] = features[:1] + [{"type": "Collection", "id": "odd"}]
        return 200, document


def _bounds(value: Any) -> tuple[float, float, float, float]:
    """The bounds of a GeoJSON geometry's coordinates."""
    points: list[tuple[float, float]] = []

    def walk(node: Any) -> None:
        if isinstance(node, list) and node and isinstance(node[0], (int, float)):
            points.append((float(node[0]), float(node[1])))
        elif isinstance(node, list):
            for child in node:
                walk(child)
    walk(value["coordinates"])
    lons, lats = [p[0] for p in points], [p[1] for p in points]
    return min(lons), min(lats), max(lons), max(lats)


def _item_bounds(item: dict[str, Any]) -> tuple[float, float, float, float]:
    if item.get("bbox"):
        return tuple(item["bbox"])  # type: ignore[return-value]
    return _bounds(item["geometry"])


def _overlap(a: tuple[float, ...], b: tuple[float, ...]) -> bool:
    return a[0] <= b[2] and b[0] <= a[2] and a[1] <= b[3] and b[1] <= a[3]


def _instant(text: str) -> dt.datetime | None:
    if text in ("", ".."):
        return None
    value = dt.datetime.fromisoformat(text)
    return value if value.tzinfo else value.replace(tzinfo=dt.timezone.utc)


def _matches(item: dict[str, Any], parameters: dict[str, Any]) -> bool:
    collections = parameters.get("collections")
    if collections and item.get("collection") not in collections:
        return False
    bbox = parameters.get("bbox")
    if bbox and not _overlap(_item_bounds(item), tuple(bbox)):
        return False
    intersects = parameters.get("intersects")
    if intersects and not _overlap(_item_bounds(item), _bounds(intersects)):
        return False
    interval = parameters.get("datetime")
    if interval:
        first, separator, last = interval.partition("/")
        start, end = _instant(first), _instant(last if separator else first)
        when = dt.datetime.fromisoformat(item["properties"]["datetime"])
        if (start and when < start) or (end and when > end):
            return False
    return True


def _search_parameters(method: str, query: str, body: bytes
                       ) -> tuple[dict[str, Any], dict[str, Any]]:
    """The search's parameters, as POST sends them, from either method, and
    as the request sent them."""
    try:
        if method == "POST":
            parameters = json.loads(body or b"{}")
            if not isinstance(parameters, dict):
                raise BadRequest("the body is not a JSON object")
            return parameters, parameters
        raw = {key: values[-1] for key, values in urllib.parse.parse_qs(query).items()}
        parameters = dict(raw)
        if "collections" in raw:
            parameters["collections"] = raw["collections"].split(",")
        if "bbox" in raw:
            parameters["bbox"] = [float(value) for value in raw["bbox"].split(",")]
        if "intersects" in raw:
            parameters["intersects"] = json.loads(raw["intersects"])
        return parameters, raw
    except (ValueError, json.JSONDecodeError) as error:
        raise BadRequest(str(error)) from None


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass

    @property
    def owner(self) -> StacApiServer:
        return self.server.owner  # type: ignore[attr-defined, no-any-return]

    def _send(self, status: int, document: Any) -> None:
        body = document if isinstance(document, bytes) else json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if not isinstance(document, bytes)
                         else "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self) -> None:
        self._answer("GET")

    def do_POST(self) -> None:
        self._answer("POST")

    def _answer(self, method: str) -> None:
        split = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        owner = self.owner
        if split.path == "/search" and method in owner.methods:
            try:
                parameters, sent = _search_parameters(method, split.query, body)
            except BadRequest as error:
                owner._record(Request(method, split.path, {}))
                self._send(400, {"code": "BadRequest", "description": str(error)})
                return
            owner._record(Request(method, split.path, parameters))
            self._send(*owner.search(method, parameters, sent))
            return
        owner._record(Request(method, split.path, {}))
        documents = {"/": owner.landing, "/conformance":
                     lambda: {"conformsTo": owner.conformance},
                     "/collections": owner.collections}
        if method == "GET" and split.path in documents:
            self._send(200, documents[split.path]())
        else:
            self._send(404 if split.path not in documents and split.path != "/search" else 405,
                       {"code": "NotFound", "description": f"no {method} {split.path}"})


@pytest.fixture
def stac_api():
    """A StacApiServer on 127.0.0.1 serving no items until the test sets
    them, stopped when the test ends."""
    server = StacApiServer().start()
    try:
        yield server
    finally:
        server.stop()
