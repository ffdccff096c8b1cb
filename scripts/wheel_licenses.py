"""Adds the licences of the bundled libraries to a wheel repaired by auditwheel.

    python scripts/wheel_licenses.py [--built PREFIX] WHEEL

auditwheel copies the system libraries the module needs into vegidx.libs/,
renamed with a hash (libgdal.so.32.3.6.2 becomes libgdal-59b5a1cb.so.32.3.6.2).
For each one this finds the Debian package the original came from (dpkg -S)
and puts that package's copyright file into the wheel, at
<name>.dist-info/licenses/debian/<package>/copyright, beside vegidx's own
LICENSE. It also writes licenses/debian/LIBRARIES.txt (each bundled file, its
package and version, and the licence of that library), lists every licence
file as a License-File in METADATA, sets License-Expression to vegidx's MIT
AND the licences of the bundled libraries, and rewrites RECORD. The wheel is
replaced in place.

With --built PREFIX, libraries found in PREFIX/lib were built from source
there (the curated GDAL of scripts/build_gdal.sh) rather than taken from a
Debian package: their licence texts are PREFIX/share/licenses/*, shipped under
licenses/built/, and LIBRARIES.txt names them as package "built:<name>". The
libraries from Debian's source packages that were linked into them are listed
in PREFIX/share/licenses-debian/LIBRARIES (binary package, source package,
version, tab-separated); each one's copyright file,
PREFIX/share/licenses-debian/<package>/copyright, is shipped as
licenses/debian/<package>/copyright, its licence joins the built library's,
and LIBRARIES.txt lists it in a comment line.
"""
import base64
import csv
import hashlib
import io
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

