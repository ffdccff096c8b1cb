"""The items a STAC API's item search finds, through pystac-client (the
"stac" extra, imported only when an API is searched).

The search is POSTed when the API's landing page offers a POST search
link, else sent by GET, and followed page by page through each page's
``next`` link (GET, or POST with the body the link gives). What an API
sends is a stranger's: each answer is read within the limits of a product's
document (its size, the deadline of one fetch), only ever from http(s)
URLs, and every page must be an ItemCollection whose features are STAC
Items; anything else is a `StacApiError` naming the URL.
"""
from __future__ import annotations

import copy
import functools
import json
import time
import urllib.parse
import warnings
from collections.abc import Iterator, Mapping, Sequence
from types import ModuleType
from typing import Any

from vegidx_cli.paths import url_scheme
from vegidx_cli.products.documents import MAX_DOCUMENT, _deadline, _json_type, _parse
from vegidx_cli.products.model import TIMEOUT, Config
from vegidx_cli.text import shown

# Items asked for in each page (an API may send fewer).
PAGE_SIZE = 100
# Pages followed at most, through next links, in one search.
MAX_PAGES = 10_000

_EXTRA = ("searching a STAC API needs pystac-client, which vegidx's \"stac\" extra installs: "
          "pip install 'vegidx[stac]'")


class StacApiError(OSError):
    """A STAC API answered with an HTTP error, could not be reached, or sent
    a page that is not an item search's (not JSON, no ``features``, a
    feature that is not a STAC Item); the message names the URL and the
    HTTP status, or what is malformed."""


def _pystac_client() -> ModuleType:
    try:
        import pystac_client
    except ImportError as error:
        raise ImportError(_EXTRA) from error
    return pystac_client


def _http_url(href: str, what: str) -> None:
    if url_scheme(href) not in ("http", "https"):
        raise StacApiError(f"STAC API {shown(what)}: {shown(href)!r} is not an http(s):// URL")


@functools.cache
def _guarded_io() -> type[Any]:
    """pystac-client's StacApiIO, reading every answer as a product's
    document is read: http(s) URLs only, at most MAX_DOCUMENT bytes, within
    the fetch's deadline; HTTP errors raise StacApiError."""
    _pystac_client()
    import pystac
    import requests
    from pystac_client.stac_api_io import StacApiIO

    class GuardedIO(StacApiIO):
        def __init__(self, timeout: float, deadline: float) -> None:
            super().__init__(timeout=timeout)
            self.deadline = deadline
            self.last_url = ""          # the URL of the last answer, after redirects

        def read_text(self, source: Any, *args: Any, **kwargs: Any) -> str:
            href = source.to_dict().get("href") if isinstance(source, pystac.Link) \
                else str(source)
            _http_url(str(href), str(href))
            text: str = super().read_text(source, *args, **kwargs)
            return text

        def request(self, href: str, method: str | None = None,
                    headers: dict[str, str] | None = None,
                    parameters: dict[str, Any] | None = None) -> str:
            method = (method or "GET").upper()
            _http_url(href, href)
            if method in ("POST", "PUT", "PATCH"):
                request = requests.Request(method=method, url=href, headers=headers,
                                           json=parameters)
            else:
                request = requests.Request(method=method, url=href, headers=headers,
                                           params=copy.deepcopy(parameters) or {})
            prepared = self.session.prepare_request(request)
            url = str(prepared.url or href)
            self.last_url = url
            what = f"{method} {shown(url)}"
            ends = time.monotonic() + self.deadline
            body = bytearray()
            try:
                settings = self.session.merge_environment_settings(
                    url, proxies={}, stream=True, verify=True, cert=None)
                with self.session.send(prepared, timeout=self.timeout, **settings) as response:
                    self.last_url = str(response.url or url)
                    what = f"{method} {shown(self.last_url)}"
                    if not 200 <= response.status_code < 300:
                        raise StacApiError(f"STAC API {what}: HTTP {response.status_code} "
                                           f"{response.reason or ''}".rstrip()
                                           + _description(response))
                    for chunk in response.iter_content(1 << 16):
                        body += chunk
                        if len(body) > MAX_DOCUMENT:
                            raise StacApiError(f"STAC API {what}: more than {MAX_DOCUMENT} "
                                               "bytes, too large for a page")
                        if time.monotonic() > ends:
                            raise TimeoutError
            except StacApiError:
                raise
            except (TimeoutError, requests.Timeout):
                raise StacApiError(f"STAC API {what}: no complete answer within "
                                   f"{self.timeout:g} s a read, {self.deadline:g} s in all"
                                   ) from None
            except requests.RequestException as error:
                raise StacApiError(f"STAC API {what}: {shown(error)}") from None
            return bytes(body).decode("utf-8", errors="replace")

    return GuardedIO


