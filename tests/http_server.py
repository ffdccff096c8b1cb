"""A real HTTP server on 127.0.0.1 for tests that read rasters over the
network: files from a directory, ranged reads (one range or several), just
enough of S3's path-style API for GDAL's /vsis3/, request and byte counts,
and faults chosen per path.

    from http_server import Fault

    def test_something(http_server, tmp_path):
        http_server.root = tmp_path          # or copy files into http_server.root
        http_server.faults["/a.tif"] = Fault(status=404)
        url = http_server.url("a.tif")       # http://127.0.0.1:PORT/a.tif
        ...
        assert http_server.count("GET", "/b.tif") <= 3

The fixture's Server serves from a process of its own, so that it answers
while a vegidx call in the test's process holds the GIL; LocalServer is the
same server on threads of the calling process.

S3: with ``http_server.s3_env()`` in the environment (or as GDAL config
options), ``/vsis3/bucket/key`` reads ``root/bucket/key``.

Every wait in the server is bounded: a hang or a stall sleeps in small steps
until the server stops (the fixture stops it when the test ends) or 60 s
have passed, whichever comes first.
"""
from __future__ import annotations

import dataclasses
import email.utils
import hashlib
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path
from xml.sax.saxutils import escape


# The longest any request is held (hang, stall, latency).
LONGEST_WAIT = 60.0
_STEP = 0.05


@dataclasses.dataclass
class Fault:
    """What goes wrong with one path. Every field is optional; with several,
    they apply in this order: latency, hang, status (for `times` requests),
    then the body is cut by `drop_at`/`stall_at`.

    latency: seconds added before answering each request.
    hang: never answer (bounded, see LONGEST_WAIT), for `times` requests.
    status: answer with this HTTP status instead (404, 403, 503, ...), for
        the first `times` requests (None: every request).
    drop_at: a file offset: a GET whose body would go past it sends the
        bytes before it, then closes the connection (Content-Length still
        promises the whole range), for `times` such GETs.
    stall_at: as drop_at, but the connection is held open, silent, instead.
    times: how many requests the fault applies to (None: all); counted per
        fault over the requests it applied to.
    """
    latency: float = 0.0
    hang: bool = False
    status: int | None = None
    drop_at: int | None = None
    stall_at: int | None = None
    times: int | None = None
    applied: int = 0

    def take(self) -> bool:
        """Whether the fault applies to this request (and counts it)."""
        if self.times is not None and self.applied >= self.times:
            return False
        self.applied += 1
        return True


@dataclasses.dataclass
class Request:
    method: str
    path: str
    range: str | None
    status: int
    body_bytes: int


class LocalServer:
    """The server, serving from threads of this process; see the module's
    text. Attributes:

    root: the directory files are served from.
    faults: path ("/a.tif", "/bucket/key") -> Fault.
    latency: seconds added to every request.
    requests: every request answered so far, in order (Request; status 0
        for a hang, minus the status for a body cut short).

    GDAL keeps what it learnt of a URL (size, blocks) for the process: call
    gdal.VSICurlClearCache() after changing a fault on a path already read.
    """

    def __init__(self, root: str | os.PathLike[str], port: int = 0):
        self.root = Path(root)
        self.faults: dict[str, Fault] = {}
        self.latency = 0.0
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._httpd = _ThreadingServer(("127.0.0.1", port), _Handler)
        self._httpd.owner = self
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)

    # -------------------------------------------------------------- control --

    def start(self) -> LocalServer:
        self._thread.start()
        return self

    def stop(self) -> None:
        """Ends every wait, stops serving and closes the open connections."""
        self._stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._httpd.close_connections()
        self._thread.join(timeout=10)

    def __enter__(self) -> LocalServer:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def url(self, name: str = "") -> str:
        """http://127.0.0.1:PORT/name"""
        return f"http://127.0.0.1:{self.port}/{name.lstrip('/')}"

    def vsicurl(self, name: str = "") -> str:
        return "/vsicurl/" + self.url(name)

    def s3_env(self) -> dict[str, str]:
        """Settings under which GDAL's /vsis3/bucket/key reads root/bucket/key
        from this server, unsigned."""
        return {
            "AWS_S3_ENDPOINT": f"127.0.0.1:{self.port}",
            "AWS_HTTPS": "NO",
            "AWS_VIRTUAL_HOSTING": "FALSE",
            "AWS_NO_SIGN_REQUEST": "YES",
            "AWS_REGION": "us-east-1",
        }

    def reset_counts(self) -> None:
        with self._lock:
            self.requests.clear()

    def count(self, method: str | None = None, path: str | None = None) -> int:
        """Requests answered, of one method and/or one path."""
        with self._lock:
            return sum(1 for r in self.requests
                       if (method is None or r.method == method)
                       and (path is None or r.path == path))

    def body_bytes(self, path: str | None = None) -> int:
        """Body bytes sent, for one path or all."""
        with self._lock:
            return sum(r.body_bytes for r in self.requests if path is None or r.path == path)

    # ------------------------------------------------------------- internal --

    def _record(self, request: Request) -> None:
        with self._lock:
            self.requests.append(request)

    def _fault(self, path: str) -> Fault | None:
        return self.faults.get(path)

    def wait(self, seconds: float = LONGEST_WAIT) -> None:
        """Sleeps `seconds` (at most LONGEST_WAIT), or until the server stops."""
        deadline = time.monotonic() + min(seconds, LONGEST_WAIT)
        while not self._stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self._stopping.wait(min(_STEP, left))

    @property
    def stopping(self) -> bool:
        return self._stopping.is_set()