# The licence of each library as shipped in its Debian 12 binary package (the
# library's own terms, not those of its build scripts or test files), as an
# SPDX expression. Keyed by binary package, else by source package. A
# package missing here is still bundled with its copyright file, under a
# LicenseRef naming that file, and reported, so that it can be added.
BINARY_LICENSES = {
    "libquadmath0": "LGPL-2.1-or-later",
    "libgfortran5": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libcom-err2": "MIT",
}
SOURCE_LICENSES = {
    "aom": "BSD-2-Clause",
    "armadillo": "Apache-2.0",
    "arpack": "BSD-3-Clause",
    "brotli": "MIT",
    "bzip2": "bzip2-1.0.6",
    "c-blosc": "BSD-3-Clause",
    "cfitsio": "CFITSIO",
    "curl": "curl",
    "cyrus-sasl2": "BSD-Attribution-HPND-disclaimer",
    "dav1d": "BSD-2-Clause",
    "fontconfig": "HPND-sell-variant",
    "freetype": "FTL OR GPL-2.0-or-later",
    "freexl": "MPL-1.1 OR GPL-2.0-or-later OR LGPL-2.1-or-later",
    "fyba": "MIT",
    "gdal": "MIT",
    "geos": "LGPL-2.1-or-later",
    "giflib": "MIT",
    "gmp": "LGPL-3.0-or-later OR GPL-2.0-or-later",
    "gnutls28": "LGPL-2.1-or-later",
    "hdf5": "BSD-3-Clause",
    "icu": "ICU",
    "jbigkit": "GPL-2.0-or-later",
    "json-c": "MIT",
    "keyutils": "LGPL-2.0-or-later",
    "krb5": "MIT",
    "lapack": "BSD-3-Clause",
    "lcms2": "MIT",
    "lerc": "Apache-2.0",
    "libaec": "BSD-2-Clause",
    "libde265": "LGPL-3.0-or-later",
    "libdeflate": "MIT",
    "libffi": "MIT",
    "libgeotiff": "MIT",
    "libhdf4": "BSD-3-Clause",
    "libheif": "LGPL-3.0-or-later",
    "libidn2": "LGPL-3.0-or-later OR GPL-2.0-or-later",
    "libjpeg-turbo": "IJG AND BSD-3-Clause AND Zlib",
    "libkml": "BSD-3-Clause",
    "libpng1.6": "libpng-2.0",
    "libpsl": "MIT",
    "librttopo": "GPL-2.0-or-later",
    "libssh2": "BSD-3-Clause",
    "libtasn1-6": "LGPL-2.1-or-later",
    "libtirpc": "BSD-3-Clause",
    "libtool": "LGPL-2.1-or-later",
    "libunistring": "LGPL-3.0-or-later OR GPL-2.0-or-later",
    "libwebp": "BSD-3-Clause",
    "libxml2": "MIT",
    "libzstd": "BSD-3-Clause OR GPL-2.0-only",
    "lz4": "BSD-2-Clause",
    "mariadb": "LGPL-2.1-or-later",
    "minizip": "Zlib",
    "netcdf": "NetCDF",
    "nettle": "LGPL-3.0-or-later OR GPL-2.0-or-later",
    "nghttp2": "MIT",
    "nspr": "MPL-2.0",
    "nss": "MPL-2.0",
    "numactl": "LGPL-2.1-only",
    "ogdi-dfsg": "LicenseRef-OGDI",
    "openjpeg2": "BSD-2-Clause",
    "openldap": "OLDAP-2.8",
    "openssl": "Apache-2.0",
    "p11-kit": "BSD-3-Clause",
    "pcre2": "BSD-3-Clause WITH PCRE2-exception",
    "poppler": "GPL-2.0-only OR GPL-3.0-only",
    "postgresql-15": "PostgreSQL",
    "proj": "MIT",
    "qhull": "Qhull",
    "rtmpdump": "LGPL-2.1-or-later",
    "snappy": "BSD-3-Clause",
    "spatialite": "MPL-1.1 OR GPL-2.0-or-later OR LGPL-2.1-or-later",
    "sqlite3": "blessing",
    "superlu": "BSD-3-Clause",
    "tiff": "libtiff",
    "unixodbc": "LGPL-2.1-or-later",
    "uriparser": "BSD-3-Clause",
    "x265": "GPL-2.0-or-later",
    "xerces-c": "Apache-2.0",
    "xz-utils": "LicenseRef-Public-Domain",
    "zlib": "Zlib",
}
# The licence texts a built prefix carries in share/licenses/, and their SPDX
# terms: GDAL (with its internal libgeotiff, libtiff, LERC and json-c), and
# PROJ and curl, linked into libgdal.
BUILT_LICENSES = {
    "GDAL-LICENSE.TXT": "MIT",
    "libtiff-COPYRIGHT": "libtiff",
    "LERC-LICENSE": "Apache-2.0",
    "json-c-COPYING": "MIT",
    "PROJ-COPYING": "MIT",
    "curl-COPYING": "curl",
}
OWN_LICENSE = "MIT"
LIBS_DIR = "vegidx.libs/"
# auditwheel's name for a copied library: the original name with "-" and
# eight hex digits inserted before its first dot.
HASHED_NAME = re.compile(r"^(?P<stem>[^.]*?)-[0-9a-f]{8}(?P<rest>\..*)$")


def original_name(bundled):
    match = HASHED_NAME.match(bundled)
    if match is None:
        raise ValueError(f"{bundled} does not carry auditwheel's hash")
    return match["stem"] + match["rest"]


def owning_packages(names):
    """{library file name: (binary package, source package, version)} from dpkg."""
    if not names:
        return {}
    result = subprocess.run(["dpkg", "-S", *(f"*/{name}" for name in names)],
                            capture_output=True, text=True)
    owners = {}
    for line in result.stdout.splitlines():
        package, path = line.split(": ", 1)
        package = package.split(":")[0].split(", ")[0]
        owners.setdefault(os.path.basename(path), package)
    missing = sorted(set(names) - owners.keys())
    if missing:
        raise SystemExit(f"wheel_licenses: no Debian package owns {', '.join(missing)}")
    details = {}
    for package in set(owners.values()):
        source, version = subprocess.run(
            ["dpkg-query", "-W", "-f=${source:Package}\t${Version}", package],
            capture_output=True, text=True, check=True).stdout.split("\t")
        details[package] = (package, source, version)
    return {name: details[package] for name, package in owners.items()}


def license_of(package, source):
    return BINARY_LICENSES.get(package) or SOURCE_LICENSES.get(source)


def built_version(prefix):
    """The version of the GDAL built in prefix, as its gdal-config gives it."""
    config = (prefix / "bin" / "gdal-config").read_text()
    return re.search(r'^CONFIG_VERSION="?([^"\s]+)"?', config, re.M)[1]