def _description(response: Any) -> str:
    """What an API's error answer says of itself (its JSON description),
    if anything."""
    try:
        head = next(response.iter_content(4096), b"")
        data = json.loads(head.decode("utf-8", errors="replace"))
    except Exception:       # an unreadable or cut-short error body says nothing
        return ""
    if isinstance(data, Mapping):
        for key in ("description", "detail", "message"):
            if isinstance(data.get(key), str) and data[key].strip():
                text = shown(data[key].strip())
                return f": {text[:300]}{'...' if len(text) > 300 else ''}"
    return ""


def _malformed(url: str, what: str) -> StacApiError:
    return StacApiError(f"STAC API {shown(url)}: malformed page: {what}")


def _page(text: str, url: str) -> tuple[list[dict[str, Any]], dict[str, Any] | None]:
    """The items of one page of results, and its next link."""
    if not text.lstrip("\ufeff \t\r\n").startswith("{"):
        raise _malformed(url, "not a JSON object")
    try:
        document = _parse(text.encode("utf-8"), url, url)
    except ValueError as error:
        reason = str(error).split(" is not a product: ", 1)[-1]
        if reason.startswith("JSON that is neither"):
            reason = "not an ItemCollection (a GeoJSON FeatureCollection)"
        raise _malformed(url, reason) from None
    if document.kind != "item-collection":
        raise _malformed(url, "not an ItemCollection (a GeoJSON FeatureCollection)")
    data = document.data
    features = data.get("features")
    if not isinstance(features, list):
        raise _malformed(url, "no \"features\" array" if features is None
                         else f"\"features\" is {_json_type(features)}, not an array")
    for index, feature in enumerate(features):
        why = None
        if not isinstance(feature, Mapping):
            why = f"{_json_type(feature)}, not an object"
        elif feature.get("type") != "Feature":
            why = "no type Feature"
        elif not isinstance(feature.get("id"), str) or not feature["id"]:
            why = "no id"
        elif not isinstance(feature.get("properties"), Mapping):
            why = "no properties object"
        if why is not None:
            raise _malformed(url, f"feature {index} is not a STAC Item ({why})")
    links = data.get("links", [])
    if not isinstance(links, list):
        raise _malformed(url, f"\"links\" is {_json_type(links)}, not an array")
    following = next((link for link in links
                      if isinstance(link, Mapping) and link.get("rel") == "next"), None)
    if following is not None:
        href = following.get("href")
        if not isinstance(href, str) or not href.strip():
            raise _malformed(url, "its next link has no href")
        following = {**following, "href": urllib.parse.urljoin(url, href.strip())}
        if following.get("method", "GET") not in ("GET", "POST"):
            raise _malformed(url, f"its next link's method {following.get('method')!r} is "
                             "neither GET nor POST")
    return features, following


def _pages(io: Any, search: Any, api: str) -> Iterator[tuple[str, list[dict[str, Any]]]]:
    """(URL, items) of each page of a search's results, following next links."""
    import pystac
    parameters = search.get_parameters()
    target: Any = search.url
    seen: set[str] = set()
    for _ in range(MAX_PAGES):
        if isinstance(target, str):
            text = io.read_text(target, method=search.method, parameters=parameters)
        else:
            text = io.read_text(target, parameters=parameters)
        url = io.last_url
        features, following = _page(text, url)
        if not features:
            return
        yield url, features
        if following is None:
            return
        key = json.dumps(following, sort_keys=True, default=str)
        if key in seen:
            raise _malformed(url, "its next link repeats an earlier page's")
        seen.add(key)
        target = pystac.Link.from_dict(following)
    raise StacApiError(f"STAC API {shown(api)}: more than {MAX_PAGES} pages of results")


def _location(item: Mapping[str, Any], page: str) -> str:
    """Where an item's relative hrefs resolve: its own self link when that
    is an http(s) URL, else the page that listed it."""
    links = item.get("links")
    for link in links if isinstance(links, list) else []:
        if isinstance(link, Mapping) and link.get("rel") == "self":
            href = link.get("href")
            if isinstance(href, str) and url_scheme(href) in ("http", "https"):
                return href
    return page