class _ThreadingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # A listen queue as deep as a real server's: with socketserver's 5, a
    # burst of connections has its SYNs dropped and retried a second later.
    request_queue_size = 128
    block_on_close = False
    allow_reuse_address = True
    owner: LocalServer

    def __init__(self, *args: object, **kwargs: object) -> None:
        super().__init__(*args, **kwargs)  # type: ignore[arg-type]
        self._connections: set[object] = set()
        self._connections_lock = threading.Lock()

    def process_request(self, request, client_address):  # type: ignore[no-untyped-def]
        with self._connections_lock:
            self._connections.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):  # type: ignore[no-untyped-def]
        with self._connections_lock:
            self._connections.discard(request)
        super().shutdown_request(request)

    def close_connections(self) -> None:
        import socket
        with self._connections_lock:
            connections = list(self._connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)  # type: ignore[attr-defined]
            except OSError:
                pass


# S3's error codes, which GDAL's /vsis3/ maps to its own errors.
_S3_CODES = {403: "AccessDenied", 404: "NoSuchKey", 503: "SlowDown"}

_RANGE = re.compile(r"^\s*(\d*)\s*-\s*(\d*)\s*$")


def _parse_ranges(header: str, size: int) -> list[tuple[int, int]] | None:
    """The inclusive byte ranges of a Range header, clipped to the file;
    None when the header is not a byte range set; [] when nothing is
    satisfiable."""
    unit, _, range_set = header.partition("=")
    if unit.strip().lower() != "bytes":
        return None
    ranges = []
    for part in range_set.split(","):
        match = _RANGE.match(part)
        if not match:
            return None
        first, last = match.groups()
        if first == "":
            if last == "":
                return None
            length = int(last)
            start, end = max(0, size - length), size - 1
        else:
            start = int(first)
            end = size - 1 if last == "" else min(int(last), size - 1)
        if start <= end and start < size:
            ranges.append((start, end))
    return ranges


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10  # an idle keep-alive connection ends
    server: _ThreadingServer

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass

    # ------------------------------------------------------------ plumbing --

    @property
    def owner(self) -> LocalServer:
        return self.server.owner

    def _send_status(self, method: str, path: str, status: int, body: bytes = b"",
                     content_type: str = "text/plain") -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if method != "HEAD" and body:
            self.wfile.write(body)
        self.owner._record(Request(method, path, self.headers.get("Range"), status,
                                   0 if method == "HEAD" else len(body)))

    def _error(self, method: str, path: str, status: int) -> None:
        code = _S3_CODES.get(status, str(status))
        body = (f"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>{code}</Code>"
                f"<Message>{http.HTTPStatus(status).phrase}</Message></Error>").encode()
        self._send_status(method, path, status, body, "application/xml")

    def _local(self, path: str) -> Path | None:
        relative = urllib.parse.unquote(path).lstrip("/")
        target = (self.owner.root / relative).resolve()
        root = self.owner.root.resolve()
        if target != root and root not in target.parents:
            return None
        return target

    def _write_body(self, path: str, data: bytes, offset: int, fault: Fault | None) -> int:
        """Sends `data` (file bytes from `offset` on), honouring the fault's
        drop or stall point; returns the bytes sent. Raises ConnectionError
        after a drop so that the connection is not reused."""
        cut = None
        action = None
        if fault is not None:
            for point, what in ((fault.drop_at, "drop"), (fault.stall_at, "stall")):
                if point is not None and offset + len(data) > point and fault.take():
                    cut, action = max(0, point - offset), what
                    break
        if cut is None:
            self.wfile.write(data)
            return len(data)
        self.wfile.write(data[:cut])
        self.wfile.flush()
        if action == "stall":
            self.owner.wait()
        self.close_connection = True
        raise ConnectionAbortedError(cut)

    # ------------------------------------------------------------- methods --

    def do_HEAD(self) -> None:
        self._serve("HEAD")

    def do_GET(self) -> None:
        self._serve("GET")

    def do_PUT(self) -> None:
        path = urllib.parse.urlsplit(self.path).path
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        target = self._local(path)
        if target is None:
            self._error("PUT", path, 403)
            return
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(body)
        self.send_response(200)
        self.send_header("ETag", f"\"{hashlib.md5(body).hexdigest()}\"")
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.owner._record(Request("PUT", path, None, 200, 0))

    def _serve(self, method: str) -> None:
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        owner = self.owner
        fault = owner._fault(path)
        latency = owner.latency + (fault.latency if fault is not None else 0.0)
        if latency > 0:
            owner.wait(latency)
        if fault is not None and fault.hang and fault.take():
            owner.wait()
            self.close_connection = True
            owner._record(Request(method, path, self.headers.get("Range"), 0, 0))
            return
        if fault is not None and fault.status is not None and fault.take():
            self._error(method, path, fault.status)
            return
        target = self._local(path)
        if target is None:
            self._error(method, path, 403)
            return
        if target.is_dir() or (split.query and "prefix" in split.query):
            self._list(method, path, target, urllib.parse.parse_qs(split.query))
            return
        if not target.is_file():
            self._error(method, path, 404)
            return
        self._file(method, path, target, fault)

    def _file(self, method: str, path: str, target: Path, fault: Fault | None) -> None:
        stat = target.stat()
        size = stat.st_size
        modified = email.utils.formatdate(stat.st_mtime, usegmt=True)
        etag = f"\"{stat.st_mtime_ns:x}-{size:x}\""
        header = self.headers.get("Range")
        ranges = _parse_ranges(header, size) if header else None
        if header and ranges == []:
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.owner._record(Request(method, path, header, 416, 0))
            return

        def common(status: int, length: int) -> None:
            self.send_response(status)
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Last-Modified", modified)
            self.send_header("ETag", etag)
            self.send_header("Content-Length", str(length))

        sent = 0
        status = 200
        try:
            with open(target, "rb") as file:
                if not ranges:
                    common(200, size)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.end_headers()
                    if method == "GET":
                        sent = self._write_body(path, file.read(), 0, fault)
                elif len(ranges) == 1:
                    status = 206
                    start, end = ranges[0]
                    common(206, end - start + 1)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
                    self.end_headers()
                    if method == "GET":
                        file.seek(start)
                        sent = self._write_body(path, file.read(end - start + 1), start, fault)
                else:
                    status = 206
                    boundary = "vegidx-test-boundary"
                    parts = []
                    for start, end in ranges:
                        file.seek(start)
                        head = (f"\r\n--{boundary}\r\nContent-Type: application/octet-stream\r\n"
                                f"Content-Range: bytes {start}-{end}/{size}\r\n\r\n").encode()
                        parts.append((head, start, file.read(end - start + 1)))
                    tail = f"\r\n--{boundary}--\r\n".encode()
                    length = sum(len(h) + len(d) for h, _, d in parts) + len(tail)
                    common(206, length)
                    self.send_header("Content-Type",
                                     f"multipart/byteranges; boundary={boundary}")
                    self.end_headers()
                    if method == "GET":
                        for head, start, data in parts:
                            self.wfile.write(head)
                            sent += self._write_body(path, data, start, fault)
                        self.wfile.write(tail)
        except ConnectionAbortedError as cut:
            sent += int(cut.args[0])
            status = -status  # recorded as cut short
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        self.owner._record(Request(method, path, header, status, sent))

    def _list(self, method: str, path: str, target: Path,
              query: dict[str, list[str]]) -> None:
        """S3 ListObjects (v1 and v2) of /bucket with prefix and delimiter."""
        bucket = path.strip("/").split("/", 1)[0]
        bucket_dir = self.owner.root / bucket
        if not bucket_dir.is_dir():
            self._error(method, path, 404)
            return
        prefix = query.get("prefix", [""])[0]
        delimiter = query.get("delimiter", [""])[0]
        keys = sorted(str(p.relative_to(bucket_dir)) for p in bucket_dir.rglob("*")
                      if p.is_file())
        contents, common_prefixes = [], []
        for key in keys:
            if not key.startswith(prefix):
                continue
            rest = key[len(prefix):]
            if delimiter and delimiter in rest:
                common = prefix + rest.split(delimiter, 1)[0] + delimiter
                if common not in common_prefixes:
                    common_prefixes.append(common)
                continue
            stat = (bucket_dir / key).stat()
            modified = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(stat.st_mtime))
            contents.append(f"<Contents><Key>{escape(key)}</Key>"
                            f"<LastModified>{modified}</LastModified>"
                            f"<ETag>\"{stat.st_mtime_ns:x}\"</ETag>"
                            f"<Size>{stat.st_size}</Size>"
                            f"<StorageClass>STANDARD</StorageClass></Contents>")
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                f"<Name>{escape(bucket)}</Name><Prefix>{escape(prefix)}</Prefix>"
                f"<KeyCount>{len(contents) + len(common_prefixes)}</KeyCount>"
                "<MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>"
                + "".join(contents)
                + "".join(f"<CommonPrefixes><Prefix>{escape(p)}</Prefix></CommonPrefixes>"
                          for p in common_prefixes)
                + "</ListBucketResult>").encode()
        self._send_status(method, path, 200, body, "application/xml")


