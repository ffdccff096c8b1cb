"""Documents fetched by URL: urllib with a deadline on the whole fetch.
Imported only when a document is fetched by URL."""
from __future__ import annotations

import contextlib
import http.client
import socket
import threading
import urllib.error
import urllib.request

from vegidx_cli.products.documents import DEADLINE_KEY, MAX_DOCUMENT, _binary, _deadline
from vegidx_cli.products.model import Config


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


def fetch(url: str, timeout: float, limit: int = MAX_DOCUMENT,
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
