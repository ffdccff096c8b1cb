"""Names of inputs and outputs as the user gives them, and as GDAL reads them.

URLs are read through GDAL's network file systems, ranged, never downloaded
whole: ``https://host/a.tif`` becomes ``/vsicurl/https://host/a.tif`` and
``s3://bucket/key`` becomes ``/vsis3/bucket/key``. GDAL's own ``/vsi...``
names pass as they are. A leading ``~`` or ``~user`` is expanded as a shell
would, also where the shell does not (after ``--out-dir=``, in list files).
"""
from __future__ import annotations

import os
from typing import Union

AnyPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# URL scheme -> GDAL file system prefix; the scheme is kept for /vsicurl/.
_SCHEMES: dict[str, tuple[str, bool]] = {
    "http": ("/vsicurl/", True),
    "https": ("/vsicurl/", True),
    "s3": ("/vsis3/", False),
    "gs": ("/vsigs/", False),
    "az": ("/vsiaz/", False),
    "abfs": ("/vsiaz/", False),
}


def url_scheme(name: str | bytes) -> str | None:
    """The lower-case scheme of a URL this module maps (``"https"``,
    ``"s3"``, ...), else None."""
    text = os.fsdecode(name)
    scheme, sep, _ = text.partition("://")
    scheme = scheme.lower()
    return scheme if sep and scheme in _SCHEMES else None


def is_local(name: str | bytes) -> bool:
    """Whether `name` is a path of the local file system: not a URL, not a
    GDAL /vsi name."""
    text = os.fsdecode(name)
    return url_scheme(text) is None and not text.startswith("/vsi")


def absolute(path: str) -> str:
    """A local path with ~ expanded and made absolute, so that it means the
    same in another process or folder (a Dask worker's, say); URLs and GDAL
    /vsi names as they are."""
    if not is_local(path):
        return path
    return os.path.abspath(os.fsdecode(expand_user(path)))


def expand_user(path: AnyPath) -> str | bytes:
    """`path` with a leading ``~`` or ``~user`` expanded as a shell would;
    URLs and GDAL paths are left alone. Keeps str or bytes as given."""
    value = os.fspath(path)
    text = os.fsdecode(value)
    if not text.startswith("~"):
        return value
    expanded = os.path.expanduser(text)
    return os.fsencode(expanded) if isinstance(value, bytes) else expanded


def gdal_name(path: AnyPath) -> str | bytes:
    """The name GDAL opens for `path`: URLs through its network file systems,
    ``~`` expanded, anything else as given. Keeps str or bytes as given."""
    value = expand_user(path)
    text = os.fsdecode(value)
    scheme = url_scheme(text)
    if scheme is None:
        return value
    prefix, keep_scheme = _SCHEMES[scheme]
    rest = text.split("://", 1)[1]
    mapped = prefix + (f"{scheme}://{rest}" if keep_scheme else rest)
    return os.fsencode(mapped) if isinstance(value, bytes) else mapped