def split_terms(expression):
    """The terms of an SPDX expression joined by AND at its top level; a
    parenthesised choice (A OR B) stays one term, with its parentheses."""
    terms, depth, start = [], 0, 0
    for position, character in enumerate(expression):
        depth += {"(": 1, ")": -1}.get(character, 0)
        if depth == 0 and expression.startswith(" AND ", position):
            terms.append(expression[start:position])
            start = position + len(" AND ")
    terms.append(expression[start:])
    return [term.strip() for term in terms]


def combined_expression(expressions):
    """vegidx's licence AND each distinct one of the libraries; choices (OR)
    stay grouped, conjunctions are flattened."""
    terms = []
    for expression in [OWN_LICENSE, *expressions]:
        for term in split_terms(expression):
            term = f"({term})" if " OR " in term and not term.startswith("(") else term
            if term not in terms:
                terms.append(term)
    expression = " AND ".join(terms[:1] + sorted(terms[1:], key=lambda term: term.strip("(").lower()))
    try:
        from packaging.licenses import canonicalize_license_expression
    except ImportError:
        return expression
    return canonicalize_license_expression(expression)


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [path, f"sha256={digest}", str(len(data))]


def rewrite_metadata(metadata, expression, license_files):
    headers, _, body = metadata.partition("\n\n")
    lines = [line for line in headers.splitlines()
             if not line.startswith(("License-Expression:", "License-File:", "License:"))]
    # License fields go right after Summary (or at the end of the core fields).
    position = next((index + 1 for index, line in enumerate(lines)
                     if line.startswith("Summary:")), len(lines))
    added = [f"License-Expression: {expression}"] + [f"License-File: {path}"
                                                     for path in license_files]
    lines[position:position] = added
    return "\n".join(lines) + "\n\n" + body