def search_items(url: str, *, collections: Sequence[str] = (),
                 bbox: Sequence[float] | None = None,
                 intersects: Mapping[str, Any] | None = None,
                 datetime_range: tuple[Any, Any] = (None, None),
                 max_cloud: float | None = None, timeout: float = TIMEOUT,
                 config: Config = ()) -> list[tuple[dict[str, Any], str]]:
    """The items the STAC API at `url` finds, each with the location its
    relative hrefs resolve against (a page's URL, or its own self link).

    Args:
        url: the API's landing page, an http(s) URL.
        collections: the collections searched (none: all).
        bbox: west, south, east, north in degrees of longitude and latitude.
        intersects: a GeoJSON geometry in lon/lat; sent instead of `bbox`
            when both are given (an API takes one of them).
        datetime_range: (start, end), UTC-aware datetimes or None (open).
        max_cloud: sent as a query on eo:cloud_cover when the API conforms
            to the query extension (the items are filtered here anyway).
        timeout: seconds for each read; config: its VEGIDX_DOCUMENT_DEADLINE
            sets the deadline of each answer.

    Raises:
        StacApiError: an HTTP error (the URL and status named), an answer
            that is not an item search's, no item search at `url`.
        ImportError: pystac-client is not installed.
    """
    module = _pystac_client()
    if not isinstance(url, str) or url_scheme(url) not in ("http", "https"):
        raise ValueError(f"stac_api {shown(url)!r} is not an http(s):// URL")
    io = _guarded_io()(timeout=timeout, deadline=_deadline(config))
    try:
        return _search(module, io, url, collections, bbox, intersects, datetime_range,
                       max_cloud)
    finally:
        io.session.close()


def _search(module: ModuleType, io: Any, url: str, collections: Sequence[str],
            bbox: Sequence[float] | None, intersects: Mapping[str, Any] | None,
            datetime_range: tuple[Any, Any], max_cloud: float | None
            ) -> list[tuple[dict[str, Any], str]]:
    from pystac_client.conformance import ConformanceClasses
    from pystac_client.exceptions import APIError

    with warnings.catch_warnings():
        # Conformance warnings: what they warn of fails below, with its reason.
        warnings.simplefilter("ignore")
        try:
            client = module.Client.open(url, stac_io=io, timeout=io.timeout)
        except StacApiError:
            raise
        except APIError as error:
            status = getattr(error, "status_code", None)
            raise StacApiError(f"STAC API {shown(url)}: "
                               + (f"HTTP {status}" if status else shown(error))) from None
        except Exception as error:
            raise _malformed(io.last_url or url, f"not a STAC API landing page ("
                             f"{type(error).__name__}: {shown(error)[:200]})") from None
        if not client.conforms_to(ConformanceClasses.ITEM_SEARCH):
            raise StacApiError(f"STAC API {shown(url)}: no item search (its conformance "
                               "classes do not name item-search)")
        methods = {str(link.extra_fields.get("method") or "GET").upper()
                   for link in client.links if link.rel == "search"}
        arguments: dict[str, Any] = {
            "method": "POST" if "POST" in methods else "GET", "max_items": None,
            "limit": PAGE_SIZE}
        if collections:
            arguments["collections"] = list(collections)
        if intersects is not None:
            arguments["intersects"] = dict(intersects)
        elif bbox is not None:
            arguments["bbox"] = list(bbox)
        if any(bound is not None for bound in datetime_range):
            arguments["datetime"] = list(datetime_range)
        if max_cloud is not None and client.conforms_to(ConformanceClasses.QUERY):
            arguments["query"] = {"eo:cloud_cover": {"lte": float(max_cloud)}}
        try:
            search = client.search(**arguments)
            found = [(dict(item), _location(item, page))
                     for page, items in _pages(io, search, url) for item in items]
        except StacApiError:
            raise
        except APIError as error:
            status = getattr(error, "status_code", None)
            raise StacApiError(f"STAC API {shown(io.last_url or url)}: "
                               + (f"HTTP {status}" if status else shown(error))) from None
    return found


__all__ = ["MAX_PAGES", "PAGE_SIZE", "StacApiError", "search_items"]