class _RemoteFaults(dict):
    """Server.faults: a dict whose changes go to the serving process."""

    def __init__(self, server: Server):
        super().__init__()
        self._server = server

    def __setitem__(self, path: str, fault: Fault) -> None:
        super().__setitem__(path, fault)
        self._server._call("fault", path=path, fault=dataclasses.asdict(fault))

    def __delitem__(self, path: str) -> None:
        super().__delitem__(path)
        self._server._call("fault", path=path, fault=None)

    def clear(self) -> None:
        for path in list(self):
            del self[path]


class Server:
    """The server in a process of its own, driven from this one: the same
    attributes as LocalServer (root, faults, latency, requests) and methods.
    vegidx's calls may hold the GIL while GDAL waits on the server, so that a
    server on threads of the test's own process would not answer; this one
    always does. A fault's `times` is counted in the serving process."""

    def __init__(self, root: str | os.PathLike[str]):
        self._root = Path(root)
        self._process: subprocess.Popen[str] | None = None
        self._lock = threading.Lock()
        self._latency = 0.0
        self.faults: dict[str, Fault] = _RemoteFaults(self)
        self.port = 0

    def start(self) -> Server:
        self._process = subprocess.Popen(
            [sys.executable, __file__, str(self._root)], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, bufsize=1)
        self.port = int(self._reply())
        return self

    def stop(self) -> None:
        if self._process is None:
            return
        try:
            self._process.stdin.close()  # type: ignore[union-attr]
            self._process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process.stdout.close()  # type: ignore[union-attr]
        self._process = None

    def __enter__(self) -> Server:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _reply(self) -> str:
        line = self._process.stdout.readline()  # type: ignore[union-attr]
        if not line:
            raise RuntimeError("the HTTP server process ended")
        return line

    def _call(self, op: str, **arguments: object) -> object:
        with self._lock:
            self._process.stdin.write(json.dumps({"op": op, **arguments}) + "\n")  # type: ignore[union-attr]
            self._process.stdin.flush()  # type: ignore[union-attr]
            return json.loads(self._reply())

    @property
    def root(self) -> Path:
        return self._root

    @root.setter
    def root(self, value: str | os.PathLike[str]) -> None:
        self._root = Path(value)
        self._call("root", value=str(self._root))

    @property
    def latency(self) -> float:
        return self._latency

    @latency.setter
    def latency(self, value: float) -> None:
        self._latency = value
        self._call("latency", value=value)

    @property
    def requests(self) -> list[Request]:
        return [Request(**r) for r in self._call("requests")]  # type: ignore[union-attr]

    def reset_counts(self) -> None:
        self._call("reset")

    url = LocalServer.url
    vsicurl = LocalServer.vsicurl
    s3_env = LocalServer.s3_env

    def count(self, method: str | None = None, path: str | None = None) -> int:
        return sum(1 for r in self.requests if (method is None or r.method == method)
                   and (path is None or r.path == path))

    def body_bytes(self, path: str | None = None) -> int:
        return sum(r.body_bytes for r in self.requests if path is None or r.path == path)


def _serve_for_parent(root: str) -> None:
    """The serving process: answers the parent's commands, one JSON line
    each, until its standard input closes."""
    server = LocalServer(root).start()
    print(server.port, flush=True)
    try:
        for line in sys.stdin:
            command = json.loads(line)
            op = command["op"]
            reply: object = None
            if op == "fault":
                if command["fault"] is None:
                    server.faults.pop(command["path"], None)
                else:
                    server.faults[command["path"]] = Fault(**command["fault"])
            elif op == "latency":
                server.latency = float(command["value"])
            elif op == "root":
                server.root = Path(command["value"])
            elif op == "reset":
                server.reset_counts()
            elif op == "requests":
                with server._lock:
                    reply = [dataclasses.asdict(r) for r in server.requests]
            print(json.dumps(reply), flush=True)
    finally:
        server.stop()


if __name__ == "__main__":
    _serve_for_parent(sys.argv[1])
else:
    import pytest

    @pytest.fixture
    def http_server(tmp_path_factory):
        """A Server on 127.0.0.1 serving a fresh directory (`.root`) from a
        process of its own, stopped when the test ends."""
        server = Server(tmp_path_factory.mktemp("served")).start()
        try:
            yield server
        finally:
            server.stop()