def add_licenses(wheel_path, built_prefix=None):
    wheel_path = pathlib.Path(wheel_path)
    with zipfile.ZipFile(wheel_path) as wheel:
        entries = wheel.infolist()
        names = [entry.filename for entry in entries]
        (dist_info,) = {name.split("/")[0] for name in names
                        if name.split("/")[0].endswith(".dist-info")}
        bundled = sorted(name[len(LIBS_DIR):] for name in names
                         if name.startswith(LIBS_DIR) and not name.endswith("/"))
        contents = {entry.filename: wheel.read(entry) for entry in entries}

    originals = {name: original_name(name) for name in bundled}
    built = {name for name in bundled
             if built_prefix and (pathlib.Path(built_prefix) / "lib" / originals[name]).exists()}
    owners = owning_packages(sorted({originals[name] for name in bundled if name not in built}))

    license_files = {}                       # path under licenses/ -> bytes
    if f"{dist_info}/licenses/LICENSE" not in contents:
        license_files["LICENSE"] = (pathlib.Path(__file__).resolve().parent.parent
                                    / "LICENSE").read_bytes()
    index = ["# Libraries in vegidx.libs/, copied from these Debian packages. Their licence",
             "# texts are the copyright files in debian/<package>/; their sources are the",
             "# Debian source packages of the versions given (apt-get source PACKAGE=VERSION).",
             "# Package built:gdal is GDAL with PROJ and curl linked in, built from Debian's",
             "# source packages by scripts/build_gdal.sh; its licence texts are in built/.",
             "# file\tpackage\tsource package\tversion\tlicence"]
    expressions = []
    unknown = []
    linked = []                              # comment lines: what built:gdal holds
    if built:
        prefix = pathlib.Path(built_prefix)
        texts = sorted(path for path in (prefix / "share" / "licenses").iterdir()
                       if path.is_file())
        for text in texts:
            license_files[f"built/{text.name}"] = text.read_bytes()
        terms = [BUILT_LICENSES.get(text.name) or
                 "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text.name) for text in texts]
        # Libraries from Debian's source packages linked into the built ones.
        debian_dir = prefix / "share" / "licenses-debian"
        listing = debian_dir / "LIBRARIES"
        rows = ([line.split("\t") for line in listing.read_text().splitlines() if line]
                if listing.is_file() else [])
        for package, source, version in rows:
            copyright_file = debian_dir / package / "copyright"
            if not copyright_file.is_file():
                raise SystemExit(f"wheel_licenses: {copyright_file} is missing, the licence "
                                 f"of {package} built into {built_prefix}")
            license_files[f"debian/{package}/copyright"] = copyright_file.read_bytes()
            expression = license_of(package, source)
            if expression is None:
                expression = "LicenseRef-Debian-" + re.sub(r"[^A-Za-z0-9.-]", "-", package)
                unknown.append(package)
            terms.append(expression if " OR " not in expression or expression.startswith("(")
                         else f"({expression})")
            linked.append(f"#   {package}\t{source}\t{version}\t{expression}")
        version = built_version(prefix)
    for name in sorted(built):
        expression = " AND ".join(dict.fromkeys(part for term in terms
                                                for part in split_terms(term)))
        expressions.append(expression)
        index.append(f"{LIBS_DIR}{name}\tbuilt:gdal\tgdal\t{version}\t{expression}")
    if linked:
        index[-len(built):-len(built)] = [
            "# built:gdal holds, linked statically, these libraries built from Debian's source",
            "# packages (their copyright files are in debian/<package>/):",
            "#   package\tsource package\tversion\tlicence", *linked]
    for name in bundled:
        if name in built:
            continue
        package, source, version = owners[originals[name]]
        copyright_file = pathlib.Path("/usr/share/doc") / package / "copyright"
        if not copyright_file.is_file():
            raise SystemExit(f"wheel_licenses: {copyright_file} is missing, the licence of "
                             f"{package} ({name})")
        license_files[f"debian/{package}/copyright"] = copyright_file.read_bytes()
        expression = license_of(package, source)
        if expression is None:
            expression = "LicenseRef-Debian-" + re.sub(r"[^A-Za-z0-9.-]", "-", package)
            unknown.append(package)
        expressions.append(expression)
        index.append(f"{LIBS_DIR}{name}\t{package}\t{source}\t{version}\t{expression}")
    if unknown:
        print("wheel_licenses: no SPDX licence known for " + ", ".join(sorted(set(unknown)))
              + "; named by LicenseRef (add them to the tables in this script)",
              file=sys.stderr)

    expression = combined_expression(expressions)
    existing = sorted(name[len(f"{dist_info}/licenses/"):] for name in contents
                      if name.startswith(f"{dist_info}/licenses/") and not name.endswith("/"))
    listed = sorted(set(existing) | set(license_files))
    metadata_name = f"{dist_info}/METADATA"
    contents[metadata_name] = rewrite_metadata(contents[metadata_name].decode(), expression,
                                               listed).encode()
    for path, data in license_files.items():
        contents[f"{dist_info}/licenses/{path}"] = data
    contents[f"{dist_info}/licenses/debian/LIBRARIES.txt"] = ("\n".join(index) + "\n").encode()

    record_name = f"{dist_info}/RECORD"
    order = [name for name in names if name != record_name]
    order += sorted(name for name in contents if name not in order and name != record_name)
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for name in order:
        if not name.endswith("/"):
            writer.writerow(record_line(name, contents[name]))
    writer.writerow([record_name, "", ""])
    contents[record_name] = record.getvalue().encode()

    infos = {entry.filename: entry for entry in entries}
    handle, temporary = tempfile.mkstemp(dir=wheel_path.parent, suffix=".whl")
    os.close(handle)
    try:
        with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as wheel:
            for name in order + [record_name]:
                info = infos.get(name)
                if info is None:
                    info = zipfile.ZipInfo(name, date_time=infos[metadata_name].date_time)
                    info.external_attr = 0o644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(info, contents[name])
        os.chmod(temporary, 0o644)          # mkstemp's file is private to its owner
        os.replace(temporary, wheel_path)
    except BaseException:
        os.unlink(temporary)
        raise
    print(f"wheel_licenses: {len(bundled)} bundled libraries from "
          f"{len({owners[originals[name]][0] for name in bundled if name not in built})} "
          f"Debian packages and {len(built)} built here (holding {len(linked)} libraries "
          f"from Debian's source packages); License-Expression: {expression}", file=sys.stderr)


def main(argv):
    built_prefix = None
    if len(argv) == 3 and argv[0] == "--built":
        built_prefix, argv = argv[1], argv[2:]
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    add_licenses(argv[0], built_prefix)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
